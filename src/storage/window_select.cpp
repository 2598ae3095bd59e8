#include "storage/window_select.hpp"

#include <algorithm>

namespace larkspur::storage {

namespace {

// The first index in [first, last) whose record's timestamp is not below `t`.
// REQUIRES: timestamps non-decreasing over [first, last).
template <class Stats>
std::uint64_t first_not_before(const TagBuffer<Stats>& b, std::uint64_t first, std::uint64_t last,
                               std::int64_t t) {
  while (first < last) {
    const std::uint64_t mid = first + (last - first) / 2;
    if (b.nth(mid).data.timestamp < t) {
      first = mid + 1;
    } else {
      last = mid;
    }
  }
  return first;
}

// Calls `fn(record)` for the held records of indexes [first, last), in order, walking the slots
// directly. `fn` returns false to stop.
template <class Stats, class Fn>
void for_each_held(const TagBuffer<Stats>& b, std::uint64_t first, std::uint64_t last, Fn fn) {
  b.for_each_run(first, last - first, [&](const Record<Stats>* run, std::uint64_t n) {
    for (std::uint64_t i = 0; i < n; ++i) {
      if (!fn(run[i])) return false;
    }
    return true;
  });
}

// Calls `fn(record)` for the records in `window`, in sequence order, until it returns false.
// `count_hint` receives the number of records when it is known before the walk (one run).
template <class Stats, class Fn>
void for_each_in_window(const TagBuffer<Stats>& b, const Window& window, std::uint64_t* count_hint,
                        Fn fn) {
  if (b.count() == 0) return;
  const TimeRange range = resolve_window(window, newest_timestamp(b));
  if (range.empty()) return;
  const std::uint64_t count = b.count();
  if (b.descending_pairs() == 0) {
    const std::uint64_t lo = first_not_before(b, 0, count, range.from);
    const std::uint64_t hi = range.to ? first_not_before(b, lo, count, *range.to) : count;
    if (count_hint != nullptr) *count_hint = hi - lo;
    for_each_held(b, lo, hi, fn);
    return;
  }
  for_each_held(b, 0, count,
                [&](const Record<Stats>& r) { return !range.contains(r.data.timestamp) || fn(r); });
}

}  // namespace

template <class Stats>
std::vector<Record<Stats>> select_window(const TagBuffer<Stats>& buffer, const Window& window,
                                         std::uint64_t limit) {
  std::vector<Record<Stats>> out;
  if (limit == 0) return out;
  std::uint64_t known = 0;
  bool reserved = false;
  for_each_in_window(buffer, window, &known, [&](const Record<Stats>& r) {
    if (!reserved) {
      reserved = true;
      if (known > 0) out.reserve(std::min(known, limit));
    }
    out.push_back(r);
    return out.size() < limit;
  });
  return out;
}

template <class Stats>
WindowSummary<Stats> summarize_window(const TagBuffer<Stats>& buffer, const Window& window) {
  SummaryBuilder<Stats> builder;
  std::uint64_t known = 0;
  bool reserved = false;
  for_each_in_window(buffer, window, &known, [&](const Record<Stats>& r) {
    if (!reserved) {
      reserved = true;
      if (known > 0) builder.reserve(known);
    }
    builder.add(r.sequence, r.data);
    return true;
  });
  return std::move(builder).finish();
}

template std::vector<Record<models::ClientStats>> select_window(
    const TagBuffer<models::ClientStats>&, const Window&, std::uint64_t);
template std::vector<Record<models::ServerStats>> select_window(
    const TagBuffer<models::ServerStats>&, const Window&, std::uint64_t);
template WindowSummary<models::ClientStats> summarize_window(const TagBuffer<models::ClientStats>&,
                                                             const Window&);
template WindowSummary<models::ServerStats> summarize_window(const TagBuffer<models::ServerStats>&,
                                                             const Window&);

}  // namespace larkspur::storage
