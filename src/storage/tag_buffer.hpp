// TagBuffer: one tag's fixed-capacity ring of records, its sequence numbering and the running
// counter totals, plus the pure idle-timing decisions of a tag actor.
// The records are kept in sealed, compressed blocks (storage/block.hpp) and one open block of
// the newest ones; reads take snapshots (storage/snapshot.hpp) and decode off the owner's task.
// Pure state, no I/O and no logging: insert() reports what it did so the caller can log it.
// Not synchronised: owned by exactly one tag actor task.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "storage/block.hpp"
#include "storage/messages.hpp"
#include "storage/snapshot.hpp"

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
  bool sealed = false;         // the open block filled up and was sealed: last_sealed()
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

// Positions of held records chosen by a sequence query.
struct SequencePositions {
  SequenceOutcome outcome = SequenceOutcome::NoRecords;
  std::uint64_t first = 0;  // position (0 = the oldest held record); valid when Found
  std::uint64_t count = 0;
};

// Invariants:
//   - the count() records held are, oldest first, the records of the sealed blocks from offset
//     head_offset_ of the first one on, then the open_count_ records of the open block; their
//     sequences ascend below next_sequence(), usually by one, but a restart may leave a gap
//     (numbers a crashed run may have handed out are skipped);
//   - every sealed block holds kBlockRecords records; records are sealed only when the capacity
//     is at least kBlockRecords, so a smaller ring is its open block alone, used as a circle;
//   - head_ holds the first sealed block decoded whenever head_offset_ > 0 (it is decoded when
//     its first record is evicted, and dropped with the block);
//   - each total is the sum, over consecutive held pairs (a, b) with b.uptime_ms > a.uptime_ms, of
//     max(0, b.counter - a.counter).
//
// Memory: the sealed blocks' encodings and aggregates, the open block (at most kBlockRecords
// records, grown as they come) and, once the ring is full, one decoded block: it grows with the
// records held, never with capacity.
template <class Stats>
class TagBuffer {
 public:
  // REQUIRES: capacity >= 1.
  explicit TagBuffer(std::uint64_t capacity, Clock::time_point created = Clock::now());

  // Stores `record` under next_sequence(), evicting the oldest record when full, and updates the
  // totals; seals the open block when it is full. Allocates only to grow the open block or to
  // seal it.
  InsertReport insert(const Stats& record, Clock::time_point now);

  // Makes `sequence` the number of the next insert: as when records are restored from disk, and
  // to continue above numbers a previous run may have handed out (the held records then keep
  // their numbers and a gap lies between them and the next insert). REQUIRES: sequence >=
  // next_sequence() when count() > 0.
  void start_at(std::uint64_t sequence) { next_sequence_ = sequence; }

  // Appends a block sealed elsewhere (restored from disk) as if its records had been inserted one
  // by one: the totals grow by its aggregates, the next sequence follows its last record, and
  // the oldest records are evicted beyond capacity. REQUIRES: block->count() == kBlockRecords,
  // capacity() >= kBlockRecords, the open block empty (count() a multiple of kBlockRecords) and
  // the block's first sequence at least next_sequence().
  void append_sealed(BlockRef<Stats> block, Clock::time_point now);
  // The block sealed most recently. REQUIRES: one was sealed and is still held.
  const BlockRef<Stats>& last_sealed() const { return sealed_.back(); }
  // Records of the open block (not yet sealed).
  std::uint64_t open_count() const { return open_count_; }

  // Snapshots, in time proportional to the blocks they name: the `n` held records from position
  // `first` (0 is the oldest); the records whose timestamps lie in `range`, at most `limit`.
  // REQUIRES: first + n <= count().
  SnapshotRead<Stats> take(std::uint64_t first, std::uint64_t n) const;
  SnapshotRead<Stats> take_window(const TimeRange& range, std::uint64_t limit) const;

  // The positions up to `limit` records from the anchor (clamped into the held range) in
  // `direction` lie in. With limit 1 the anchor itself must be held.
  SequencePositions sequence_positions(std::uint64_t anchor, std::uint64_t limit,
                                       Direction direction) const;

