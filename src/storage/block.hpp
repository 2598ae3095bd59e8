// SealedBlock: a run of consecutive held records of one tag, compressed column by column (the
// sequence and every field of the schema table; util/column_codec.hpp) and immutable once made,
// with the aggregates that let reads and summaries pass over it without decoding it: its first
// and last records, the least and greatest timestamp and the summary of its records' pairs.
// Shared between a tag's ring and the snapshots readers take of it, on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "models/stats.hpp"
#include "storage/record.hpp"
#include "storage/window.hpp"

namespace larkspur::storage {

// The records a ring seals into one block.
inline constexpr std::size_t kBlockRecords = 512;

template <class Stats>
class SealedBlock {
 public:
  // Seals `records`, in ascending sequence order. REQUIRES: 1 <= records.size() <= 65536.
  explicit SealedBlock(std::span<const Record<Stats>> records);

  // A block from its encoded bytes (as written to disk), checked: nullopt unless they decode to
  // between 1 and 65536 records with ascending sequences.
  static std::optional<SealedBlock> from_bytes(std::string bytes);

  std::size_t count() const { return static_cast<std::size_t>(summary_.window.records); }
  const Record<Stats>& first() const { return first_; }
  const Record<Stats>& last() const { return last_; }
  // The summary of all its records' pairs; rtt holds the least and greatest RTT only.
  const PartialSummary<Stats>& summary() const { return summary_; }
  std::int64_t min_timestamp() const { return summary_.window.first_timestamp; }
  std::int64_t max_timestamp() const { return summary_.window.last_timestamp; }
  // True when no sequence is skipped inside: the record at offset i is numbered first + i.
  bool consecutive() const { return last_.sequence - first_.sequence == count() - 1; }
  const std::string& bytes() const { return bytes_; }

  // Appends the records at offsets [begin, end). REQUIRES: begin <= end <= count().
  void decode(std::size_t begin, std::size_t end, std::vector<Record<Stats>>& out) const;
  // The rtt_avg_ns of every record, in order (ClientStats only).
  void rtt_avgs(std::vector<std::uint64_t>& out) const;

  // Resident bytes: the object and its encoding.
  std::size_t memory() const { return sizeof(*this) + bytes_.capacity(); }

 private:
  SealedBlock() = default;
  // Sets the first and last records and the summary from the block's records.
  void aggregate(std::span<const Record<Stats>> records);

  std::string bytes_;
  Record<Stats> first_{};
  Record<Stats> last_{};
  PartialSummary<Stats> summary_;
};

template <class Stats>
using BlockRef = std::shared_ptr<const SealedBlock<Stats>>;

// The columns of a record type's blocks: the sequence, then the schema table's fields.
template <class Stats>
inline constexpr std::size_t kBlockColumns = 1 + models::StatsTraits<Stats>::kFields.size();

extern template class SealedBlock<models::ClientStats>;
extern template class SealedBlock<models::ServerStats>;

}  // namespace larkspur::storage
