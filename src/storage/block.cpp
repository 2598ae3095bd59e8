/*
 * Seals a tag's records into a column-encoded block. The constructor lays the records out
 * column-major as 64-bit words, encodes them and computes the aggregates. from_bytes decodes
 * stored bytes, checks them and rebuilds the same aggregates while keeping the bytes as given.
 * decode and rtt_avgs decode the stored bytes again on each call.
 */
#include "storage/block.hpp"

#include <cstdlib>
#include <utility>

#include "util/column_codec.hpp"

namespace larkspur::storage {

namespace {

namespace codec = util::column_codec;

// Widens a field to a column word: timestamps and events are cast, and other fields are stored as
// read. rows_to_records casts them back.
template <class Stats>
std::uint64_t field_value(const Stats& r, const models::Field<Stats>& f) {
  switch (f.kind) {
    case models::FieldKind::Timestamp:
      return static_cast<std::uint64_t>(r.*(f.timestamp));
    case models::FieldKind::Event:
      return static_cast<std::uint64_t>(r.*(f.event));
    default:
      return r.*(f.number);
  }
}

// Rebuilds the records at rows [begin, end) of decoded columns, a column at a time.
template <class Stats>
bool rows_to_records(const std::vector<std::uint64_t>& columns, std::size_t rows, std::size_t begin,
                     std::size_t end, std::vector<Record<Stats>>& out) {
  constexpr auto& fields = models::StatsTraits<Stats>::kFields;
  const std::size_t at = out.size();
  // Grows out once and writes in place, so records already in out are kept and the new ones follow
  // them.
  out.resize(at + (end - begin));
  Record<Stats>* r = out.data() + at;
  const std::uint64_t* sequence = columns.data() + begin;
  for (std::size_t i = 0; i < end - begin; ++i) r[i].sequence = sequence[i];
  for (std::size_t f = 0; f < fields.size(); ++f) {
    // Column 0 holds the sequences, so field f starts at (f + 1) * rows. With 512 rows, field 2
    // starts at word 1536, and row begin sits begin words further in.
    const std::uint64_t* v = columns.data() + (f + 1) * rows + begin;
    const models::Field<Stats>& field = fields[f];
    switch (field.kind) {
      case models::FieldKind::Timestamp:
        for (std::size_t i = 0; i < end - begin; ++i) {
          r[i].data.*(field.timestamp) = static_cast<std::int64_t>(v[i]);
        }
        break;
      case models::FieldKind::Event:
        for (std::size_t i = 0; i < end - begin; ++i) {
          // A value above EventKind::Final is refused rather than cast to an enumerator that does
          // not exist. This is the only check here that can fail.
          if (v[i] > static_cast<std::uint64_t>(models::EventKind::Final)) return false;
          r[i].data.*(field.event) = static_cast<models::EventKind>(v[i]);
        }
        break;
      default:
        for (std::size_t i = 0; i < end - begin; ++i) r[i].data.*(field.number) = v[i];
    }
  }
  return true;
}

template <class Stats>
std::span<const std::uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

template <class Stats>
void SealedBlock<Stats>::aggregate(std::span<const Record<Stats>> records) {
  // records must be nonempty, since front() and back() are read unchecked.
  first_ = records.front();
  last_ = records.back();
  SummaryBuilder<Stats> summary;
  // Per-record RTT values are not held beside the encoding; rtt_avgs decodes that column from the
  // bytes instead.
  summary.keep_rtt_values(false);
  for (const Record<Stats>& r : records) summary.add(r.sequence, r.data);
  summary_ = summary.partial();
}

template <class Stats>
SealedBlock<Stats>::SealedBlock(std::span<const Record<Stats>> records) {
  constexpr auto& fields = models::StatsTraits<Stats>::kFields;
  const std::size_t rows = records.size();
  // Record i's sequence is word i and its field f is word (f + 1) * rows + i, the layout
  // rows_to_records reads back.
  std::vector<std::uint64_t> columns(kBlockColumns<Stats> * rows);
  for (std::size_t i = 0; i < rows; ++i) {
    const Record<Stats>& r = records[i];
    columns[i] = r.sequence;
    for (std::size_t f = 0; f < fields.size(); ++f) {
      columns[(f + 1) * rows + i] = field_value(r.data, fields[f]);
    }
  }
  aggregate(records);
  bytes_ = codec::encode(columns, kBlockColumns<Stats>, rows);
  // The encoded size is known only after encoding, so spare room is released; memory() counts
  // capacity.
  bytes_.shrink_to_fit();
}

template <class Stats>
std::optional<SealedBlock<Stats>> SealedBlock<Stats>::from_bytes(std::string bytes) {
  std::vector<std::uint64_t> columns;
  if (!codec::decode(as_bytes<Stats>(bytes), kBlockColumns<Stats>, columns)) return std::nullopt;
  // decode was asked for kBlockColumns columns, so words divided by columns gives the rows. Zero
  // rows is refused because aggregate reads front() and back().
  const std::size_t rows = columns.size() / kBlockColumns<Stats>;
  if (rows == 0) return std::nullopt;
  std::vector<Record<Stats>> records;
  if (!rows_to_records(columns, rows, 0, rows, records)) return std::nullopt;
  // Sequences must strictly ascend, as the constructor requires; a duplicate or a backward step
  // rejects the bytes.
  for (std::size_t i = 1; i < rows; ++i) {
    if (records[i].sequence <= records[i - 1].sequence) return std::nullopt;
  }
  SealedBlock block;
  block.aggregate(records);
  block.bytes_ = std::move(bytes);
  block.bytes_.shrink_to_fit();
  return block;
}

template <class Stats>
void SealedBlock<Stats>::decode(std::size_t begin, std::size_t end,
                                std::vector<Record<Stats>>& out) const {
  // An empty range appends nothing and skips decoding, which otherwise always covers the whole
  // block even for a few rows.
  if (begin >= end) return;
  // Kept per thread: decoding reuses the columns' room instead of clearing a new one each time.
  thread_local std::vector<std::uint64_t> columns;
  // A block made here or checked by from_bytes always decodes.
  if (!codec::decode(as_bytes<Stats>(bytes_), kBlockColumns<Stats>, columns) ||
      !rows_to_records(columns, count(), begin, end, out)) {
    std::abort();
  }
}

template <class Stats>
void SealedBlock<Stats>::rtt_avgs(std::vector<std::uint64_t>& out) const {
  if constexpr (HasRtt<Stats>) {
    constexpr auto& fields = models::StatsTraits<Stats>::kFields;
    std::size_t column = 0;
    for (std::size_t f = 0; f < fields.size(); ++f) {
      // Field f is column f + 1, after the sequence column.
      if (fields[f].name == "rtt_avg_ns") column = f + 1;
    }
    if (!codec::decode_column(as_bytes<Stats>(bytes_), kBlockColumns<Stats>, column, out)) {
      std::abort();
    }
  } else {
    // Stats types without RTT give an empty list without decoding anything.
    out.clear();
  }
}

// Both stats types are compiled here; the header declares them extern so that other units do not
// instantiate them.
template class SealedBlock<models::ClientStats>;
template class SealedBlock<models::ServerStats>;

}  // namespace larkspur::storage
