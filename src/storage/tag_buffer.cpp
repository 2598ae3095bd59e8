/*
 * Keeps one tag's ring of at most capacity records. Each insert goes into an open ring; once that
 * ring holds kBlockRecords records, they are sealed into an immutable shared block. Sealed blocks
 * sit in sealed_, and reach_ holds the running maximum timestamp up to each block. Eviction
 * advances head_offset_ through the front block, decoding it once into head_, and drops the block
 * when it is used up. Counter totals add the growth between consecutive records whose uptime rose
 * and lose it again on eviction, while lifetime totals only grow. Reads turn positions (0 =
 * oldest) into SnapshotReads.
 */
#include "storage/tag_buffer.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <utility>

namespace larkspur::storage {

template <class Stats>
TagBuffer<Stats>::TagBuffer(std::uint64_t capacity, Clock::time_point created)
    : capacity_(capacity), last_insert_(created) {}

// Growth is clamped at 0 when a counter went down. Example: from 10 to 25 gives 15, from 30 to 5
// gives 0. Subtraction touches totals_ only; lifetime totals keep what was added.
template <class Stats>
void TagBuffer<Stats>::apply_interval(const Stats& a, const Stats& b, bool add) {
  constexpr auto& counters = models::StatsTraits<Stats>::kCounters;
  for (std::size_t i = 0; i < counters.size(); ++i) {
    const std::uint64_t from = a.*(counters[i].field);
    const std::uint64_t to = b.*(counters[i].field);
    const std::uint64_t growth = to > from ? to - from : 0;
    if (add) {
      totals_[i] += growth;
      lifetime_totals_[i] += growth;
    } else {
      totals_[i] -= growth;
    }
  }
}

template <class Stats>
const Record<Stats>& TagBuffer<Stats>::oldest_record() const {
  // At head_offset_ 0 the front block's first record serves without decoding, since head_ may
  // still be empty.
  if (sealed_.empty()) return open_at(0);
  return head_offset_ == 0 ? sealed_.front()->first() : head_[head_offset_];
}

template <class Stats>
const Record<Stats>& TagBuffer<Stats>::newest_record() const {
  // REQUIRES count_ > 0: with no open records it reads the last sealed block.
  return open_count_ > 0 ? open_at(open_count_ - 1) : sealed_.back()->last();
}

template <class Stats>
void TagBuffer<Stats>::evict(InsertReport& report) {
  // The front block is decoded on its first eviction, so this eviction and later ones index head_
  // directly.
  if (!sealed_.empty() && head_.empty()) sealed_.front()->decode(0, kBlockRecords, head_);
  const Record<Stats>& evicted = oldest_record();
  report.evicted_seq = evicted.sequence;
  if (count_ == 1) {
    report.eviction = EvictionKind::SingleRecord;
  } else {
    // The successor is the next open record when nothing is sealed, the next record of head_
    // inside the front block, and otherwise the first record of the second block, or of the open
    // ring when the front block is the only sealed one.
    const Record<Stats>* successor = nullptr;
    if (sealed_.empty()) {
      successor = &open_at(1);
    } else if (head_offset_ + 1 < kBlockRecords) {
      successor = &head_[head_offset_ + 1];
    } else {
      successor = sealed_.size() > 1 ? &sealed_[1]->first() : &open_at(0);
    }
    // The interval is subtracted under the same test that added it: insert and append_sealed add
    // only when uptime rose. This keeps totals_ equal to the growth between held records.
    if (successor->data.uptime_ms > evicted.data.uptime_ms) {
      apply_interval(evicted.data, successor->data, false);
      report.eviction = EvictionKind::IntervalSubtracted;
      report.successor_seq = successor->sequence;
    } else {
      report.eviction = EvictionKind::Skipped;
    }
  }
  // count_ is left alone here: insert keeps it unchanged (one record out, one in), and
  // append_sealed decrements it itself.
  if (sealed_.empty()) {
    open_head_ = (open_head_ + 1) % open_.size();
    --open_count_;
  } else if (++head_offset_ == kBlockRecords) {
    sealed_.pop_front();
    // Popping the front keeps reach_ nondecreasing, though a later entry may still include an
    // evicted block's maximum. lower_bound in take_window then skips only blocks whose own and
    // earlier timestamps all lie below the range.
    reach_.pop_front();
    head_offset_ = 0;
    head_.clear();
  }
}

namespace {

// For each counter of the totals, its index among the growth fields of a summary.
template <class Stats>
constexpr auto kCounterGrowth = [] {
  constexpr auto& counters = models::StatsTraits<Stats>::kCounters;
  constexpr auto& growth = GrowthFields<Stats>::kFields;
  // Counters are matched to growth fields by name; a counter with no matching field keeps index 0.
  std::array<std::size_t, counters.size()> out{};
  for (std::size_t c = 0; c < counters.size(); ++c) {
    for (std::size_t g = 0; g < growth.size(); ++g) {
      if (growth[g].name == counters[c].name) out[c] = g;
    }
  }
  return out;
}();

}  // namespace

template <class Stats>
void TagBuffer<Stats>::push_sealed(BlockRef<Stats> block) {
  // Running maximum starting from INT64_MIN. Example: block maxima 5, 3, 9 give reach 5, 5, 9,
  // which stays sorted even when blocks arrive out of order, as lower_bound needs.
  const std::int64_t before = reach_.empty() ? INT64_MIN : reach_.back();
  reach_.push_back(std::max(before, block->max_timestamp()));
  sealed_.push_back(std::move(block));
}

template <class Stats>
void TagBuffer<Stats>::append_sealed(BlockRef<Stats> block, Clock::time_point now) {
  if (count_ > 0) {
    // Uses the same rule as insert: the gap to the block's first record is added when uptime rose,
    // and otherwise counts as a restart. The block's summary then adds the growth and restarts
    // inside it.
    if (newest_record().data.uptime_ms < block->first().data.uptime_ms) {
      apply_interval(newest_record().data, block->first().data, true);
    } else {
      ++lifetime_restarts_;
    }
  }
  lifetime_restarts_ += block->summary().window.restarts;
  const auto& growth = block->summary().window.growth;
  for (std::size_t c = 0; c < totals_.size(); ++c) {
    totals_[c] += growth[kCounterGrowth<Stats>[c]];
    lifetime_totals_[c] += growth[kCounterGrowth<Stats>[c]];
  }
  next_sequence_ = block->last().sequence + 1;
  count_ += block->count();
  push_sealed(std::move(block));
  last_insert_ = now;
  InsertReport unused;
  // A block can push the ring past its capacity by many records; each evict removes one record, so
  // count_ is decremented here.
  while (count_ > capacity_) {
    evict(unused);
    --count_;
  }
}

template <class Stats>
bool TagBuffer<Stats>::append_open(const Record<Stats>& r) {
  // Once a record older than its predecessor arrives, open_sorted_ stays false until the block is
  // sealed; take_window binary-searches only a sorted open ring.
  if (open_count_ > 0 && r.data.timestamp < open_at(open_count_ - 1).data.timestamp) {
    open_sorted_ = false;
  }
  // Slots freed by evictions from the open ring are reused in ring order; otherwise the vector
  // grows.
  if (open_count_ < open_.size()) {
    open_[(open_head_ + open_count_) % open_.size()] = r;
  } else {
    open_.push_back(r);
  }
  ++open_count_;
  if (open_count_ == kBlockRecords) {
    // The open records are copied into an immutable shared block. The ring then restarts empty at
    // slot 0 and counts as sorted again.
    push_sealed(std::make_shared<const SealedBlock<Stats>>(
        std::span<const Record<Stats>>(open_.data(), open_count_)));
    open_.clear();
    open_head_ = 0;
    open_count_ = 0;
    open_sorted_ = true;
    // True tells the caller that this insert sealed a block, which the actor then persists as a
    // block entry.
    return true;
  }
  return false;
}

template <class Stats>
InsertReport TagBuffer<Stats>::insert(const Stats& record, Clock::time_point now) {
  InsertReport report;
  std::optional<Record<Stats>> pred;
  // The predecessor is copied before evicting. With capacity 1, the eviction frees the only slot
  // and append_open overwrites it, so a reference would read the new record.
  if (count_ > 0) pred = newest_record();
  if (count_ == capacity_) {
    evict(report);
  } else {
    ++count_;
  }
  const std::uint64_t s = next_sequence_;
  report.sealed = append_open(Record<Stats>{s, record});
  next_sequence_ = s + 1;
  last_insert_ = now;
  report.sequence = s;

  // count_ below 2 means no predecessor is still held. With capacity 1, count_ stays 1, no
  // interval is ever added, and totals stay zero.
  if (count_ >= 2) {
    report.pred_seq = pred->sequence;
    if (pred->data.uptime_ms < record.uptime_ms) {
      apply_interval(pred->data, record, true);
      report.delta = DeltaKind::Added;
    } else {
      // An uptime that did not rise is counted as a restart, and the interval between the two
      // records is left out.
      report.delta = DeltaKind::Skipped;
      ++lifetime_restarts_;
    }
  }
  // Only Stats types with an RTT field feed the histogram.
  if constexpr (HasRtt<Stats>) rtt_histogram_.add(record.rtt_avg_ns);
  return report;
}

template <class Stats>
std::uint64_t TagBuffer<Stats>::sequence_at(std::uint64_t p) const {
  if (p >= sealed_count()) return open_at(p - sealed_count()).sequence;
  // head_offset_ is added because the front block's first records have been evicted. Example with
  // 4-record blocks: head_offset_ 3 and p 2 give q 5, which is block 1, offset 1.
  const std::uint64_t q = head_offset_ + p;
  const SealedBlock<Stats>& block = *sealed_[q / kBlockRecords];
  const std::uint64_t offset = q % kBlockRecords;
  // A block of consecutive sequences gives the answer without decoding; the front block uses head_
  // when it is decoded, and any other block decodes just this one record.
  if (block.consecutive()) return block.first().sequence + offset;
  if (q / kBlockRecords == 0 && !head_.empty()) return head_[offset].sequence;
  std::vector<Record<Stats>> one;
  block.decode(offset, offset + 1, one);
  return one.front().sequence;
}

template <class Stats>
std::uint64_t TagBuffer<Stats>::index_of(std::uint64_t sequence) const {
  if (count_ == 0) return 0;
  const std::uint64_t first = oldest_record().sequence;
  if (sequence <= first) return 0;
  // With no gaps the distance from the oldest sequence is the position. Example: 100..149 held,
  // sequence 120 → 20; sequence 500 → clamped to 50 (count_), meaning none at or above.
  if (newest_record().sequence - first == count_ - 1) {
    return std::min(sequence - first, count_);  // no gap: the sequence is the index
  }
  std::uint64_t lo = 0;
  std::uint64_t hi = count_;
  // Finds the first position whose sequence is not below `sequence`, or count_ when there is none.
  while (lo < hi) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    if (sequence_at(mid) < sequence) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

template <class Stats>
SnapshotRead<Stats> TagBuffer<Stats>::take(std::uint64_t first, std::uint64_t n) const {
  SnapshotRead<Stats> read;
  const std::uint64_t end = first + n;
  const std::uint64_t sealed = sealed_count();
  std::uint64_t p = first;
  if (p < std::min(end, sealed))
    read.snapshot.blocks.reserve((std::min(end, sealed) - p) / kBlockRecords + 2);
  while (p < end && p < sealed) {
    const std::uint64_t q = head_offset_ + p;
    const std::uint64_t offset = q % kBlockRecords;
    // Each part ends at its block's end or at the requested end. Example with 4-record blocks,
    // head_offset_ 3, first 0, n 6: parts [3,4) of block 0, [0,4) of block 1, [0,1) of block 2.
    const std::uint64_t run = std::min(kBlockRecords - offset, end - p);
    read.snapshot.blocks.push_back(BlockPart<Stats>{sealed_[q / kBlockRecords],
                                                    static_cast<std::uint32_t>(offset),
                                                    static_cast<std::uint32_t>(offset + run)});
    p += run;
  }
  if (p < end) read.snapshot.open.reserve(end - p);
  for (; p < end; ++p) read.snapshot.open.push_back(open_at(p - sealed));
  return read;
}

template <class Stats>
SnapshotRead<Stats> TagBuffer<Stats>::take_window(const TimeRange& range,
                                                  std::uint64_t limit) const {
  SnapshotRead<Stats> read;
  read.range = range;
  read.limit = limit;
  // Returns a read with no parts but with range and limit set.
  if (count_ == 0 || limit == 0 || range.empty()) return read;
  // Whole blocks inside the range are known to give their records: no block past the one that
  // makes `limit` certain is needed.
  std::uint64_t certain = 0;
  // Blocks before `first` have reach below range.from, so neither they nor any earlier block hold
  // a timestamp in the range.
  const std::size_t first = static_cast<std::size_t>(
      std::lower_bound(reach_.begin(), reach_.end(), range.from) - reach_.begin());
  for (std::size_t b = first; b < sealed_.size() && certain < limit; ++b) {
    const SealedBlock<Stats>& block = *sealed_[b];
    if (block.max_timestamp() < range.from || (range.to && block.min_timestamp() >= *range.to)) {
      continue;
    }
    // Only the front block part starts past its evicted records; every part runs to the block's
    // end, and blocks partly in range are added whole for the reader to filter.
    const std::uint32_t begin = b == 0 ? static_cast<std::uint32_t>(head_offset_) : 0;
    read.snapshot.blocks.push_back(
        BlockPart<Stats>{sealed_[b], begin, static_cast<std::uint32_t>(kBlockRecords)});
    // certain counts only records known to be selected. The reader takes the lowest sequences
    // first, so once certain reaches limit, later blocks and open records cannot be part of the
    // answer.
    if (range.contains(block.min_timestamp()) && range.contains(block.max_timestamp())) {
      certain += kBlockRecords - begin;
    }
  }
  // Timestamps that never fall inside the open block: its records before the window are passed
  // over by binary search.
  std::uint64_t i = 0;
  // The binary search is used only when the open records are sorted and stored from slot 0, so
  // that storage order is their order.
  if (open_sorted_ && open_head_ == 0) {
    i = static_cast<std::uint64_t>(
        std::partition_point(
            open_.begin(), open_.begin() + static_cast<std::ptrdiff_t>(open_count_),
            [&](const Record<Stats>& r) { return r.data.timestamp < range.from; }) -
        open_.begin());
  }
  for (; i < open_count_ && certain < limit; ++i) {
    const Record<Stats>& r = open_at(i);
    if (range.contains(r.data.timestamp)) {
      read.snapshot.open.push_back(r);
      ++certain;
    }
  }
  return read;
}

template <class Stats>
SequencePositions TagBuffer<Stats>::sequence_positions(std::uint64_t anchor, std::uint64_t limit,
                                                       Direction direction) const {
  SequencePositions sel;
  // A zero limit or an empty buffer returns the default-constructed selection.
  if (limit == 0 || count_ == 0) return sel;
  // The first held record at or above the anchor, or the newest when none is.
  const std::uint64_t above = index_of(anchor);
  // Example: 10..19 held with no gaps, anchor 25 → above 10 (== count_), start 9 (the newest),
  // anchor not held. Limit 1 → AnchorNotHeld; Forward, limit 5 → only the record at position 9.
  const std::uint64_t start = std::min(above, count_ - 1);
  const bool anchor_held = above < count_ && sequence_at(above) == anchor;
  // Only a one-record query demands the exact anchor; longer ones begin at the nearest held
  // record.
  if (limit == 1 && !anchor_held) {
    sel.outcome = SequenceOutcome::AnchorNotHeld;
    return sel;
  }
  switch (direction) {
    case Direction::Forward:
      sel.first = start;
      sel.count = std::min(limit, count_ - start);
      break;
    case Direction::Backward: {
      // The last held record at or below the anchor (the oldest when none is).
      const std::uint64_t last = anchor_held ? above : (above == 0 ? 0 : above - 1);
      sel.count = std::min(limit, last + 1);
      sel.first = last + 1 - sel.count;
      break;
    }
  }
  sel.outcome = SequenceOutcome::Found;
  return sel;
}

template <class Stats>
std::vector<Record<Stats>> TagBuffer<Stats>::newest(std::uint64_t limit) const {
  const std::uint64_t n = std::min(limit, count_);
  // Decodes the snapshot at once on the caller's thread, unlike the actor, which hands the
  // SnapshotRead to its reader.
  return read_all(take(count_ - n, n));
}

template <class Stats>
std::vector<Record<Stats>> TagBuffer<Stats>::oldest(std::uint64_t limit) const {
  return read_all(take(0, std::min(limit, count_)));
}

template <class Stats>
std::vector<Record<Stats>> TagBuffer<Stats>::dump() const {
  return read_all(take(0, count_));
}

template <class Stats>
SequenceSelection<Stats> TagBuffer<Stats>::by_sequence(std::uint64_t anchor, std::uint64_t limit,
                                                       Direction direction) const {
  const SequencePositions at = sequence_positions(anchor, limit, direction);
  SequenceSelection<Stats> sel;
  sel.outcome = at.outcome;
  if (at.outcome == SequenceOutcome::Found) sel.records = read_all(take(at.first, at.count));
  return sel;
}

template <class Stats>
BufferMetadata TagBuffer<Stats>::metadata() const {
  BufferMetadata m;
  m.capacity = capacity_;
  m.count = count_;
  if (count_ > 0) {
    m.min_sequence = oldest_record().sequence;
    m.max_sequence = newest_record().sequence;
  }
  return m;
}

template <class Stats>
std::size_t TagBuffer<Stats>::memory() const {
  // Counts vector capacity, not size, so storage kept after clear() or lazy decoding is included,
  // plus each sealed block's own memory.
  std::size_t bytes = (open_.capacity() + head_.capacity()) * sizeof(Record<Stats>);
  for (const BlockRef<Stats>& b : sealed_) bytes += b->memory();
  return bytes;
}

template class TagBuffer<models::ClientStats>;
template class TagBuffer<models::ServerStats>;

// Half the timeout, capped at 30 s, so an expiry is noticed at most one interval late. Example: 10
// s → 5 s; 5 min → 30 s; 0 → nullopt.
std::optional<std::chrono::nanoseconds> check_interval(std::chrono::milliseconds idle_timeout) {
  if (idle_timeout <= std::chrono::milliseconds::zero()) return std::nullopt;
  const std::chrono::nanoseconds half = std::chrono::nanoseconds(idle_timeout) / 2;
  return std::min<std::chrono::nanoseconds>(half, std::chrono::seconds(30));
}

bool idle_expired(std::chrono::milliseconds idle_timeout, Clock::time_point last_insert,
                  Clock::time_point now) {
  // A non-positive timeout never expires, matching check_interval returning nullopt.
  if (idle_timeout <= std::chrono::milliseconds::zero()) return false;
  return now - last_insert >= idle_timeout;
}

// False only when last_sent exists and lies strictly after idle_at; an equal time still gives
// true.
bool should_retire(std::optional<Clock::time_point> last_sent, Clock::time_point idle_at) {
  return !(last_sent && *last_sent > idle_at);
}

}  // namespace larkspur::storage
