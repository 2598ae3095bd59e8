/*
 * Reads a snapshot piece by piece: the sealed block parts in order, then the open records as the
 * last piece. Each function skips blocks wholly outside the read's range, and only blocks that
 * straddle it are decoded and filtered. read_piece copies selected records up to a cap,
 * count_selected counts them up to read.limit, and RecordStream pages through them with repeated
 * read_piece calls. summarize_piece feeds them to a SummaryBuilder, using a block's stored summary
 * when the part lies inside the range.
 */
#include "storage/snapshot.hpp"

#include <algorithm>
#include <cstdint>

namespace larkspur::storage {

template <class Stats>
void read_piece(const SnapshotRead<Stats>& read, std::size_t piece, std::uint64_t room,
                std::vector<Record<Stats>>& out) {
  // The cap is `room` records beyond what out already holds, clamped so the sum cannot overflow
  // size_t.
  const std::size_t full = out.size() + std::min<std::uint64_t>(room, SIZE_MAX - out.size());
  const auto take = [&](const Record<Stats>& r) {
    if (out.size() < full && in_range(read, r)) out.push_back(r);
  };
  if (room == 0) return;
  if (piece == read.snapshot.blocks.size()) {
    for (const Record<Stats>& r : read.snapshot.open) take(r);
    return;
  }
  const BlockPart<Stats>& part = read.snapshot.blocks[piece];
  if (wholly_outside(read, *part.block)) return;
  // Every record of a block inside the range is selected, so the part's first `room` records are
  // decoded straight into out. For example, part [100, 612) with room 50 decodes [100, 150).
  if (wholly_inside(read, *part.block)) {
    const std::size_t end = part.end - part.begin > room ? part.begin + room : part.end;
    part.block->decode(part.begin, end, out);
    return;
  }
  // A straddling block is decoded over its whole part into a local vector, then filtered; take
  // stops at the cap.
  std::vector<Record<Stats>> decoded;
  part.block->decode(part.begin, part.end, decoded);
  for (const Record<Stats>& r : decoded) take(r);
}

template <class Stats>
std::uint64_t count_selected(const SnapshotRead<Stats>& read) {
  std::uint64_t n = 0;
  std::vector<Record<Stats>> decoded;
  for (const BlockPart<Stats>& part : read.snapshot.blocks) {
    // Once the limit is reached, the remaining blocks are neither decoded nor counted; the result
    // is capped at the limit anyway.
    if (n >= read.limit) break;
    if (wholly_outside(read, *part.block)) continue;
    if (wholly_inside(read, *part.block)) {
      n += part.end - part.begin;
      continue;
    }
    decoded.clear();
    part.block->decode(part.begin, part.end, decoded);
    for (const Record<Stats>& r : decoded) n += in_range(read, r) ? 1 : 0;
  }
  for (const Record<Stats>& r : read.snapshot.open) n += in_range(read, r) ? 1 : 0;
  return std::min(n, read.limit);
}

template <class Stats>
bool RecordStream<Stats>::next(std::vector<Record<Stats>>& out) {
  out.clear();
  // Records already held in decoded_ are handed over by swap, and only as the first batch. The
  // swap leaves decoded_ empty.
  if (given_ == 0 && !decoded_.empty()) {
    out.swap(decoded_);
  } else if (read_) {
    // A piece outside the range adds nothing, so pieces are read until one adds records, the count
    // is reached or none remain. An empty result means the stream is done.
    while (out.empty() && given_ < count_ && piece_ < piece_count(*read_)) {
      read_piece(*read_, piece_++, count_ - given_, out);
    }
  }
  given_ += out.size();
  return !out.empty();
}

template <class Stats>
std::vector<Record<Stats>> RecordStream<Stats>::take_all() {
  std::vector<Record<Stats>> all;
  // Reserves only what is still to be given.
  all.reserve(count_ - given_);
  std::vector<Record<Stats>> piece;
  while (next(piece)) all.insert(all.end(), piece.begin(), piece.end());
  return all;
}

template class RecordStream<models::ClientStats>;
template class RecordStream<models::ServerStats>;

template <class Stats>
void summarize_piece(const SnapshotRead<Stats>& read, std::size_t piece,
                     SummaryBuilder<Stats>& builder, std::vector<Record<Stats>>& scratch) {
  const auto add = [&](const Record<Stats>& r) {
    if (in_range(read, r)) builder.add(r.sequence, r.data);
  };
  if (piece == read.snapshot.blocks.size()) {
    for (const Record<Stats>& r : read.snapshot.open) add(r);
    return;
  }
  const BlockPart<Stats>& part = read.snapshot.blocks[piece];
  const SealedBlock<Stats>& block = *part.block;
  if (wholly_outside(read, block)) return;
  // A part wholly inside contributes by the block's stored summary, first and last records, and
  // RTT column, without decoding.
  if (whole_part_inside(read, part)) {
    builder.add_run(block.summary(), block.first().data, block.last().data);
    if constexpr (HasRtt<Stats>) {
      std::vector<std::uint64_t> rtts;
      block.rtt_avgs(rtts);
      builder.add_rtt_values(rtts);
    }
    return;
  }
  scratch.clear();
  block.decode(part.begin, part.end, scratch);
  for (const Record<Stats>& r : scratch) add(r);
}

template void read_piece(const SnapshotRead<models::ClientStats>&, std::size_t, std::uint64_t,
                         std::vector<Record<models::ClientStats>>&);
template void read_piece(const SnapshotRead<models::ServerStats>&, std::size_t, std::uint64_t,
                         std::vector<Record<models::ServerStats>>&);
template std::uint64_t count_selected(const SnapshotRead<models::ClientStats>&);
template std::uint64_t count_selected(const SnapshotRead<models::ServerStats>&);
template void summarize_piece(const SnapshotRead<models::ClientStats>&, std::size_t,
                              SummaryBuilder<models::ClientStats>&,
                              std::vector<Record<models::ClientStats>>&);
template void summarize_piece(const SnapshotRead<models::ServerStats>&, std::size_t,
                              SummaryBuilder<models::ServerStats>&,
                              std::vector<Record<models::ServerStats>>&);

}  // namespace larkspur::storage
