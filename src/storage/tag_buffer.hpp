// TagBuffer: one tag's fixed-capacity ring of records, its sequence numbering and the running
// counter totals, plus the pure idle-timing decisions of a tag actor.
// Pure state, no I/O and no logging: insert() reports what it did so the caller can log it.
// Not synchronised: owned by exactly one tag actor task.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "storage/messages.hpp"

namespace larkspur::storage {

// What an insert did to the totals when it evicted the oldest record (ring full).
enum class EvictionKind : std::uint8_t {
  None,                // the ring was not full
  SingleRecord,        // only one record was held: no interval to subtract
  IntervalSubtracted,  // the (evicted, successor) interval was subtracted
  Skipped,             // successor uptime not greater than evicted: nothing subtracted
};

// What an insert added to the totals for the (predecessor, new) interval.
enum class DeltaKind : std::uint8_t {
  None,     // the new record is the only one held
  Added,    // uptime rose: the counter growth was added
  Skipped,  // new uptime not greater than predecessor: nothing added
};

struct InsertReport {
  std::uint64_t sequence = 0;  // given to the new record
  EvictionKind eviction = EvictionKind::None;
  std::uint64_t evicted_seq = 0;    // valid unless eviction is None
  std::uint64_t successor_seq = 0;  // valid when eviction is IntervalSubtracted
  DeltaKind delta = DeltaKind::None;
  std::uint64_t pred_seq = 0;  // valid unless delta is None
};

enum class SequenceOutcome : std::uint8_t {
  Found,          // records selected
  NoRecords,      // limit 0 or empty ring
  AnchorNotHeld,  // limit 1 and the anchor itself is not held (it was clamped)
};

template <class Stats>
struct SequenceSelection {
  SequenceOutcome outcome = SequenceOutcome::NoRecords;
  std::vector<Record<Stats>> records;  // ascending; empty unless Found
};

// Invariants:
//   - the count() records held lie in consecutive slots from head_ (wrapping), oldest first, with
//     strictly ascending sequences below next_sequence(); consecutive records usually differ by
//     one, but a restart may leave a gap (numbers a crashed run may have handed out are skipped);
//   - each total is the sum, over consecutive held pairs (a, b) with b.uptime_ms > a.uptime_ms, of
//     max(0, b.counter - a.counter);
//   - descending_pairs() counts the consecutive held pairs (a, b) with b.timestamp < a.timestamp.
//
// Memory: the slots are reserved once (capacity x sizeof(Record)) as an untouched anonymous
// mapping, so resident memory grows with the records actually written, never with capacity.
template <class Stats>
class TagBuffer {
 public:
  // REQUIRES: capacity >= 1. Throws std::bad_alloc only if the address space is exhausted.
  explicit TagBuffer(std::uint64_t capacity, Clock::time_point created = Clock::now());
  ~TagBuffer();
  TagBuffer(TagBuffer&& other) noexcept;
  TagBuffer& operator=(TagBuffer&& other) noexcept;
  TagBuffer(const TagBuffer&) = delete;
  TagBuffer& operator=(const TagBuffer&) = delete;

  // Stores `record` under next_sequence(), evicting the oldest record when full, and updates the
  // totals. Constant time; allocates nothing.
  InsertReport insert(const Stats& record, Clock::time_point now);

  // Makes `sequence` the number of the next insert: as when records are restored from disk, and
  // to continue above numbers a previous run may have handed out (the held records then keep
  // their numbers and a gap lies between them and the next insert). REQUIRES: sequence >=
  // next_sequence() when count() > 0.
  void start_at(std::uint64_t sequence) { next_sequence_ = sequence; }

  // Selections: copies, always in ascending sequence order.
  std::vector<Record<Stats>> newest(std::uint64_t limit) const;
  std::vector<Record<Stats>> oldest(std::uint64_t limit) const;
  std::vector<Record<Stats>> dump() const;
  // Up to `limit` records from the anchor (clamped into the held range) in `direction`. With
  // limit 1 the anchor itself must be held.
  SequenceSelection<Stats> by_sequence(std::uint64_t anchor, std::uint64_t limit,
                                       Direction direction) const;

  BufferMetadata metadata() const;
  const Totals<Stats>& totals() const { return totals_; }
  // The growth of every interval stored since the buffer began, not reduced when records are
  // evicted: counters that only rise, for monitoring systems that compute rates.
  const Totals<Stats>& lifetime_totals() const { return lifetime_totals_; }

