// The on-disk format of persisted rings (docs/persistence.md): block files holding a ring's sealed
// blocks as they are (each entry checksummed), and journal segments of fixed-size binary records
// (each record checksummed) for the records not yet sealed; every file opens with a checksummed
// header that names its tag, stats type, record layout and format version. Version-1 segments
// (records only) are still read, to be converted. The record layout is derived from the schema
// tables in models/stats.hpp. Pure functions on byte buffers; safe for concurrent use.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "models/stats.hpp"
#include "util/result.hpp"

namespace larkspur::persistence {

static_assert(std::endian::native == std::endian::little, "the format is little-endian");

inline constexpr std::uint32_t kFormatVersion = 2;
// Segments of records only, every record in them (read at start-up, then converted).
inline constexpr std::uint32_t kFormatVersion1 = 1;
inline constexpr std::string_view kMagic{"LKSPSEG\n", 8};
inline constexpr std::string_view kBlockMagic{"LKSPBLK\n", 8};
// Fixed header bytes before the tag name; the header checksum follows the name.
inline constexpr std::size_t kHeaderFixedSize = 36;
// The longest tag name a header may carry (tags are at most 64 bytes; room for growth).
inline constexpr std::size_t kMaxHeaderTag = 1024;

enum class StoreKind : std::uint8_t { Client = 0, Server = 1 };

std::string_view store_kind_name(StoreKind k);  // "client" or "server"

// CRC-32 (zlib's polynomial) of `bytes`, continuing from `crc` (0 to start).
std::uint32_t checksum(std::string_view bytes, std::uint32_t crc = 0);

// One persisted record: the ring's sequence number, the wall-clock instant it was inserted (ns
// since the epoch; restores the tag's idle clock and last-seen time) and the record itself.
template <class Stats>
struct StoredRecord {
  std::uint64_t sequence = 0;
  std::int64_t seen_ns = 0;
  Stats data{};
  friend bool operator==(const StoredRecord&, const StoredRecord&) = default;
};

// What a record type looks like on disk: one 8-byte word each for the sequence, the insert time
// and every schema field, then the CRC-32 of those words.
template <class Stats>
struct Layout {
  static constexpr std::size_t kWords = 2 + models::StatsTraits<Stats>::kFields.size();
  static constexpr std::size_t kRecordSize = 8 * kWords + 4;
  static constexpr StoreKind kKind =
      models::StatsTraits<Stats>::kTypeName == "client" ? StoreKind::Client : StoreKind::Server;
  // CRC-32 of the type name and every field's name and kind: a schema change makes old files
  // foreign instead of misread.
  static std::uint32_t schema_checksum();
};

// Writes `r` as Layout<Stats>::kRecordSize bytes at `out`.
template <class Stats>
void encode_record(const StoredRecord<Stats>& r, char* out);

// Reads a record from Layout<Stats>::kRecordSize bytes; false when its checksum does not match.
template <class Stats>
bool decode_record(const char* in, StoredRecord<Stats>& out);

// The sequence number of an encoded record (its first word), without checking it.
inline std::uint64_t encoded_sequence(const char* in) {
  std::uint64_t s;
  std::memcpy(&s, in, sizeof s);
  return s;
}

// What a segment header says.
struct SegmentHeader {
  StoreKind kind = StoreKind::Client;
  std::uint32_t version = kFormatVersion;
  std::uint64_t first_sequence = 0;
  std::string tag;
  std::size_t size = 0;  // bytes of the header; records start here
};

// The header of a journal segment of `tag` whose first record has `first_sequence`.
template <class Stats>
std::string encode_header(std::string_view tag, std::uint64_t first_sequence);
// The same for a version-1 segment (as earlier builds wrote them).
template <class Stats>
std::string encode_v1_header(std::string_view tag, std::uint64_t first_sequence);
// The header of a block file of `tag` whose first block starts at `first_sequence`.
template <class Stats>
std::string encode_block_header(std::string_view tag, std::uint64_t first_sequence);

// Reads the header at the start of `bytes` (a file's first bytes; more is fine) of a journal
// segment of format `version` (kFormatVersion, or kFormatVersion1 for an old segment). Errors:
// "not a segment file", "format version N, expected M", "header checksum mismatch", "stats type
// ..., expected ...", "record layout differs from this build's".
template <class Stats>
util::Result<SegmentHeader> decode_header(std::string_view bytes,
                                          std::uint32_t version = kFormatVersion);
// The same for a block file ("not a block file" when the magic differs).
template <class Stats>
util::Result<SegmentHeader> decode_block_header(std::string_view bytes);

// One sealed block as a block file holds it: its encoding (opaque here), how many records it
// holds, its first and last sequence numbers and the wall-clock insert time of its last record.
// An entry on disk: size of the bytes (u32), records (u32), first (u64), last (u64), seen_ns
// (i64), the bytes, then the CRC-32 of everything before it in the entry.
inline constexpr std::size_t kBlockEntryHead = 32;
// Larger sizes are damage: no block encodes to this much.
inline constexpr std::size_t kMaxBlockBytes = std::size_t{64} << 20;
struct BlockEntryHead {
  std::uint32_t size = 0;
  std::uint32_t records = 0;
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::int64_t seen_ns = 0;
};
// Appends the entry of `bytes` with `head` (head.size is set from bytes) to `out`.
void encode_block_entry(BlockEntryHead head, std::string_view bytes, std::string& out);
// Reads an entry head from kBlockEntryHead bytes; false when it cannot be one (size 0 or above
// kMaxBlockBytes, no records, last below first, more records than numbers).
bool decode_block_entry_head(const char* in, BlockEntryHead& out);
// True when the entry of `head` whose bytes follow `in` (kBlockEntryHead + size + 4 bytes from
// `in`) has an intact checksum.
bool block_entry_intact(const char* in, const BlockEntryHead& head);
inline std::size_t block_entry_size(const BlockEntryHead& head) {
  return kBlockEntryHead + head.size + 4;
}

// A tag's directory name: the tag's bytes in lower-case hex (safe for any tag; at most 128
// characters since tags are at most 64 bytes). The tag itself is kept in every segment header.
std::string tag_dir_name(std::string_view tag);

// File names: the first sequence number as 16 lower-case hex digits, then the extension: ".jnl"
// for a journal segment, ".blk" for a block file, ".seg" for a version-1 segment.
inline constexpr std::string_view kJournalExt = ".jnl";
inline constexpr std::string_view kBlockExt = ".blk";
inline constexpr std::string_view kV1SegmentExt = ".seg";
std::string file_name(std::uint64_t first_sequence, std::string_view ext);
std::string journal_file_name(std::uint64_t first_sequence);
std::string block_file_name(std::uint64_t first_sequence);
std::string segment_file_name(std::uint64_t first_sequence);  // version 1
// The first sequence number in a file name with extension `ext`; false when it is not one.
bool parse_file_name(std::string_view name, std::string_view ext, std::uint64_t& first_sequence);
inline bool parse_segment_file_name(std::string_view name, std::uint64_t& first_sequence) {
  return parse_file_name(name, kV1SegmentExt, first_sequence);
}

// A tag's sequence mark, file "mark" in its directory: no number at or above it has been handed
// out. 8-byte magic "LKSPMRK\n", the mark (8 bytes), CRC-32 of the 16 bytes before it (4 bytes).
inline constexpr std::string_view kMarkFileName = "mark";
inline constexpr std::size_t kMarkSize = 20;
std::string encode_mark(std::uint64_t mark);
// The mark in `bytes`, or nullopt when they are not an intact mark file.
std::optional<std::uint64_t> decode_mark(std::string_view bytes);

extern template void encode_record(const StoredRecord<models::ClientStats>&, char*);
extern template void encode_record(const StoredRecord<models::ServerStats>&, char*);
extern template bool decode_record(const char*, StoredRecord<models::ClientStats>&);
extern template bool decode_record(const char*, StoredRecord<models::ServerStats>&);
extern template std::string encode_header<models::ClientStats>(std::string_view, std::uint64_t);
extern template std::string encode_header<models::ServerStats>(std::string_view, std::uint64_t);
extern template std::string encode_v1_header<models::ClientStats>(std::string_view, std::uint64_t);
extern template std::string encode_v1_header<models::ServerStats>(std::string_view, std::uint64_t);
extern template std::string encode_block_header<models::ClientStats>(std::string_view,
                                                                     std::uint64_t);
extern template std::string encode_block_header<models::ServerStats>(std::string_view,
                                                                     std::uint64_t);
extern template util::Result<SegmentHeader> decode_header<models::ClientStats>(std::string_view,
                                                                               std::uint32_t);
extern template util::Result<SegmentHeader> decode_header<models::ServerStats>(std::string_view,
                                                                               std::uint32_t);
extern template util::Result<SegmentHeader> decode_block_header<models::ClientStats>(
    std::string_view);
extern template util::Result<SegmentHeader> decode_block_header<models::ServerStats>(
    std::string_view);

}  // namespace larkspur::persistence
