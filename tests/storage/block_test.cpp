/*
 * Tests SealedBlock, the encoded form of a run of records. The checks cover decoding all records
 * or a sub-range, comparing the block's aggregates with a SummaryBuilder fed the same records, and
 * from_bytes on the block's own bytes and on altered bytes. adversarial produces extreme values:
 * timestamps at both ends of int64, counters alternating between 0 and all ones, uptime reset to
 * zero, and one sequence gap. Fixed seeds make every run identical.
 */
#include "storage/block.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace larkspur::storage {
namespace {

using models::ClientStats;
using models::ServerStats;

constexpr std::uint64_t kMax = ~std::uint64_t{0};

// Records with the values a codec gets wrong first: zeros, the greatest values, alternation
// between them, clocks stepping back, restarts, and a sequence gap.
std::vector<Record<ClientStats>> adversarial(std::size_t n, std::mt19937_64& rng) {
  std::vector<Record<ClientStats>> out;
  std::uint64_t seq = 7;
  for (std::size_t i = 0; i < n; ++i) {
    ClientStats s;
    // Every fifth record drops to near INT64_MIN, and the others sit just below INT64_MAX, rising
    // by 1000 each, so the clock steps back repeatedly.
    s.timestamp = i % 5 == 4 ? INT64_MIN + static_cast<std::int64_t>(i)
                             : INT64_MAX - static_cast<std::int64_t>(1000 * (n - i));
    s.event = i % 9 == 0 ? models::EventKind::Final : models::EventKind::Stats;
    s.uptime_ms = i == n / 2 ? 0 : 1000 * i;
    s.sent = i % 2 == 0 ? 0 : kMax;
    s.received = rng();
    s.rtt_avg_ns = kMax - i;
    s.rtt_min_ns = i;
    s.rtt_max_ns = rng() % 3 == 0 ? kMax : 0;
    s.lost = i * i;
    s.icmp_network_unreachable = kMax / 3 * (i % 4);
    out.push_back({seq, s});
    // The sequence jumps by 1000 after record n/3, so a block is consecutive only when that record
    // is its last one, which among the sizes tested is n = 1.
    seq += i == n / 3 ? 1000 : 1;
  }
  return out;
}

TEST(SealedBlock, RecordsDecodeAsSealedAndAggregatesMatchTheirSummary) {
  std::mt19937_64 rng(17);
  for (std::size_t n : {1u, 2u, 3u, 100u, 512u}) {
    SCOPED_TRACE("records " + std::to_string(n));
    const auto records = adversarial(n, rng);
    const SealedBlock<ClientStats> block(records);
    std::vector<Record<ClientStats>> back;
    block.decode(0, n, back);
    ASSERT_EQ(back.size(), n);
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_EQ(back[i].sequence, records[i].sequence);
      EXPECT_EQ(back[i].data, records[i].data) << "record " << i;
    }
    std::vector<Record<ClientStats>> middle;
    // decode takes a half-open range. For n = 100 that is records 33 up to 75, giving 42.
    block.decode(n / 3, n - n / 4, middle);
    EXPECT_EQ(middle.size(), n - n / 4 - n / 3);
    if (!middle.empty()) EXPECT_EQ(middle.front().data, records[n / 3].data);

    SummaryBuilder<ClientStats> reference;
    for (const auto& r : records) reference.add(r.sequence, r.data);
    const auto& agg = block.summary();
    const auto& want = reference.partial();
    EXPECT_EQ(agg.window.records, n);
    EXPECT_EQ(agg.window.growth, want.window.growth);
    EXPECT_EQ(agg.window.restarts, want.window.restarts);
    EXPECT_EQ(agg.window.rtt, want.window.rtt);
    EXPECT_TRUE(agg.weighted_sum == want.weighted_sum && agg.plain_sum == want.plain_sum);
    EXPECT_EQ(block.min_timestamp(), want.window.first_timestamp);
    EXPECT_EQ(block.max_timestamp(), want.window.last_timestamp);
    EXPECT_EQ(block.consecutive(), n <= n / 3 + 1);

    std::vector<std::uint64_t> rtts;
    block.rtt_avgs(rtts);
    ASSERT_EQ(rtts.size(), n);
    EXPECT_EQ(rtts.back(), records.back().data.rtt_avg_ns);

    // The bytes round-trip: a block rebuilt from them yields the same last record.
    const auto again = SealedBlock<ClientStats>::from_bytes(block.bytes());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->last().data, records.back().data);
  }
}

// Bytes read from disk are checked: a valid encoding of records that no ring could hold (no
// records, sequences not ascending, an event kind that does not exist) is refused.
TEST(SealedBlock, FromBytesRefusesWhatNoRingHolds) {
  std::mt19937_64 rng(2);
  auto records = adversarial(10, rng);
  const SealedBlock<ClientStats> good(records);
  EXPECT_TRUE(SealedBlock<ClientStats>::from_bytes(good.bytes()).has_value());
  // ServerStats expects a different column count, so the same bytes are refused. Dropping the
  // first byte is refused too.
  EXPECT_FALSE(SealedBlock<ServerStats>::from_bytes(good.bytes()).has_value());  // column count
  EXPECT_FALSE(SealedBlock<ClientStats>::from_bytes(good.bytes().substr(1)).has_value());

  auto descending = records;
  // Two equal sequences count as not ascending, so the block's own bytes are refused on reading.
  descending[4].sequence = descending[3].sequence;
  EXPECT_FALSE(SealedBlock<ClientStats>::from_bytes(SealedBlock<ClientStats>(descending).bytes()));

  auto bad_event = records;
  bad_event[2].data.event = static_cast<models::EventKind>(7);
  EXPECT_FALSE(SealedBlock<ClientStats>::from_bytes(SealedBlock<ClientStats>(bad_event).bytes()));
}

}  // namespace
}  // namespace larkspur::storage