  // Selections decoded at once: copies, always in ascending sequence order.
  std::vector<Record<Stats>> newest(std::uint64_t limit) const;
  std::vector<Record<Stats>> oldest(std::uint64_t limit) const;
  std::vector<Record<Stats>> dump() const;
  SequenceSelection<Stats> by_sequence(std::uint64_t anchor, std::uint64_t limit,
                                       Direction direction) const;

  BufferMetadata metadata() const;
  const Totals<Stats>& totals() const { return totals_; }
  // The growth of every interval stored since the buffer began, not reduced when records are
  // evicted: counters that only rise, for monitoring systems that compute rates.
  const Totals<Stats>& lifetime_totals() const { return lifetime_totals_; }
  // Likewise, the consecutive pairs whose uptime_ms did not rise (agent restarts).
  std::uint64_t lifetime_restarts() const { return lifetime_restarts_; }
  // The rtt_avg_ns of every record inserted one by one (not of blocks appended whole, as at a
  // restore): empty for types without RTT fields.
  const RttHistogram& rtt_histogram() const { return rtt_histogram_; }

  std::uint64_t capacity() const { return capacity_; }
  std::uint64_t count() const { return count_; }
  // The sequence of the oldest held record; next_sequence() when none is held.
  std::uint64_t oldest_sequence() const {
    return count_ == 0 ? next_sequence_ : oldest_record().sequence;
  }
  std::uint64_t next_sequence() const { return next_sequence_; }
  Clock::time_point last_insert() const { return last_insert_; }
  // The held record with the highest sequence. REQUIRES: count() > 0.
  const Record<Stats>& newest_record() const;
  // How many held records have a sequence below `sequence` (the position of the first one at or
  // above it). Constant time while the held sequences have no gap, logarithmic otherwise.
  std::uint64_t index_of(std::uint64_t sequence) const;

  // Resident bytes of the held records: blocks, the open block and the decoded head.
  std::size_t memory() const;

 private:
  const Record<Stats>& oldest_record() const;
  const Record<Stats>& open_at(std::uint64_t i) const {
    return open_[(open_head_ + i) % open_.size()];
  }
  std::uint64_t sealed_count() const { return sealed_.size() * kBlockRecords - head_offset_; }
  // The sequence at position `p`; decodes a sealed block with a gap inside.
  std::uint64_t sequence_at(std::uint64_t p) const;
  void evict(InsertReport& report);
  void push_sealed(BlockRef<Stats> block);
  // Appends to the open block; true when that sealed it.
  bool append_open(const Record<Stats>& r);
  // Adds (add) or subtracts the counter growth from a to b.
  void apply_interval(const Stats& a, const Stats& b, bool add);

  std::uint64_t capacity_ = 0;
  std::uint64_t next_sequence_ = 0;
  std::uint64_t count_ = 0;
  std::deque<BlockRef<Stats>> sealed_;
  // Per sealed block, the greatest timestamp of it and every block before it (blocks evicted
  // included): a window starting after it holds nothing of those blocks.
  std::deque<std::int64_t> reach_;
  std::uint64_t head_offset_ = 0;    // records of sealed_.front() already evicted
  std::vector<Record<Stats>> head_;  // sealed_.front() decoded, or empty
  std::vector<Record<Stats>> open_;  // the open block's slots
  std::uint64_t open_head_ = 0;      // slot of its oldest record
  std::uint64_t open_count_ = 0;     // records in it
  // No timestamp in the open block falls from one record to the next; a small ring that has
  // evicted from its open block (open_head_ > 0) is scanned whole instead.
  bool open_sorted_ = true;
  Clock::time_point last_insert_;
  Totals<Stats> totals_{};
  Totals<Stats> lifetime_totals_{};
  std::uint64_t lifetime_restarts_ = 0;
  RttHistogram rtt_histogram_;
};

// The most memory the rings of `tags` tags holding `capacity` records each can take once every
// ring is full: a record that does not compress at all costs about its uncompressed size,
// sizeof(Record<Stats>) (saturates at 2^64 - 1).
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
