/*
 * Turns the records a snapshot read selects into a time series. selected_span finds their least
 * and greatest timestamps, series_grid cuts the requested range (its open ends taken from that
 * span) into equal buckets, and series_piece feeds each piece of the read into a SeriesBuilder,
 * which keeps one SummaryBuilder per bucket. The builder carries the previous record from call to
 * call, so pieces must arrive in ascending order: block parts first, the open records last, as
 * series_all does. finish then turns each bucket into its summary and RTT figures.
 */
#include "storage/series.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace larkspur::storage {

std::optional<SeriesGrid> series_grid(const TimeRange& range,
                                      std::optional<std::array<std::int64_t, 2>> span,
                                      std::uint32_t points) {
  // INT64_MIN in range.from marks an open start; an absent range.to marks an open end.
  constexpr std::int64_t kOpen = std::numeric_limits<std::int64_t>::min();
  // Zero points would divide by zero in the width below.
  if (points == 0) return std::nullopt;
  if ((range.from == kOpen || !range.to) && !span) return std::nullopt;
  const std::int64_t from = range.from != kOpen ? range.from : (*span)[0];
  using Wide = SeriesGrid::Wide;
  // An end taken from the span is exclusive, one past the greatest timestamp. It is computed in
  // 128 bits, so a greatest timestamp of INT64_MAX cannot overflow.
  const Wide to = range.to ? static_cast<Wide>(*range.to) : static_cast<Wide>((*span)[1]) + 1;
  if (to <= from) return std::nullopt;
  // Ceiling division, so the buckets reach `to`: from 0, to 10 and 3 points give width 4 and
  // buckets [0,4), [4,8), [8,12).
  const Wide width = (to - from + points - 1) / points;
  // A range spanning most of the 64-bit line with few points can need a width above INT64_MAX,
  // which the grid's width cannot hold.
  if (width > std::numeric_limits<std::int64_t>::max()) return std::nullopt;
  return SeriesGrid{from, static_cast<std::int64_t>(width), points};
}

template <class Stats>
SeriesBuilder<Stats>::SeriesBuilder(SeriesGrid grid) : grid_(grid), buckets_(grid.points) {}

template <class Stats>
void SeriesBuilder<Stats>::add(std::uint64_t sequence, const Stats& record) {
  // bucket_of requires the timestamp to lie inside the grid.
  const std::uint32_t b = grid_.bucket_of(record.timestamp);
  // The previous record may sit in another bucket or piece. Passing it lets the pair it forms with
  // this record count in this record's bucket.
  buckets_[b].add_after(sequence, record, prev_ ? &*prev_ : nullptr);
  prev_ = record;
}

template <class Stats>
void SeriesBuilder<Stats>::add_block(const SealedBlock<Stats>& block) {
  const std::uint32_t b = grid_.bucket_of(block.min_timestamp());
  // The block's first record pairs with prev_, the record before the block, and the block summary
  // stands for the pairs inside it.
  buckets_[b].add_run_after(block.summary(), block.first().data, block.last().data,
                            prev_ ? &*prev_ : nullptr);
  if constexpr (HasRtt<Stats>) {
    // Reused scratch, emptied before each block's RTT column is read into it.
    rtts_.clear();
    block.rtt_avgs(rtts_);
    buckets_[b].add_rtt_values(rtts_);
  }
  // The next record added pairs with the block's last record.
  prev_ = block.last().data;
}

template <class Stats>
std::vector<SeriesBucket<Stats>> SeriesBuilder<Stats>::finish() && {
  std::vector<SeriesBucket<Stats>> out(buckets_.size());
  for (std::size_t i = 0; i < buckets_.size(); ++i) {
    SummaryBuilder<Stats>& b = buckets_[i];
    // Each bucket yields its partial summary. RTT figures are computed only for buckets with
    // records, so empty buckets keep zeros.
    out[i].run = b.partial();
    if constexpr (HasRtt<Stats>) {
      if (out[i].run.window.records > 0) {
        out[i].rtt_avg = rtt_mean(out[i].run);
        nearest_ranks(b.rtt_values(), kSeriesPercentiles, out[i].rtt_percentiles);
      }
    }
    b = SummaryBuilder<Stats>();  // its RTT values are no longer needed
  }
  return out;
}

