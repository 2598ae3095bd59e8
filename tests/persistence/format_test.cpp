/*
 * Tests the on-disk byte format: fixed-size stats records, segment and block file headers, block
 * entries, and the names of files and tag directories. Each test encodes a value, decodes it back,
 * and checks that the fields come out unchanged. It then damages the bytes and expects a refusal,
 * or the exact error text for headers. The record test is typed, so it runs once for ClientStats
 * and once for ServerStats.
 */
#include "persistence/format.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/stats_fixtures.hpp"

namespace larkspur::persistence {
namespace {

// Empty fixture whose only role is to carry the stats type into the typed tests below.
template <class Stats>
class RecordFormat : public ::testing::Test {};
using StatsTypes = ::testing::Types<models::ClientStats, models::ServerStats>;
TYPED_TEST_SUITE(RecordFormat, StatsTypes);

// Every field of the schema table survives encoding at its own place (the fixture numbers them
// 1, 2, 3, ...), and any single flipped bit is refused.
TYPED_TEST(RecordFormat, RoundTripAndEveryBitFlipDetected) {
  using Stats = TypeParam;
  constexpr std::size_t kSize = Layout<Stats>::kRecordSize;
  // The size is two 8-byte words, then eight bytes per schema field, then four trailing bytes; a
  // schema of 10 fields gives 8*12+4 = 100.
  EXPECT_EQ(kSize, 8 * (2 + models::StatsTraits<Stats>::kFields.size()) + 4);
  const StoredRecord<Stats> in{
      0x0102030405060708, -5,
      test::numbered_record<Stats>(models::EventKind::Final, test::kFixtureNanos)};
  std::vector<char> bytes(kSize);
  encode_record(in, bytes.data());
  EXPECT_EQ(encoded_sequence(bytes.data()), in.sequence);
  StoredRecord<Stats> out;
  ASSERT_TRUE(decode_record(bytes.data(), out));
  EXPECT_EQ(out, in);

  // Every bit of the record is flipped, including the two leading words and the trailing bytes,
  // and decoding must fail for each one.
  for (std::size_t bit = 0; bit < kSize * 8; ++bit) {
    std::vector<char> flipped = bytes;
    // bit / 8 picks the byte and bit % 8 the bit in it; for example, bit 13 XORs byte 1 with 0x20.
    flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (1 << (bit % 8)));
    StoredRecord<Stats> ignored;
    EXPECT_FALSE(decode_record(flipped.data(), ignored)) << "bit " << bit;
  }
}

TEST(SegmentHeader, RoundTripKeepsHostileTagAndFirstSequence) {
  const std::string tag = "../\xC3\xA9 x\n";
  const std::string h = encode_header<models::ClientStats>(tag, 42);
  // The header is the fixed part, then the raw tag bytes, then four more bytes, so its length
  // grows with the tag.
  EXPECT_EQ(h.size(), kHeaderFixedSize + tag.size() + 4);
  // Record bytes follow the header in a file, so decoding must stop at the header and report its
  // own length as size.
  auto d = decode_header<models::ClientStats>(h + "trailing record bytes");
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_EQ(d->tag, tag);
  EXPECT_EQ(d->first_sequence, 42u);
  EXPECT_EQ(d->size, h.size());
  EXPECT_EQ(d->kind, StoreKind::Client);
}

TEST(SegmentHeader, RefusesWhatItCannotTrust) {
  const std::string good = encode_header<models::ClientStats>("run-1", 7);
  std::string version = good;
  // The checksum is left stale on purpose; the expected error names the version, so the version
  // must be checked before the checksum.
  version[8] = 3;  // the version word, without fixing the checksum: the version is named first
  std::string flipped = good;
  // The header ends with four bytes after the tag, so an offset of size - 6 falls inside the
  // five-byte tag.
  flipped[good.size() - 6] ^= 0x10;  // inside the tag
  std::string truncated = good.substr(0, good.size() - 1);
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  };
  // A truncated header reads as "not a segment file", not as a checksum mismatch.
  const Case cases[] = {
      {"empty", "", "not a segment file"},
      {"foreign text", std::string(200, 'x'), "not a segment file"},
      {"version 3", version, "format version 3, expected 2"},
      {"block file", encode_block_header<models::ClientStats>("run-1", 7), "not a segment file"},
      {"bit flip", flipped, "header checksum mismatch"},
      {"truncated", truncated, "not a segment file"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto d = decode_header<models::ClientStats>(tc.bytes);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error(), tc.error);
  }
  // A version-1 segment is read only when asked for, and is no block file.
  const std::string v1 = encode_v1_header<models::ClientStats>("run-1", 7);
  EXPECT_EQ(decode_header<models::ClientStats>(v1).error(), "format version 1, expected 2");
  // Version-1 headers are refused by default and accepted only when kFormatVersion1 is passed in.
  auto old = decode_header<models::ClientStats>(v1, kFormatVersion1);
  ASSERT_TRUE(old.ok()) << old.error();
  EXPECT_EQ(old->version, kFormatVersion1);
  EXPECT_EQ(decode_block_header<models::ClientStats>(v1).error(), "not a block file");
  auto block = decode_block_header<models::ClientStats>(
      encode_block_header<models::ClientStats>("run-1", 7));
  ASSERT_TRUE(block.ok()) << block.error();
  EXPECT_EQ(block->first_sequence, 7u);
  // A ClientStats header read as ServerStats fails on the stats type check.
  auto other_type = decode_header<models::ServerStats>(good);
  ASSERT_FALSE(other_type.ok());
  EXPECT_EQ(other_type.error(), "stats type 0, expected 1");
}

