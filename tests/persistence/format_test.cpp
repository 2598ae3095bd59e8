#include "persistence/format.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/stats_fixtures.hpp"

namespace larkspur::persistence {
namespace {

template <class Stats>
class RecordFormat : public ::testing::Test {};
using StatsTypes = ::testing::Types<models::ClientStats, models::ServerStats>;
TYPED_TEST_SUITE(RecordFormat, StatsTypes);

// Every field of the schema table survives encoding at its own place (the fixture numbers them
// 1, 2, 3, ...), and any single flipped bit is refused.
TYPED_TEST(RecordFormat, RoundTripAndEveryBitFlipDetected) {
  using Stats = TypeParam;
  constexpr std::size_t kSize = Layout<Stats>::kRecordSize;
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

  for (std::size_t bit = 0; bit < kSize * 8; ++bit) {
    std::vector<char> flipped = bytes;
    flipped[bit / 8] = static_cast<char>(flipped[bit / 8] ^ (1 << (bit % 8)));
    StoredRecord<Stats> ignored;
    EXPECT_FALSE(decode_record(flipped.data(), ignored)) << "bit " << bit;
  }
}

TEST(SegmentHeader, RoundTripKeepsHostileTagAndFirstSequence) {
  const std::string tag = "../\xC3\xA9 x\n";
  const std::string h = encode_header<models::ClientStats>(tag, 42);
  EXPECT_EQ(h.size(), kHeaderFixedSize + tag.size() + 4);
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
  version[8] = 2;  // the version word, without fixing the checksum: the version is named first
  std::string flipped = good;
  flipped[good.size() - 6] ^= 0x10;  // inside the tag
  std::string truncated = good.substr(0, good.size() - 1);
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  };
  const Case cases[] = {
      {"empty", "", "not a segment file"},
      {"foreign text", std::string(200, 'x'), "not a segment file"},
      {"version 2", version, "format version 2, expected 1"},
      {"bit flip", flipped, "header checksum mismatch"},
      {"truncated", truncated, "not a segment file"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto d = decode_header<models::ClientStats>(tc.bytes);
    ASSERT_FALSE(d.ok());
    EXPECT_EQ(d.error(), tc.error);
  }
  auto other_type = decode_header<models::ServerStats>(good);
  ASSERT_FALSE(other_type.ok());
  EXPECT_EQ(other_type.error(), "stats type 0, expected 1");
}

TEST(FileNames, TagDirectoryAndSegmentNames) {
  EXPECT_EQ(tag_dir_name("run-1"), "72756e2d31");
  EXPECT_EQ(tag_dir_name("../\xFF"), "2e2e2fff");
  EXPECT_EQ(tag_dir_name(std::string(64, 'a')).size(), 128u);
  EXPECT_EQ(segment_file_name(0x1f), "000000000000001f.seg");
  std::uint64_t first = 0;
  EXPECT_TRUE(parse_segment_file_name("000000000000001f.seg", first));
  EXPECT_EQ(first, 0x1fu);
  for (const char* bad : {"000000000000001F.seg", "1f.seg", "000000000000001f.seg.damaged",
                          "000000000000001f.se", "lock"}) {
    EXPECT_FALSE(parse_segment_file_name(bad, first)) << bad;
  }
}

}  // namespace
}  // namespace larkspur::persistence