template <class Stats>
std::optional<std::array<std::int64_t, 2>> selected_span(const SnapshotRead<Stats>& read,
                                                         std::vector<Record<Stats>>& scratch) {
  std::optional<std::array<std::int64_t, 2>> span;
  const auto take = [&](std::int64_t least, std::int64_t greatest) {
    if (!span) {
      // The first selected timestamp starts the span; later ones only widen it.
      span = std::array<std::int64_t, 2>{least, greatest};
    } else {
      (*span)[0] = std::min((*span)[0], least);
      (*span)[1] = std::max((*span)[1], greatest);
    }
  };
  const auto take_record = [&](const Record<Stats>& r) {
    if (in_range(read, r)) take(r.data.timestamp, r.data.timestamp);
  };
  // Parts wholly inside are spanned by the block's stored min and max timestamps, without
  // decoding. Other blocks are decoded over the part and filtered record by record, as the open
  // records are.
  for (const BlockPart<Stats>& part : read.snapshot.blocks) {
    if (wholly_outside(read, *part.block)) continue;
    if (whole_part_inside(read, part)) {
      take(part.block->min_timestamp(), part.block->max_timestamp());
      continue;
    }
    scratch.clear();
    part.block->decode(part.begin, part.end, scratch);
    for (const Record<Stats>& r : scratch) take_record(r);
  }
  for (const Record<Stats>& r : read.snapshot.open) take_record(r);
  return span;
}

template <class Stats>
void series_piece(const SnapshotRead<Stats>& read, std::size_t piece, SeriesBuilder<Stats>& builder,
                  std::vector<Record<Stats>>& scratch) {
  const auto add = [&](const Record<Stats>& r) {
    if (in_range(read, r)) builder.add(r.sequence, r.data);
  };
  // The piece after the last block holds the open block's records.
  if (piece == read.snapshot.blocks.size()) {
    for (const Record<Stats>& r : read.snapshot.open) add(r);
    return;
  }
  const BlockPart<Stats>& part = read.snapshot.blocks[piece];
  const SealedBlock<Stats>& block = *part.block;
  if (wholly_outside(read, block)) return;
  const SeriesGrid& grid = builder.grid();
  // Aggregates are used only when the whole block falls in one bucket, which is add_block's
  // precondition. A block straddling a bucket edge is decoded instead.
  if (whole_part_inside(read, part) &&
      grid.bucket_of(block.min_timestamp()) == grid.bucket_of(block.max_timestamp())) {
    builder.add_block(block);
    return;
  }
  scratch.clear();
  block.decode(part.begin, part.end, scratch);
  for (const Record<Stats>& r : scratch) add(r);
}

template class SeriesBuilder<models::ClientStats>;
template class SeriesBuilder<models::ServerStats>;
template std::optional<std::array<std::int64_t, 2>> selected_span(
    const SnapshotRead<models::ClientStats>&, std::vector<Record<models::ClientStats>>&);
template std::optional<std::array<std::int64_t, 2>> selected_span(
    const SnapshotRead<models::ServerStats>&, std::vector<Record<models::ServerStats>>&);
template void series_piece(const SnapshotRead<models::ClientStats>&, std::size_t,
                           SeriesBuilder<models::ClientStats>&,
                           std::vector<Record<models::ClientStats>>&);
template void series_piece(const SnapshotRead<models::ServerStats>&, std::size_t,
                           SeriesBuilder<models::ServerStats>&,
                           std::vector<Record<models::ServerStats>>&);

}  // namespace larkspur::storage
