// Window queries over one tag's ring: the records whose timestamps lie in a window, and their
// summary. While the ring's timestamps never fall from one sequence to the next
// (TagBuffer::descending_pairs() == 0) the window is one run of records found by binary search;
// otherwise every held record is tested. Either way the records are taken in sequence order.
// Pure functions over a TagBuffer the caller owns; no locking.
#pragma once

#include <cstdint>
#include <vector>

#include "storage/tag_buffer.hpp"
#include "storage/window.hpp"

namespace larkspur::storage {

// The timestamp of the held record with the highest sequence. REQUIRES: buffer.count() > 0.
template <class Stats>
std::int64_t newest_timestamp(const TagBuffer<Stats>& buffer) {
  return buffer.nth(buffer.count() - 1).data.timestamp;
}

// Up to `limit` of the records in `window` (resolved by resolve_window against the held record
// with the highest sequence), the lowest sequences first, in ascending sequence order. Empty for
// an empty ring, an empty window or limit 0.
template <class Stats>
std::vector<Record<Stats>> select_window(const TagBuffer<Stats>& buffer, const Window& window,
                                         std::uint64_t limit);

// The summary of every record in `window`; records == 0 when none lies in it.
template <class Stats>
WindowSummary<Stats> summarize_window(const TagBuffer<Stats>& buffer, const Window& window);

extern template std::vector<Record<models::ClientStats>> select_window(
    const TagBuffer<models::ClientStats>&, const Window&, std::uint64_t);
extern template std::vector<Record<models::ServerStats>> select_window(
    const TagBuffer<models::ServerStats>&, const Window&, std::uint64_t);
extern template WindowSummary<models::ClientStats> summarize_window(
    const TagBuffer<models::ClientStats>&, const Window&);
extern template WindowSummary<models::ServerStats> summarize_window(
    const TagBuffer<models::ServerStats>&, const Window&);

}  // namespace larkspur::storage