  std::uint64_t capacity() const { return capacity_; }
  std::uint64_t count() const { return count_; }
  // The sequence of the oldest held record; next_sequence() when none is held.
  std::uint64_t oldest_sequence() const { return count_ == 0 ? next_sequence_ : nth(0).sequence; }
  std::uint64_t next_sequence() const { return next_sequence_; }
  Clock::time_point last_insert() const { return last_insert_; }
  // Consecutive held pairs whose timestamp falls from the older to the newer; 0 means the held
  // timestamps are non-decreasing in sequence order.
  std::uint64_t descending_pairs() const { return descending_pairs_; }

  // The i-th oldest held record. REQUIRES: i < count().
  const Record<Stats>& nth(std::uint64_t i) const { return slots_[(head_ + i) % capacity_]; }
  // The held records from the i-th oldest on, as at most two contiguous runs: `fn(run, n)` is
  // called for each run in order until `n` records were passed or it returns false.
  // REQUIRES: i + n <= count().
  template <class Fn>
  void for_each_run(std::uint64_t i, std::uint64_t n, Fn fn) const {
    while (n > 0) {
      const std::uint64_t slot = (head_ + i) % capacity_;
      const std::uint64_t run = std::min(n, capacity_ - slot);
      if (!fn(slots_ + slot, run)) return;
      i += run;
      n -= run;
    }
  }
  // How many held records have a sequence below `sequence` (the index of the first one at or
  // above it). Constant time while the held sequences have no gap, logarithmic otherwise.
  std::uint64_t index_of(std::uint64_t sequence) const;
  // The held record numbered `sequence`. REQUIRES: it is held.
  const Record<Stats>& at(std::uint64_t sequence) const { return nth(index_of(sequence)); }

 private:
  // Copies `n` held records starting at the i-th oldest.
  std::vector<Record<Stats>> copy_range(std::uint64_t i, std::uint64_t n) const;
  // Adds (sign +1) or subtracts (sign -1) the counter growth from a to b.
  void apply_interval(const Stats& a, const Stats& b, bool add);
  void release();

  Record<Stats>* slots_ = nullptr;  // capacity_ slots, mapped once
  std::uint64_t capacity_ = 0;
  std::uint64_t next_sequence_ = 0;
  std::uint64_t head_ = 0;  // the slot of the oldest held record
  std::uint64_t count_ = 0;
  Clock::time_point last_insert_;
  Totals<Stats> totals_{};
  Totals<Stats> lifetime_totals_{};
  std::uint64_t descending_pairs_ = 0;
};

// A held record costs its sequence number and one word per field of its schema table, nothing
// more (152 bytes for ClientStats).
static_assert(sizeof(Record<models::ClientStats>) ==
              sizeof(std::uint64_t) *
                  (1 + models::StatsTraits<models::ClientStats>::kFields.size()));

// The most memory the rings of `tags` tags holding `capacity` records each take once every ring
// is full: the slots alone, sizeof(Record<Stats>) resident bytes per held record (saturates at
// 2^64 - 1).
template <class Stats>
constexpr std::uint64_t ring_memory_ceiling(std::uint64_t tags, std::uint64_t capacity) {
  std::uint64_t records = 0;
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(tags, capacity, &records) ||
      __builtin_mul_overflow(records, std::uint64_t{sizeof(Record<Stats>)}, &bytes)) {
    return UINT64_MAX;
  }
  return bytes;
}

extern template class TagBuffer<models::ClientStats>;
extern template class TagBuffer<models::ServerStats>;

// How long an actor waits for a command before checking idleness: nullopt (wait forever) when
// idle_timeout is 0, else the smaller of idle_timeout / 2 (exact) and 30 s.
std::optional<std::chrono::nanoseconds> check_interval(std::chrono::milliseconds idle_timeout);

// The actor's idle decision at a check: true when retirement is enabled and at least
// idle_timeout has passed since the last insert.
bool idle_expired(std::chrono::milliseconds idle_timeout, Clock::time_point last_insert,
                  Clock::time_point now);

// The dispatcher's decision on an IdleNotification: retire unless a command was forwarded to the
// actor strictly after it found itself idle. Equal instants retire.
bool should_retire(std::optional<Clock::time_point> last_sent, Clock::time_point idle_at);

}  // namespace larkspur::storage
