/*
 * Turns persisted records, file headers, block entries, file names and the mark file into bytes
 * and back. The record layout and the header's schema checksum come from the field tables of
 * models::StatsTraits, so each Stats type gets its own fixed record size. A header therefore
 * rejects files written under a different schema. Every unit on disk carries a CRC-32 from
 * checksum: a record over its words, a header over all bytes before its CRC, a block entry over
 * its head and bytes, and the mark over its magic and value. Numbers are stored in native byte
 * order, which format.hpp pins to little-endian.
 */
#include "persistence/format.hpp"

#include <zlib.h>

#include <charconv>

#include "util/hex.hpp"

namespace larkspur::persistence {

namespace {

void put_u32(std::string& out, std::uint32_t v) {
  // Appends the native bytes of `v`; the static_assert in format.hpp makes that little-endian.
  out.append(reinterpret_cast<const char*>(&v), 4);
}
void put_u64(std::string& out, std::uint64_t v) {
  out.append(reinterpret_cast<const char*>(&v), 8);
}

std::uint32_t get_u32(const char* p) {
  std::uint32_t v;
  // memcpy reads from any alignment, since fields sit at arbitrary offsets in a buffer.
  std::memcpy(&v, p, 4);
  return v;
}

std::uint64_t get_u64(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

}  // namespace

std::string_view store_kind_name(StoreKind k) {
  return k == StoreKind::Client ? "client" : "server";
}

std::uint32_t checksum(std::string_view bytes, std::uint32_t crc) {
  return static_cast<std::uint32_t>(
      ::crc32_z(crc, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
}

template <class Stats>
std::uint32_t Layout<Stats>::schema_checksum() {
  // Builds "<type>;<name>:<kind>;..." in field-table order; a type "client" with one field "x" of
  // kind 2 gives "client;x:2". Renaming, reordering or retyping a field changes the CRC.
  std::string text(models::StatsTraits<Stats>::kTypeName);
  for (const auto& f : models::StatsTraits<Stats>::kFields) {
    text += ';';
    text += f.name;
    text += ':';
    text += std::to_string(static_cast<int>(f.kind));
  }
  return checksum(text);
}

template <class Stats>
void encode_record(const StoredRecord<Stats>& r, char* out) {
  // kWords is 2 plus the field count: with 3 fields a record has 5 words (40 bytes), then the CRC
  // at offset 40, 44 bytes in all.
  std::uint64_t words[Layout<Stats>::kWords];
  std::size_t i = 0;
  words[i++] = r.sequence;
  words[i++] = static_cast<std::uint64_t>(r.seen_ns);
  for (const auto& f : models::StatsTraits<Stats>::kFields) {
    switch (f.kind) {
      case models::FieldKind::Timestamp:
        // Signed timestamps and enum values are stored as their bit patterns in one 64-bit word.
        words[i++] = static_cast<std::uint64_t>(r.data.*(f.timestamp));
        break;
      case models::FieldKind::Event:
        words[i++] = static_cast<std::uint64_t>(r.data.*(f.event));
        break;
      default:
        words[i++] = r.data.*(f.number);
        break;
    }
  }
  std::memcpy(out, words, sizeof words);
  const std::uint32_t crc = checksum({out, sizeof words});
  std::memcpy(out + sizeof words, &crc, 4);
}

template <class Stats>
bool decode_record(const char* in, StoredRecord<Stats>& out) {
  constexpr std::size_t body = 8 * Layout<Stats>::kWords;
  // The checksum is verified on the raw bytes before any field is decoded, so a mismatch leaves
  // `out` untouched.
  if (checksum({in, body}) != get_u32(in + body)) return false;
  std::uint64_t words[Layout<Stats>::kWords];
  std::memcpy(words, in, sizeof words);
  std::size_t i = 0;
  out.sequence = words[i++];
  out.seen_ns = static_cast<std::int64_t>(words[i++]);
  for (const auto& f : models::StatsTraits<Stats>::kFields) {
    const std::uint64_t w = words[i++];
    switch (f.kind) {
      case models::FieldKind::Timestamp:
        out.data.*(f.timestamp) = static_cast<std::int64_t>(w);
        break;
      case models::FieldKind::Event:
        // An event above Final fails even with an intact checksum. Earlier fields are already
        // written into `out`, so callers must not use `out` after false.
        if (w > static_cast<std::uint64_t>(models::EventKind::Final)) return false;
        out.data.*(f.event) = static_cast<models::EventKind>(w);
        break;
      default:
        out.data.*(f.number) = w;
        break;
    }
  }
  return true;
}

// Header: magic (8), version (u32), schema checksum (u32), stats type (u8) and 3 zero bytes,
// record size (u32; 0 in a block file), first sequence (u64), tag length (u32), the tag, then the
// CRC-32 of all that.
namespace {

template <class Stats>
std::string header(std::string_view magic, std::uint32_t version, std::uint32_t record_size,
                   std::string_view tag, std::uint64_t first_sequence) {
  // Offsets: magic 0, version 8, schema checksum 12, kind 16, padding 17, record size 20, first
  // sequence 24, tag length 32, tag from 36. For tag "ab" the header is 42 bytes, with its CRC at
  // 38.
  std::string out(magic);
  put_u32(out, version);
  put_u32(out, Layout<Stats>::schema_checksum());
  out.push_back(static_cast<char>(Layout<Stats>::kKind));
  out.append(3, '\0');
  put_u32(out, record_size);
  put_u64(out, first_sequence);
  put_u32(out, static_cast<std::uint32_t>(tag.size()));
  out += tag;
  put_u32(out, checksum(out));
  return out;
}

template <class Stats>
util::Result<SegmentHeader> parse_header(std::string_view bytes, std::string_view magic,
                                         std::string_view what, std::uint32_t version,
                                         std::uint32_t record_size) {
  // Size and magic are checked first, then the version, then the tag length, all before any
  // checksum is computed. A file of another version therefore reports its version rather than a
  // checksum error.
  if (bytes.size() < kHeaderFixedSize || bytes.substr(0, magic.size()) != magic) {
    return util::Err{"not a " + std::string(what)};
  }
  const char* p = bytes.data();
  const std::uint32_t found = get_u32(p + 8);
  if (found != version) {
    return util::Err{"format version " + std::to_string(found) + ", expected " +
                     std::to_string(version)};
  }
  const std::uint32_t tag_size = get_u32(p + 32);
  // The length comes from unverified bytes, so kMaxHeaderTag bounds it. The buffer must then hold
  // the whole header, including its 4-byte CRC.
  if (tag_size > kMaxHeaderTag || bytes.size() < kHeaderFixedSize + tag_size + 4) {
    return util::Err{"not a " + std::string(what)};
  }
  const std::size_t size = kHeaderFixedSize + tag_size + 4;
  if (checksum(bytes.substr(0, size - 4)) != get_u32(p + size - 4)) {
    return util::Err{"header checksum mismatch"};
  }
  const auto kind = static_cast<std::uint8_t>(p[16]);
  if (kind != static_cast<std::uint8_t>(Layout<Stats>::kKind)) {
    return util::Err{"stats type " + std::to_string(kind) + ", expected " +
                     std::to_string(static_cast<int>(Layout<Stats>::kKind))};
  }
  // Both the schema checksum and the record size must match this build. Block headers carry record
  // size 0 and are matched against 0.
  if (get_u32(p + 12) != Layout<Stats>::schema_checksum() || get_u32(p + 20) != record_size) {
    return util::Err{"record layout differs from this build's"};
  }
  SegmentHeader h;
  h.kind = Layout<Stats>::kKind;
  h.version = found;
  h.first_sequence = get_u64(p + 24);
  h.tag.assign(p + kHeaderFixedSize, tag_size);
  h.size = size;
  return h;
}

}  // namespace

template <class Stats>
std::string encode_header(std::string_view tag, std::uint64_t first_sequence) {
  return header<Stats>(kMagic, kFormatVersion, Layout<Stats>::kRecordSize, tag, first_sequence);
}

template <class Stats>
std::string encode_v1_header(std::string_view tag, std::uint64_t first_sequence) {
  return header<Stats>(kMagic, kFormatVersion1, Layout<Stats>::kRecordSize, tag, first_sequence);
}

template <class Stats>
std::string encode_block_header(std::string_view tag, std::uint64_t first_sequence) {
  // Block files reuse the header with their own magic and record size 0, since their entries vary
  // in size.
  return header<Stats>(kBlockMagic, kFormatVersion, 0, tag, first_sequence);
}

template <class Stats>
util::Result<SegmentHeader> decode_header(std::string_view bytes, std::uint32_t version) {
  return parse_header<Stats>(bytes, kMagic, "segment file", version, Layout<Stats>::kRecordSize);
}

template <class Stats>
util::Result<SegmentHeader> decode_block_header(std::string_view bytes) {
  return parse_header<Stats>(bytes, kBlockMagic, "block file", kFormatVersion, 0);
}

void encode_block_entry(BlockEntryHead head, std::string_view bytes, std::string& out) {
  // The CRC starts at `start`, so earlier entries already in `out` are not covered. With 100 bytes
  // the entry is 32 + 100 + 4 = 136 bytes.
  const std::size_t start = out.size();
  put_u32(out, static_cast<std::uint32_t>(bytes.size()));
  put_u32(out, head.records);
  put_u64(out, head.first);
  put_u64(out, head.last);
  put_u64(out, static_cast<std::uint64_t>(head.seen_ns));
  out += bytes;
  put_u32(out, checksum(std::string_view(out).substr(start)));
}

bool decode_block_entry_head(const char* in, BlockEntryHead& out) {
  out.size = get_u32(in);
  out.records = get_u32(in + 4);
  out.first = get_u64(in + 8);
  out.last = get_u64(in + 16);
  out.seen_ns = static_cast<std::int64_t>(get_u64(in + 24));
  // `records > 0` is tested before `records - 1`, so the unsigned subtraction never wraps. With
  // first 10 and last 12, up to 3 records pass; 4 fail.
  return out.size > 0 && out.size <= kMaxBlockBytes && out.records > 0 && out.last >= out.first &&
         out.last - out.first >= out.records - 1;
}

bool block_entry_intact(const char* in, const BlockEntryHead& head) {
  // The caller must have block_entry_size(head) bytes at `in`, since the CRC is read right after
  // the entry's bytes.
  const std::size_t body = kBlockEntryHead + head.size;
  return checksum({in, body}) == get_u32(in + body);
}

std::string tag_dir_name(std::string_view tag) { return util::hex_encode(tag); }

std::string file_name(std::uint64_t first_sequence, std::string_view ext) {
  std::string out;
  // For first sequence 255 the name is "00000000000000ff" followed by the extension.
  util::append_hex(out, first_sequence, 16);
  out += ext;
  return out;
}

std::string journal_file_name(std::uint64_t first_sequence) {
  return file_name(first_sequence, kJournalExt);
}
std::string block_file_name(std::uint64_t first_sequence) {
  return file_name(first_sequence, kBlockExt);
}
std::string segment_file_name(std::uint64_t first_sequence) {
  return file_name(first_sequence, kV1SegmentExt);
}

bool parse_file_name(std::string_view name, std::string_view ext, std::uint64_t& first_sequence) {
  if (name.size() != 16 + ext.size() || name.substr(16) != ext) return false;
  for (char c : name.substr(0, 16)) {
    // Upper-case digits are rejected, so each number has exactly one file name.
    if (util::hex_value(c) < 0 || (c >= 'A' && c <= 'F')) return false;  // lower case only
  }
  // Sixteen hex digits always fit a u64, so "00000000000000ff.jnl" parses to 255 without overflow.
  const auto [end, ec] = std::from_chars(name.data(), name.data() + 16, first_sequence, 16);
  return ec == std::errc{} && end == name.data() + 16;
}

namespace {
constexpr std::string_view kMarkMagic{"LKSPMRK\n", 8};
}  // namespace

std::string encode_mark(std::uint64_t mark) {
  std::string out(kMarkMagic);
  // 8 bytes of magic, 8 of mark, then a 4-byte CRC of the first 16: 20 bytes in all, kMarkSize.
  out.append(reinterpret_cast<const char*>(&mark), sizeof mark);
  const std::uint32_t crc = checksum(out);
  out.append(reinterpret_cast<const char*>(&crc), sizeof crc);
  return out;
}

std::optional<std::uint64_t> decode_mark(std::string_view bytes) {
  // Only exactly 20 bytes are accepted, which is how read_mark's 21-byte read detects trailing
  // bytes.
  if (bytes.size() != kMarkSize || bytes.substr(0, kMarkMagic.size()) != kMarkMagic) {
    return std::nullopt;
  }
  std::uint32_t crc = 0;
  std::memcpy(&crc, bytes.data() + 16, sizeof crc);
  // A correct magic with a bad CRC is still rejected; the mark is read only after both checks
  // pass.
  if (crc != checksum(bytes.substr(0, 16))) return std::nullopt;
  std::uint64_t mark = 0;
  std::memcpy(&mark, bytes.data() + 8, sizeof mark);
  return mark;
}

// The templates are compiled here for the two stats types only, matching the extern declarations
// in format.hpp.
template struct Layout<models::ClientStats>;
template struct Layout<models::ServerStats>;
template void encode_record(const StoredRecord<models::ClientStats>&, char*);
template void encode_record(const StoredRecord<models::ServerStats>&, char*);
template bool decode_record(const char*, StoredRecord<models::ClientStats>&);
template bool decode_record(const char*, StoredRecord<models::ServerStats>&);
template std::string encode_header<models::ClientStats>(std::string_view, std::uint64_t);
template std::string encode_header<models::ServerStats>(std::string_view, std::uint64_t);
template std::string encode_v1_header<models::ClientStats>(std::string_view, std::uint64_t);
template std::string encode_v1_header<models::ServerStats>(std::string_view, std::uint64_t);
template std::string encode_block_header<models::ClientStats>(std::string_view, std::uint64_t);
template std::string encode_block_header<models::ServerStats>(std::string_view, std::uint64_t);
template util::Result<SegmentHeader> decode_header<models::ClientStats>(std::string_view,
                                                                        std::uint32_t);
template util::Result<SegmentHeader> decode_header<models::ServerStats>(std::string_view,
                                                                        std::uint32_t);
template util::Result<SegmentHeader> decode_block_header<models::ClientStats>(std::string_view);
template util::Result<SegmentHeader> decode_block_header<models::ServerStats>(std::string_view);

}  // namespace larkspur::persistence
