// Snapshots: what a tag's actor hands a reader instead of doing the read itself. A snapshot names
// the sealed blocks (shared, immutable) that hold the records asked for and copies the few newest
// records not yet sealed; taking one costs the actor time in proportion to the blocks, never to
// the records. The reader then decodes, selects and summarises on its own task, a piece (one
// block) at a time, while the actor goes on taking inserts.
// Plain values; a snapshot may be read on any thread while its ring goes on changing.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "storage/block.hpp"
#include "storage/record.hpp"
#include "storage/window.hpp"

namespace larkspur::storage {

// Records [begin, end) of one sealed block.
template <class Stats>
struct BlockPart {
  BlockRef<Stats> block;
  std::uint32_t begin = 0;
  std::uint32_t end = 0;
};

// Consecutive held records of a ring in ascending sequence order: parts of sealed blocks, then
// copies of records of the open block.
template <class Stats>
struct Snapshot {
  std::vector<BlockPart<Stats>> blocks;
  std::vector<Record<Stats>> open;
};

// The records a snapshot holds.
template <class Stats>
std::uint64_t record_count(const Snapshot<Stats>& s) {
  std::uint64_t n = s.open.size();
  for (const BlockPart<Stats>& p : s.blocks) n += p.end - p.begin;
  return n;
}

// A read to be finished by the reader: the records of `snapshot` whose timestamps lie in `range`
// (all of them without one), at most `limit`, the lowest sequences first.
template <class Stats>
struct SnapshotRead {
  Snapshot<Stats> snapshot;
  std::optional<TimeRange> range;
  std::uint64_t limit = UINT64_MAX;
};

// Whether the read selects a record by its timestamp (ignoring its limit).
template <class Stats>
bool in_range(const SnapshotRead<Stats>& read, const Record<Stats>& r) {
  return !read.range || read.range->contains(r.data.timestamp);
}

// True when every timestamp of `block` lies in the read's range.
template <class Stats>
bool wholly_inside(const SnapshotRead<Stats>& read, const SealedBlock<Stats>& block) {
  return !read.range || (read.range->contains(block.min_timestamp()) &&
                         read.range->contains(block.max_timestamp()));
}

// True when no timestamp of `block` can lie in the read's range.
template <class Stats>
bool wholly_outside(const SnapshotRead<Stats>& read, const SealedBlock<Stats>& block) {
  return read.range && (block.max_timestamp() < read.range->from ||
                        (read.range->to && block.min_timestamp() >= *read.range->to));
}

// True when `part` is its whole block and every timestamp of it lies in the read's range.
template <class Stats>
bool whole_part_inside(const SnapshotRead<Stats>& read, const BlockPart<Stats>& part) {
  return part.begin == 0 && part.end == part.block->count() && wholly_inside(read, *part.block);
}

// The pieces a read is done in: one per block part, then the open records.
template <class Stats>
std::size_t piece_count(const SnapshotRead<Stats>& read) {
  return read.snapshot.blocks.size() + 1;
}

// Appends up to `room` of piece `piece`'s records that the read selects to `out`.
template <class Stats>
void read_piece(const SnapshotRead<Stats>& read, std::size_t piece, std::uint64_t room,
                std::vector<Record<Stats>>& out);

// How many records the read selects (read.limit at most), decoding only the blocks that straddle
// an edge of its range or hold a timestamp out of order.
template <class Stats>
std::uint64_t count_selected(const SnapshotRead<Stats>& read);

// Adds piece `piece`'s selected records to `builder`: a whole block inside the range by its
// aggregates (decoding its RTT column only), any other part record by record. `scratch` holds
// decoded records between calls.
template <class Stats>
void summarize_piece(const SnapshotRead<Stats>& read, std::size_t piece,
                     SummaryBuilder<Stats>& builder, std::vector<Record<Stats>>& scratch);

// The whole read at once: its records, or their summary.
template <class Stats>
std::vector<Record<Stats>> read_all(const SnapshotRead<Stats>& read) {
  std::vector<Record<Stats>> out;
  out.reserve(std::min(read.limit, record_count(read.snapshot)));
  for (std::size_t i = 0; i < piece_count(read) && out.size() < read.limit; ++i) {
    read_piece(read, i, read.limit - out.size(), out);
  }
  return out;
}
template <class Stats>
WindowSummary<Stats> summarize_all(const SnapshotRead<Stats>& read) {
  SummaryBuilder<Stats> builder;
  builder.reserve(record_count(read.snapshot));
  std::vector<Record<Stats>> scratch;
  for (std::size_t i = 0; i < piece_count(read); ++i) summarize_piece(read, i, builder, scratch);
  return std::move(builder).finish();
}

// The records of a read, handed out a piece at a time: decoded already (a small read), or decoded
// from the snapshot one block at a time as they are taken, so that a large answer holds its
// snapshot and one piece, never all its records at once. Copies share the snapshot's blocks.
template <class Stats>
class RecordStream {
 public:
  RecordStream() = default;
  explicit RecordStream(std::vector<Record<Stats>> records)
      : decoded_(std::move(records)), count_(decoded_.size()) {}
  // `count`: count_selected(read).
  RecordStream(SnapshotRead<Stats> read, std::uint64_t count)
      : read_(std::move(read)), count_(count) {}

  // The records it hands out in all.
  std::uint64_t size() const { return count_; }
  // Replaces `out` with the next records; false (and `out` empty) once every record was given.
  bool next(std::vector<Record<Stats>>& out);
  // Every record not yet given.
  std::vector<Record<Stats>> take_all();

 private:
  std::vector<Record<Stats>> decoded_;
  std::optional<SnapshotRead<Stats>> read_;
  std::uint64_t count_ = 0;
  std::uint64_t given_ = 0;
  std::size_t piece_ = 0;
};

extern template class RecordStream<models::ClientStats>;
extern template class RecordStream<models::ServerStats>;
extern template void read_piece(const SnapshotRead<models::ClientStats>&, std::size_t,
                                std::uint64_t, std::vector<Record<models::ClientStats>>&);
extern template void read_piece(const SnapshotRead<models::ServerStats>&, std::size_t,
                                std::uint64_t, std::vector<Record<models::ServerStats>>&);
extern template std::uint64_t count_selected(const SnapshotRead<models::ClientStats>&);
extern template std::uint64_t count_selected(const SnapshotRead<models::ServerStats>&);
extern template void summarize_piece(const SnapshotRead<models::ClientStats>&, std::size_t,
                                     SummaryBuilder<models::ClientStats>&,
                                     std::vector<Record<models::ClientStats>>&);
extern template void summarize_piece(const SnapshotRead<models::ServerStats>&, std::size_t,
                                     SummaryBuilder<models::ServerStats>&,
                                     std::vector<Record<models::ServerStats>>&);

}  // namespace larkspur::storage
