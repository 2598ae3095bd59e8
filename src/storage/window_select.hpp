// Window queries over one tag's ring: the records whose timestamps lie in a window, and their
// summary, always taken in sequence order. The ring's owner takes a snapshot of the blocks whose
// timestamps can meet the window (window_read); the reader tests the records of the blocks that
// straddle an edge or hold a timestamp out of order, and passes over the others whole.
// Pure functions over a TagBuffer the caller owns; no locking.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "storage/series.hpp"
#include "storage/snapshot.hpp"
#include "storage/tag_buffer.hpp"
#include "storage/window.hpp"

namespace larkspur::storage {

// The timestamp of the held record with the highest sequence. REQUIRES: buffer.count() > 0.
template <class Stats>
std::int64_t newest_timestamp(const TagBuffer<Stats>& buffer) {
  return buffer.newest_record().data.timestamp;
}

// The snapshot of `window` (resolved by resolve_window against the held record with the highest
// sequence): up to `limit` of its records, the lowest sequences first. Selects nothing for an
// empty ring, an empty window or limit 0.
template <class Stats>
SnapshotRead<Stats> window_read(const TagBuffer<Stats>& buffer, const Window& window,
                                std::uint64_t limit) {
  if (buffer.count() == 0) {
    SnapshotRead<Stats> none;
    none.limit = 0;
    return none;
  }
  return buffer.take_window(resolve_window(window, newest_timestamp(buffer)), limit);
}

// The same read finished at once: the records, in ascending sequence order.
template <class Stats>
std::vector<Record<Stats>> select_window(const TagBuffer<Stats>& buffer, const Window& window,
                                         std::uint64_t limit) {
  return read_all(window_read(buffer, window, limit));
}

// The summary of every record in `window`; records == 0 when none lies in it.
template <class Stats>
WindowSummary<Stats> summarize_window(const TagBuffer<Stats>& buffer, const Window& window) {
  return summarize_all(window_read(buffer, window, UINT64_MAX));
}

// `window` cut into `points` buckets (storage/series.hpp), finished at once; nullopt when it has
// no grid (no record selected and an open end).
template <class Stats>
std::optional<std::pair<SeriesGrid, std::vector<SeriesBucket<Stats>>>> series_window(
    const TagBuffer<Stats>& buffer, const Window& window, std::uint32_t points) {
  return series_all(window_read(buffer, window, UINT64_MAX), points);
}

}  // namespace larkspur::storage
