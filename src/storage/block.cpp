#include "storage/block.hpp"

#include <cstdlib>
#include <utility>

#include "util/column_codec.hpp"

namespace larkspur::storage {

namespace {

namespace codec = util::column_codec;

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

// Sets a field from its column value; false when the value is not one the field can hold.
template <class Stats>
bool set_field(Stats& r, const models::Field<Stats>& f, std::uint64_t v) {
  switch (f.kind) {
    case models::FieldKind::Timestamp:
      r.*(f.timestamp) = static_cast<std::int64_t>(v);
      return true;
    case models::FieldKind::Event:
      if (v > static_cast<std::uint64_t>(models::EventKind::Final)) return false;
      r.*(f.event) = static_cast<models::EventKind>(v);
      return true;
    default:
      r.*(f.number) = v;
      return true;
  }
}

// Rebuilds the records at rows [begin, end) of decoded columns.
template <class Stats>
bool rows_to_records(const std::vector<std::uint64_t>& columns, std::size_t rows, std::size_t begin,
                     std::size_t end, std::vector<Record<Stats>>& out) {
  constexpr auto& fields = models::StatsTraits<Stats>::kFields;
  for (std::size_t i = begin; i < end; ++i) {
    Record<Stats> r{columns[i], {}};
    for (std::size_t f = 0; f < fields.size(); ++f) {
      if (!set_field(r.data, fields[f], columns[(f + 1) * rows + i])) return false;
    }
    out.push_back(r);
  }
  return true;
}

template <class Stats>
std::span<const std::uint8_t> as_bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

template <class Stats>
SealedBlock<Stats>::SealedBlock(std::span<const Record<Stats>> records)
    : first_(records.front()), last_(records.back()) {
  constexpr auto& fields = models::StatsTraits<Stats>::kFields;
  const std::size_t rows = records.size();
  std::vector<std::uint64_t> columns(kBlockColumns<Stats> * rows);
  SummaryBuilder<Stats> summary;
  summary.keep_rtt_values(false);
  for (std::size_t i = 0; i < rows; ++i) {
    const Record<Stats>& r = records[i];
    columns[i] = r.sequence;
    for (std::size_t f = 0; f < fields.size(); ++f) {
      columns[(f + 1) * rows + i] = field_value(r.data, fields[f]);
    }
    summary.add(r.sequence, r.data);
  }
  summary_ = summary.partial();
  bytes_ = codec::encode(columns, kBlockColumns<Stats>, rows);
  bytes_.shrink_to_fit();
}

template <class Stats>
std::optional<SealedBlock<Stats>> SealedBlock<Stats>::from_bytes(std::string bytes) {
  std::vector<std::uint64_t> columns;
  if (!codec::decode(as_bytes<Stats>(bytes), kBlockColumns<Stats>, columns)) return std::nullopt;
  const std::size_t rows = columns.size() / kBlockColumns<Stats>;
  if (rows == 0) return std::nullopt;
  std::vector<Record<Stats>> records;
  if (!rows_to_records(columns, rows, 0, rows, records)) return std::nullopt;
  for (std::size_t i = 1; i < rows; ++i) {
    if (records[i].sequence <= records[i - 1].sequence) return std::nullopt;
  }
  SealedBlock block(records);
  block.bytes_ = std::move(bytes);
  block.bytes_.shrink_to_fit();
  return block;
}

template <class Stats>
void SealedBlock<Stats>::decode(std::size_t begin, std::size_t end,
                                std::vector<Record<Stats>>& out) const {
  if (begin >= end) return;
  std::vector<std::uint64_t> columns;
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
      if (fields[f].name == "rtt_avg_ns") column = f + 1;
    }
    if (!codec::decode_column(as_bytes<Stats>(bytes_), kBlockColumns<Stats>, column, out)) {
      std::abort();
    }
  } else {
    out.clear();
  }
}

template class SealedBlock<models::ClientStats>;
template class SealedBlock<models::ServerStats>;

}  // namespace larkspur::storage
