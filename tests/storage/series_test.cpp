/*
 * Tests the bucketed time series over a tag ring. series_grid picks equal-width buckets from the
 * window's bounds, or from the records' time span where a bound is open. series_window fills one
 * bucket per point. A randomized test builds rings with next_record and selects each window's
 * records with select_window. It recomputes every bucket with reference_series and compares the
 * result with series_window's output, and checks that the buckets add up to summarize_window. A
 * small hand-worked case pins down restarts, growth and empty buckets.
 */
#include "storage/series.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "storage/tag_buffer.hpp"
#include "storage/window_select.hpp"

namespace larkspur::storage {
namespace {

using models::ClientStats;
using models::ServerStats;

// Used as a range start, this stands for no lower bound, as the open-end cases show.
constexpr std::int64_t kOpen = std::numeric_limits<std::int64_t>::min();

// `at` builds an absolute bound and `back` a relative one.
WindowBound at(std::int64_t t) { return {WindowBound::Kind::Absolute, t}; }
WindowBound back(std::int64_t d) { return {WindowBound::Kind::Relative, d}; }

TEST(Series, GridCoversTheWindow) {
  using Span = std::optional<std::array<std::int64_t, 2>>;
  // Given bounds decide the grid even when records lie elsewhere, as in 100..700 over 6 points
  // giving width 100. Width rounds up: 10 over 3 points gives 4. Open ends take the record span:
  // 5..14 over 5 points gives width 2. A single instant still gets width 1. An empty range, an
  // open start with no records, or zero points give no grid.
  const struct {
    const char* name;
    TimeRange range;
    Span span;
    std::uint32_t points;
    std::optional<SeriesGrid> want;
  } cases[] = {
      {"both bounds", {100, 700}, Span{{150, 160}}, 6, SeriesGrid{100, 100, 6}},
      {"both bounds, no records", {100, 700}, std::nullopt, 6, SeriesGrid{100, 100, 6}},
      {"width rounded up", {0, 10}, std::nullopt, 3, SeriesGrid{0, 4, 3}},
      {"open ends from the records", {kOpen, std::nullopt}, Span{{5, 14}}, 5, SeriesGrid{5, 2, 5}},
      {"one instant", {kOpen, std::nullopt}, Span{{7, 7}}, 600, SeriesGrid{7, 1, 600}},
      {"open end, no records", {kOpen, 50}, std::nullopt, 4, std::nullopt},
      {"empty range", {50, 50}, Span{{50, 50}}, 4, std::nullopt},
      {"no points", {0, 10}, std::nullopt, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = series_grid(c.range, c.span, c.points);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->start, c.want->start);
    EXPECT_EQ(got->width, c.want->width);
    EXPECT_EQ(got->points, c.want->points);
  }
  const SeriesGrid g{100, 100, 6};
  EXPECT_EQ(g.bucket_of(100), 0u);
  EXPECT_EQ(g.bucket_of(199), 0u);
  EXPECT_EQ(g.bucket_of(200), 1u);  // an edge belongs to the later bucket
  EXPECT_EQ(g.bucket_of(699), 5u);
  // Index `points` gives the end of the last bucket: 100 + 6 × 100 = 700.
  EXPECT_EQ(g.bucket_start(6), 700);
}

// A client record moving on from `prev`: counters mostly rise, now and then the agent restarts,
// and timestamps repeat or step back.
ClientStats next_record(std::mt19937_64& rng, std::int64_t& t, ClientStats s) {
  // Steps of 0 to 3 make timestamps repeat.
  t += static_cast<std::int64_t>(rng() % 4);
  // About one record in 48 steps back in time by 7.
  if (rng() % 48 == 0) t -= 7;
  s.timestamp = t;
  // About one record in 90 resets every field. The uptime then restarts from the small step added
  // below, which reads as an agent restart.
  if (rng() % 90 == 0) {
    s = ClientStats{};
    s.timestamp = t;
  }
  s.uptime_ms += 1 + rng() % 1000;
  s.sent += 10;
  s.received += 10 - rng() % 4;
  s.lost += rng() % 3 == 0 ? rng() % 5 : 0;
  s.too_low = rng() % 3;
  s.rtt_avg_ns = 1'000'000 + rng() % 900'000;
  // Keeps min ≤ avg ≤ max. The average stays at 1'000'000 or more, so subtracting under 100'000
  // cannot wrap.
  s.rtt_min_ns = s.rtt_avg_ns - rng() % 100'000;
  s.rtt_max_ns = s.rtt_avg_ns + rng() % 5'000'000;
  return s;
}

// The series as defined, from the selected records alone: each consecutive pair of the selection
// counts in its later record's bucket.
struct Reference {
  // rtt_min starts at UINT64_MAX so the first record's minimum replaces it.
  std::uint64_t records = 0, restarts = 0, rtt_min = UINT64_MAX, rtt_max = 0;
  std::array<std::uint64_t, GrowthFields<ClientStats>::kFields.size()> growth{};
  using Wide = PartialSummary<ClientStats>::Wide;
  // weighted sums rtt_avg times the growth of received, and weight sums that growth. plain is the
  // unweighted sum, used when weight stays 0.
  Wide weighted = 0, weight = 0, plain = 0;
  std::vector<std::uint64_t> rtts;
};

std::vector<Reference> reference_series(const std::vector<Record<ClientStats>>& selected,
                                        const SeriesGrid& grid) {
  std::vector<Reference> out(grid.points);
  constexpr auto& fields = GrowthFields<ClientStats>::kFields;
  for (std::size_t i = 0; i < selected.size(); ++i) {
    const ClientStats& r = selected[i].data;
    // Every record, the first included, counts in its own bucket for the record count, RTT
    // extremes, plain sum and percentile inputs. Per-interval fields add their raw value.
    Reference& b = out[grid.bucket_of(r.timestamp)];
    ++b.records;
    b.rtt_min = std::min(b.rtt_min, r.rtt_min_ns);
    b.rtt_max = std::max(b.rtt_max, r.rtt_max_ns);
    b.plain += r.rtt_avg_ns;
    b.rtts.push_back(r.rtt_avg_ns);
    for (std::size_t f = 0; f < fields.size(); ++f) {
      if (GrowthFields<ClientStats>::kPerInterval[f]) b.growth[f] += r.*(fields[f].field);
    }
    // The first selected record has no predecessor, so it yields no growth and no restart.
    if (i == 0) continue;
    const ClientStats& p = selected[i - 1].data;
    // An uptime that does not rise, such as 2 then 1, is a restart in the later record's bucket.
    // Neither cumulative growth nor weight is taken across it.
    if (r.uptime_ms <= p.uptime_ms) {
      ++b.restarts;
      continue;
    }
    for (std::size_t f = 0; f < fields.size(); ++f) {
      if (GrowthFields<ClientStats>::kPerInterval[f]) continue;
      const std::uint64_t x = p.*(fields[f].field), y = r.*(fields[f].field);
      // A counter that falls without a restart adds 0 rather than wrapping.
      b.growth[f] += y > x ? y - x : 0;
    }
    const std::uint64_t w = r.received > p.received ? r.received - p.received : 0;
    b.weighted += static_cast<Reference::Wide>(w) * r.rtt_avg_ns;
    b.weight += w;
  }
  return out;
}

// Series over rings of one open block and of many sealed blocks (evicted from, straddling bucket
// edges, out of order inside), for windows absolute, relative and whole, agree with the
// definition worked out record by record, and their buckets add up to the window's summary.
TEST(Series, AgreesWithTheRecordByRecordDefinition) {
  std::mt19937_64 rng(11);
  // Every third trial is small (capacity 1 to 12, under 30 inserts). The others use capacities of
  // 600 to 3599 with 800 to 6799 inserts, so the ring evicts and holds many blocks.
  for (int trial = 0; trial < 60; ++trial) {
    const bool large = trial % 3 != 0;
    const std::uint64_t capacity = large ? 600 + rng() % 3000 : 1 + rng() % 12;
    TagBuffer<ClientStats> b(capacity, Clock::time_point{});
    std::int64_t t = 1000;
    ClientStats prev;
    const int inserts = static_cast<int>(large ? 800 + rng() % 6000 : rng() % 30);
    for (int i = 0; i < inserts; ++i) {
      prev = next_record(rng, t, prev);
      b.insert(prev, Clock::time_point{});
    }
    // A ring with no records is skipped.
    if (b.count() == 0) continue;  // a tag's owner holds a record from its first insert on
    // The span reaches 10 past the newest timestamp, so random bounds can fall beyond every
    // record.
    const std::int64_t span = t - 1000 + 10;
    // Window 0 is whole, window 1 has only a relative start, and windows 2 to 5 have absolute
    // bounds whose end may precede the start. Window 5 uses 600 points.
    for (int w = 0; w < 6; ++w) {
      Window window;
      if (w == 1) window.from = back(static_cast<std::int64_t>(rng() % span));
      if (w >= 2) {
        const std::int64_t from = 1000 + static_cast<std::int64_t>(rng() % span);
        window = {at(from), at(from + static_cast<std::int64_t>(rng() % span))};
      }
      const std::uint32_t points = w == 5 ? 600 : 1 + static_cast<std::uint32_t>(rng() % 40);
      SCOPED_TRACE(testing::Message()
                   << "trial " << trial << " window " << w << " points " << points);
      const auto got = series_window(b, window, points);
      const std::vector<Record<ClientStats>> selected = select_window(b, window, UINT64_MAX);
      const bool bounded = window.from && window.to && window.to->nanos > window.from->nanos;
      // No series is expected only when nothing is selected and the window lacks two bounds with
      // positive length. A bounded window gives a grid even when it is empty.
      if (selected.empty() && !bounded) {
        EXPECT_FALSE(got);
        continue;
      }
      ASSERT_TRUE(got);
      const auto& [grid, buckets] = *got;
      ASSERT_EQ(buckets.size(), points);
      const auto want = reference_series(selected, grid);
      WindowSummary<ClientStats> sum;
      for (std::uint32_t i = 0; i < points; ++i) {
        const WindowSummary<ClientStats>& s = buckets[i].run.window;
        const Reference& r = want[i];
        ASSERT_EQ(s.records, r.records) << "bucket " << i;
        sum.records += s.records;
        sum.restarts += s.restarts;
        for (std::size_t f = 0; f < sum.growth.size(); ++f) sum.growth[f] += s.growth[f];
        // Empty buckets are checked only for their record count, since their RTT and growth have
        // nothing to compare.
        if (r.records == 0) continue;
        ASSERT_EQ(s.growth, r.growth) << "bucket " << i;
        ASSERT_EQ(s.restarts, r.restarts) << "bucket " << i;
        ASSERT_EQ(s.rtt->min, r.rtt_min);
        ASSERT_EQ(s.rtt->max, r.rtt_max);
        const std::uint64_t mean = r.weight > 0 ? static_cast<std::uint64_t>(r.weighted / r.weight)
                                                : static_cast<std::uint64_t>(r.plain / r.records);
        ASSERT_EQ(buckets[i].rtt_avg, mean) << "bucket " << i;
        std::vector<std::uint64_t> sorted = r.rtts;
        std::sort(sorted.begin(), sorted.end());
        for (std::size_t p = 0; p < kSeriesPercentiles.size(); ++p) {
          // This is the nearest rank, ceil(p × n / 100) and at least 1. For example, p = 50 over 3
          // values gives (150 + 99) / 100 = 2, the second smallest.
          const std::size_t rank =
              std::max<std::size_t>(1, (kSeriesPercentiles[p] * sorted.size() + 99) / 100);
          ASSERT_EQ(buckets[i].rtt_percentiles[p], sorted[rank - 1]) << "bucket " << i;
        }
      }
      // Growth and restarts count in the later record's bucket, so the buckets must add up exactly
      // to the window summary.
      const WindowSummary<ClientStats> whole = summarize_window(b, window);
      EXPECT_EQ(sum.records, whole.records);
      EXPECT_EQ(sum.restarts, whole.restarts);
      EXPECT_EQ(sum.growth, whole.growth);
    }
  }
}

// A restart inside a bucket counts there, growth across it is not counted, and a bucket that
// holds one record still shows the interval it reports; buckets without records are present.
TEST(Series, SmallCases) {
  TagBuffer<ServerStats> b(16, Clock::time_point{});
  const struct {
    std::int64_t t;
    std::uint64_t uptime, received;
  } records[] = {{0, 1, 10}, {10, 2, 30}, {12, 1, 5}, {13, 2, 9}, {40, 3, 20}};
  for (const auto& r : records) {
    ServerStats s;
    s.timestamp = r.t;
    s.uptime_ms = r.uptime;
    s.packets_received = r.received;
    b.insert(s, Clock::time_point{});
  }
  const auto got = series_window(b, Window{at(0), at(50)}, 5);
  ASSERT_TRUE(got);
  const auto& buckets = got->second;
  // With width 10, bucket 1 holds t = 10, 12 and 13. Received grows by 30 − 10 = 20 from t = 0.
  // The drop in uptime at t = 12 is a restart with no growth. t = 13 then adds 9 − 5 = 4. Bucket 4
  // gets 20 − 9 = 11 across the empty buckets.
  const std::uint64_t want_records[] = {1, 3, 0, 0, 1};
  const std::uint64_t want_received[] = {0, 20 + 4, 0, 0, 11};
  const std::uint64_t want_restarts[] = {0, 1, 0, 0, 0};
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(buckets[i].run.window.records, want_records[i]);
    EXPECT_EQ(buckets[i].run.window.growth[0], want_received[i]);  // packets_received
    EXPECT_EQ(buckets[i].run.window.restarts, want_restarts[i]);
  }
  // An open end with a start past every record selects nothing, so no series comes back.
  EXPECT_FALSE(series_window(b, Window{at(100), std::nullopt}, 5));
  // Two bounds still give a grid, here with 4 empty buckets.
  const auto empty = series_window(b, Window{at(100), at(200)}, 4);
  ASSERT_TRUE(empty);
  for (const auto& bucket : empty->second) EXPECT_EQ(bucket.run.window.records, 0u);
}

}  // namespace
}  // namespace larkspur::storage