// A block entry keeps its bytes and head; any flipped bit of it is refused, and heads that
// cannot describe a block are refused before their size is trusted.
TEST(BlockEntry, RoundTripAndEveryBitFlipDetected) {
  const std::string bytes("\x01\x02 column bytes \x00\xff", 19);
  std::string entry = "before";
  // The encoder appends to the string it is given, so the 6-byte "before" prefix is erased before
  // the entry is checked.
  encode_block_entry({0, 512, 1000, 1600, -7}, bytes, entry);
  entry.erase(0, 6);
  ASSERT_EQ(entry.size(), kBlockEntryHead + bytes.size() + 4);
  BlockEntryHead h;
  ASSERT_TRUE(decode_block_entry_head(entry.data(), h));
  EXPECT_EQ(h.size, bytes.size());
  EXPECT_EQ(h.records, 512u);
  EXPECT_EQ(h.first, 1000u);
  EXPECT_EQ(h.last, 1600u);
  EXPECT_EQ(h.seen_ns, -7);
  EXPECT_EQ(block_entry_size(h), entry.size());
  EXPECT_TRUE(block_entry_intact(entry.data(), h));
  EXPECT_EQ(entry.substr(kBlockEntryHead, h.size), bytes);
  // The loop starts past the head because block_entry_intact is checked against h, which was
  // decoded from the undamaged bytes.
  for (std::size_t bit = kBlockEntryHead * 8; bit < entry.size() * 8; ++bit) {
    std::string flipped = entry;
    flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (1 << (bit % 8)));
    EXPECT_FALSE(block_entry_intact(flipped.data(), h)) << "bit " << bit;
  }
  struct Case {
    const char* name;
    BlockEntryHead head;
    std::string_view bytes;
  };
  const std::string huge(kMaxBlockBytes + 1, 'x');
  // In "more records than numbers", 3 records cannot fit into the sequences 5..6, which is only 2
  // numbers.
  const Case bad[] = {
      {"no bytes", {0, 1, 5, 5, 0}, ""},
      {"too large", {0, 1, 5, 5, 0}, huge},
      {"no records", {0, 0, 5, 5, 0}, "x"},
      {"last below first", {0, 1, 5, 4, 0}, "x"},
      {"more records than numbers", {0, 3, 5, 6, 0}, "x"},
  };
  for (const auto& tc : bad) {
    std::string e;
    encode_block_entry(tc.head, tc.bytes, e);
    BlockEntryHead ignored;
    EXPECT_FALSE(decode_block_entry_head(e.data(), ignored)) << tc.name;
  }
}

TEST(FileNames, TagDirectoryAndSegmentNames) {
  // Each tag byte becomes two lowercase hex digits, so path characters cannot escape the directory
  // and 64 bytes give 128 characters.
  EXPECT_EQ(tag_dir_name("run-1"), "72756e2d31");
  EXPECT_EQ(tag_dir_name("../\xFF"), "2e2e2fff");
  EXPECT_EQ(tag_dir_name(std::string(64, 'a')).size(), 128u);
  // A file name is the first sequence as 16 zero-padded lowercase hex digits, followed by the
  // extension.
  EXPECT_EQ(segment_file_name(0x1f), "000000000000001f.seg");
  EXPECT_EQ(journal_file_name(0x1f), "000000000000001f.jnl");
  EXPECT_EQ(block_file_name(0x1f), "000000000000001f.blk");
  std::uint64_t first = 0;
  EXPECT_TRUE(parse_segment_file_name("000000000000001f.seg", first));
  EXPECT_EQ(first, 0x1fu);
  // The parser rejects uppercase hex, short numbers, extra suffixes and a wrong extension.
  for (const char* bad : {"000000000000001F.seg", "1f.seg", "000000000000001f.seg.damaged",
                          "000000000000001f.se", "lock"}) {
    EXPECT_FALSE(parse_segment_file_name(bad, first)) << bad;
  }
  EXPECT_FALSE(parse_file_name("000000000000001f.seg", kJournalExt, first));
  EXPECT_TRUE(parse_file_name("000000000000001f.blk", kBlockExt, first));
}

}  // namespace
}  // namespace larkspur::persistence
