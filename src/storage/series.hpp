// Series: a time window cut into equal buckets, each summarised by the window rules (counter
// growth over consecutive pairs whose uptime rose, restarts, per-interval sums, RTT figures), with
// one difference: a pair of consecutive records of the window counts in the bucket of its later
// record, so that the buckets add up to the window's summary and a bucket holding one record
// still shows the interval that record reports.
// Plain values and pure functions; a builder belongs to one task.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "storage/snapshot.hpp"
#include "storage/window.hpp"

namespace larkspur::storage {

// The buckets: `points` of `width` nanoseconds from `start`.
struct SeriesGrid {
  __extension__ using Wide = __int128;  // products and differences of instants

  std::int64_t start = 0;
  std::int64_t width = 1;  // >= 1
  std::uint32_t points = 0;

  // The bucket of timestamp `t`. REQUIRES: start <= t < start + width * points.
  std::uint32_t bucket_of(std::int64_t t) const {
    // t >= start: the difference fits 64 unsigned bits, and a 64-bit division is much cheaper.
    const std::uint64_t since = static_cast<std::uint64_t>(t) - static_cast<std::uint64_t>(start);
    return static_cast<std::uint32_t>(since / static_cast<std::uint64_t>(width));
  }
  std::int64_t bucket_start(std::uint32_t i) const {
    return static_cast<std::int64_t>(start + static_cast<Wide>(width) * i);
  }
};

// The grid of `points` buckets over `range`, whose open ends are taken from the selected records'
// least and greatest timestamps (`span`; none when no record is selected): [from, to) cut so that
// the buckets cover it. Nullopt when an end is open and no record is selected.
std::optional<SeriesGrid> series_grid(const TimeRange& range,
                                      std::optional<std::array<std::int64_t, 2>> span,
                                      std::uint32_t points);

// The percentiles of rtt_avg_ns a bucket reports.
inline constexpr std::array<unsigned, 5> kSeriesPercentiles{10, 25, 50, 75, 90};

template <class Stats>
struct SeriesBucket {
  PartialSummary<Stats> run;  // run.window.records 0: an empty bucket
  // Types with RTT fields, records > 0: rtt_mean(run) and kSeriesPercentiles of rtt_avg_ns.
  std::uint64_t rtt_avg = 0;
  std::array<std::uint64_t, kSeriesPercentiles.size()> rtt_percentiles{};
};

template <class Stats>
class SeriesBuilder {
 public:
  explicit SeriesBuilder(SeriesGrid grid);

  // Records of the window in ascending sequence order, one by one or a sealed block at a time.
  void add(std::uint64_t sequence, const Stats& record);
  // REQUIRES: every timestamp of `block` in one bucket.
  void add_block(const SealedBlock<Stats>& block);

  const SeriesGrid& grid() const { return grid_; }
  std::vector<SeriesBucket<Stats>> finish() &&;

 private:
  SeriesGrid grid_;
  std::vector<SummaryBuilder<Stats>> buckets_;
  std::optional<Stats> prev_;
  std::vector<std::uint64_t> rtts_;  // scratch for a block's RTT column
};

// The least and greatest timestamps of the records `read` selects; nullopt when none.
template <class Stats>
std::optional<std::array<std::int64_t, 2>> selected_span(const SnapshotRead<Stats>& read,
                                                         std::vector<Record<Stats>>& scratch);

// Adds piece `piece` of `read` (see piece_count) to `builder`: a whole block inside the range and
// inside one bucket by its aggregates, any other part record by record.
template <class Stats>
void series_piece(const SnapshotRead<Stats>& read, std::size_t piece, SeriesBuilder<Stats>& builder,
                  std::vector<Record<Stats>>& scratch);

// The whole read's series at once: its grid and buckets; nullopt when it has no grid.
template <class Stats>
std::optional<std::pair<SeriesGrid, std::vector<SeriesBucket<Stats>>>> series_all(
    const SnapshotRead<Stats>& read, std::uint32_t points) {
  std::vector<Record<Stats>> scratch;
  const auto grid =
      series_grid(read.range.value_or(TimeRange{}), selected_span(read, scratch), points);
  if (!grid) return std::nullopt;
  SeriesBuilder<Stats> builder(*grid);
  for (std::size_t i = 0; i < piece_count(read); ++i) series_piece(read, i, builder, scratch);
  return std::pair{*grid, std::move(builder).finish()};
}

extern template class SeriesBuilder<models::ClientStats>;
extern template class SeriesBuilder<models::ServerStats>;
extern template std::optional<std::array<std::int64_t, 2>> selected_span(
    const SnapshotRead<models::ClientStats>&, std::vector<Record<models::ClientStats>>&);
extern template std::optional<std::array<std::int64_t, 2>> selected_span(
    const SnapshotRead<models::ServerStats>&, std::vector<Record<models::ServerStats>>&);
extern template void series_piece(const SnapshotRead<models::ClientStats>&, std::size_t,
                                  SeriesBuilder<models::ClientStats>&,
                                  std::vector<Record<models::ClientStats>>&);
extern template void series_piece(const SnapshotRead<models::ServerStats>&, std::size_t,
                                  SeriesBuilder<models::ServerStats>&,
                                  std::vector<Record<models::ServerStats>>&);

}  // namespace larkspur::storage
