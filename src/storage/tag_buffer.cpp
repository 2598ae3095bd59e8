#include "storage/tag_buffer.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>

namespace larkspur::storage {

namespace {

template <class Stats>
Record<Stats>* map_slots(std::uint64_t capacity) {
  static_assert(std::is_trivially_copyable_v<Record<Stats>>);
  static_assert(std::is_trivially_destructible_v<Record<Stats>>);
  if (capacity == 0 || capacity > std::numeric_limits<std::size_t>::max() / sizeof(Record<Stats>)) {
    throw std::bad_alloc();
  }
  // Anonymous pages are zero-filled on first touch, so untouched slots cost no resident memory;
  // NORESERVE keeps a large ring from counting against the commit limit up front.
  void* p = ::mmap(nullptr, capacity * sizeof(Record<Stats>), PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return static_cast<Record<Stats>*>(p);
}

// Large selections are written into fresh pages: asking for huge pages turns thousands of page
// faults (costly, above all in a virtual machine) into a few. Advice only; nothing changes when
// the kernel declines.
void advise_huge_pages(void* data, std::size_t bytes) {
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  if (bytes < 4 * kHuge) return;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t last = (begin + bytes) & ~(kHuge - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace

template <class Stats>
TagBuffer<Stats>::TagBuffer(std::uint64_t capacity, Clock::time_point created)
    : slots_(map_slots<Stats>(capacity)), capacity_(capacity), last_insert_(created) {}

template <class Stats>
TagBuffer<Stats>::~TagBuffer() {
  release();
}

template <class Stats>
TagBuffer<Stats>::TagBuffer(TagBuffer&& o) noexcept
    : slots_(std::exchange(o.slots_, nullptr)),
      capacity_(std::exchange(o.capacity_, 0)),
      next_sequence_(std::exchange(o.next_sequence_, 0)),
      head_(std::exchange(o.head_, 0)),
      count_(std::exchange(o.count_, 0)),
      last_insert_(o.last_insert_),
      totals_(std::exchange(o.totals_, Totals<Stats>{})),
      lifetime_totals_(std::exchange(o.lifetime_totals_, Totals<Stats>{})),
      descending_pairs_(std::exchange(o.descending_pairs_, 0)) {}

template <class Stats>
TagBuffer<Stats>& TagBuffer<Stats>::operator=(TagBuffer&& o) noexcept {
  if (this != &o) {
    release();
    slots_ = std::exchange(o.slots_, nullptr);
    capacity_ = std::exchange(o.capacity_, 0);
    next_sequence_ = std::exchange(o.next_sequence_, 0);
    head_ = std::exchange(o.head_, 0);
    count_ = std::exchange(o.count_, 0);
    last_insert_ = o.last_insert_;
    totals_ = std::exchange(o.totals_, Totals<Stats>{});
    lifetime_totals_ = std::exchange(o.lifetime_totals_, Totals<Stats>{});
    descending_pairs_ = std::exchange(o.descending_pairs_, 0);
  }
  return *this;
}

template <class Stats>
void TagBuffer<Stats>::release() {
  if (slots_ != nullptr) ::munmap(slots_, capacity_ * sizeof(Record<Stats>));
  slots_ = nullptr;
}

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
InsertReport TagBuffer<Stats>::insert(const Stats& record, Clock::time_point now) {
  InsertReport report;
  const bool full = count_ == capacity_;
  if (full) {
    const Record<Stats>& evicted = nth(0);
    report.evicted_seq = evicted.sequence;
    if (count_ == 1) {
      report.eviction = EvictionKind::SingleRecord;
    } else {
      const Record<Stats>& successor = nth(1);
      if (successor.data.timestamp < evicted.data.timestamp) --descending_pairs_;
      if (successor.data.uptime_ms > evicted.data.uptime_ms) {
        apply_interval(evicted.data, successor.data, false);
        report.eviction = EvictionKind::IntervalSubtracted;
        report.successor_seq = successor.sequence;
      } else {
        report.eviction = EvictionKind::Skipped;
      }
    }
  }

  const std::uint64_t s = next_sequence_;
  if (full) {
    head_ = (head_ + 1) % capacity_;
  } else {
    ++count_;
  }
  std::construct_at(&slots_[(head_ + count_ - 1) % capacity_], Record<Stats>{s, record});
  next_sequence_ = s + 1;
  last_insert_ = now;
  report.sequence = s;

  if (count_ >= 2) {
    const Record<Stats>& pred = nth(count_ - 2);
    report.pred_seq = pred.sequence;
    if (record.timestamp < pred.data.timestamp) ++descending_pairs_;
    if (pred.data.uptime_ms < record.uptime_ms) {
      apply_interval(pred.data, record, true);
      report.delta = DeltaKind::Added;
    } else {
      report.delta = DeltaKind::Skipped;
    }
  }
  return report;
}

template <class Stats>
std::uint64_t TagBuffer<Stats>::index_of(std::uint64_t sequence) const {
  if (count_ == 0) return 0;
  const std::uint64_t first = nth(0).sequence;
  if (sequence <= first) return 0;
  if (nth(count_ - 1).sequence - first == count_ - 1) {
    return std::min(sequence - first, count_);  // no gap: the sequence is the index
  }
  std::uint64_t lo = 0;
  std::uint64_t hi = count_;
  while (lo < hi) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    if (nth(mid).sequence < sequence) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

template <class Stats>
std::vector<Record<Stats>> TagBuffer<Stats>::copy_range(std::uint64_t i, std::uint64_t n) const {
  std::vector<Record<Stats>> out;
  out.reserve(n);
  advise_huge_pages(out.data(), n * sizeof(Record<Stats>));
  for_each_run(i, n, [&](const Record<Stats>* run, std::uint64_t len) {
    out.insert(out.end(), run, run + len);
    return true;
  });
  return out;
}

template <class Stats>
std::vector<Record<Stats>> TagBuffer<Stats>::newest(std::uint64_t limit) const {
  const std::uint64_t n = std::min(limit, count_);
  return copy_range(count_ - n, n);
}

template <class Stats>
std::vector<Record<Stats>> TagBuffer<Stats>::oldest(std::uint64_t limit) const {
  return copy_range(0, std::min(limit, count_));
}

template <class Stats>
std::vector<Record<Stats>> TagBuffer<Stats>::dump() const {
  return copy_range(0, count_);
}

template <class Stats>
SequenceSelection<Stats> TagBuffer<Stats>::by_sequence(std::uint64_t anchor, std::uint64_t limit,
                                                       Direction direction) const {
  SequenceSelection<Stats> sel;
  if (limit == 0 || count_ == 0) return sel;
  // The first held record at or above the anchor, or the newest when none is.
  const std::uint64_t above = index_of(anchor);
  const std::uint64_t start = std::min(above, count_ - 1);
  if (limit == 1 && nth(start).sequence != anchor) {
    sel.outcome = SequenceOutcome::AnchorNotHeld;
    return sel;
  }
  switch (direction) {
    case Direction::Forward:
      sel.records = copy_range(start, std::min(limit, count_ - start));
      break;
    case Direction::Backward: {
      // The last held record at or below the anchor (the oldest when none is).
      const std::uint64_t last =
          above < count_ && nth(above).sequence == anchor ? above : (above == 0 ? 0 : above - 1);
      const std::uint64_t n = std::min(limit, last + 1);
      sel.records = copy_range(last + 1 - n, n);
      break;
    }
  }
  sel.outcome = SequenceOutcome::Found;
  return sel;
}

template <class Stats>
BufferMetadata TagBuffer<Stats>::metadata() const {
  BufferMetadata m;
  m.capacity = capacity_;
  m.count = count_;
  if (count_ > 0) {
    m.min_sequence = nth(0).sequence;
    m.max_sequence = nth(count_ - 1).sequence;
  }
  return m;
}

template class TagBuffer<models::ClientStats>;
template class TagBuffer<models::ServerStats>;

std::optional<std::chrono::nanoseconds> check_interval(std::chrono::milliseconds idle_timeout) {
  if (idle_timeout <= std::chrono::milliseconds::zero()) return std::nullopt;
  const std::chrono::nanoseconds half = std::chrono::nanoseconds(idle_timeout) / 2;
  return std::min<std::chrono::nanoseconds>(half, std::chrono::seconds(30));
}

bool idle_expired(std::chrono::milliseconds idle_timeout, Clock::time_point last_insert,
                  Clock::time_point now) {
  if (idle_timeout <= std::chrono::milliseconds::zero()) return false;
  return now - last_insert >= idle_timeout;
}

bool should_retire(std::optional<Clock::time_point> last_sent, Clock::time_point idle_at) {
  return !(last_sent && *last_sent > idle_at);
}

}  // namespace larkspur::storage
