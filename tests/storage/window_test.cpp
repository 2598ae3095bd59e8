#include "storage/window.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "storage/tag_buffer.hpp"
#include "storage/window_select.hpp"
#include "support/stats_fixtures.hpp"

namespace larkspur::storage {
namespace {

using models::ClientStats;
using models::ServerStats;

constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
constexpr auto kMax = std::numeric_limits<std::int64_t>::max();

WindowBound at(std::int64_t t) { return {WindowBound::Kind::Absolute, t}; }
WindowBound back(std::int64_t d) { return {WindowBound::Kind::Relative, d}; }

// A client record at `timestamp`; uptime rises with each call unless given.
ClientStats client(std::int64_t timestamp, std::uint64_t uptime_ms = 0) {
  ClientStats s;
  s.timestamp = timestamp;
  s.uptime_ms = uptime_ms;
  return s;
}

TagBuffer<ClientStats> ring(std::uint64_t capacity, const std::vector<std::int64_t>& timestamps) {
  TagBuffer<ClientStats> b(capacity, Clock::time_point{});
  std::uint64_t uptime = 0;
  for (std::int64_t t : timestamps) b.insert(client(t, ++uptime), Clock::time_point{});
  return b;
}

std::vector<std::uint64_t> sequences(const std::vector<Record<ClientStats>>& records) {
  std::vector<std::uint64_t> out;
  for (const auto& r : records) out.push_back(r.sequence);
  return out;
}

TEST(Window, ResolveAgainstNewest) {
  struct Case {
    const char* name;
    Window window;
    std::int64_t newest;
    std::int64_t from;
    std::optional<std::int64_t> to;
  };
  const Case cases[] = {
      {"absent bounds take everything", {}, 500, kMin, std::nullopt},
      {"absolute bounds stay", {at(100), at(200)}, 500, 100, 200},
      {"relative bounds count back from the newest", {back(60), back(0)}, 500, 440, 500},
      {"relative from alone is closed at the newest", {back(600), std::nullopt}, 500, -100, 501},
      {"relative bound saturates",
       {back(std::numeric_limits<std::int64_t>::max()), {}},
       -10,
       kMin,
       -9},
      {"closed at the greatest instant", {back(1), {}}, kMax, kMax - 1, std::nullopt},
      {"absolute from alone stays open", {at(100), {}}, 500, 100, std::nullopt},
      {"absent from with relative to", {{}, back(10)}, 500, kMin, 490},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TimeRange r = resolve_window(c.window, c.newest);
    EXPECT_EQ(r.from, c.from);
    EXPECT_EQ(r.to, c.to);
  }
  EXPECT_TRUE((TimeRange{5, 5}.empty()));
  EXPECT_TRUE((TimeRange{6, 5}.empty()));
  EXPECT_FALSE((TimeRange{5, 6}.empty()));
  EXPECT_FALSE((TimeRange{5, std::nullopt}.empty()));
}

TEST(Window, Selection) {
  struct Case {
    const char* name;
    std::uint64_t capacity;
    std::vector<std::int64_t> timestamps;  // inserted in order: sequence i has timestamps[i]
    Window window;
    std::uint64_t limit;
    std::vector<std::uint64_t> expected;
  };
  const std::uint64_t all = UINT64_MAX;
  const std::vector<std::int64_t> steps = {10, 20, 20, 20, 30, 40};
  const std::vector<std::int64_t> shuffled = {10, 30, 20, 40, 20, 50};
  const Case cases[] = {
      {"everything", 8, steps, {}, all, {0, 1, 2, 3, 4, 5}},
      {"from takes every equal timestamp", 8, steps, {at(20), {}}, all, {1, 2, 3, 4, 5}},
      {"to leaves out every equal timestamp", 8, steps, {{}, at(20)}, all, {0}},
      {"equal timestamps on both edges", 8, steps, {at(20), at(30)}, all, {1, 2, 3}},
      {"between records", 8, steps, {at(11), at(19)}, all, {}},
      {"after the newest", 8, steps, {at(41), {}}, all, {}},
      {"before the oldest", 8, steps, {{}, at(10)}, all, {}},
      {"from equal to to", 8, steps, {at(20), at(20)}, all, {}},
      {"from after to", 8, steps, {at(30), at(20)}, all, {}},
      {"limit keeps the lowest sequences", 8, steps, {at(20), {}}, 2, {1, 2}},
      {"limit 0", 8, steps, {}, 0, {}},
      {"relative from", 8, steps, {back(10), {}}, all, {4, 5}},
      {"relative to 0 leaves out the newest", 8, steps, {back(20), back(0)}, all, {1, 2, 3, 4}},
      {"relative window of the newest only", 8, steps, {back(0), {}}, all, {5}},
      {"non-monotonic: in sequence order", 8, shuffled, {at(20), at(50)}, all, {1, 2, 3, 4}},
      {"non-monotonic: a middle window", 8, shuffled, {at(20), at(31)}, all, {1, 2, 4}},
      {"non-monotonic: limit", 8, shuffled, {at(20), at(31)}, 2, {1, 2}},
      {"non-monotonic: relative to the highest sequence, closed there",
       8,
       {10, 50, 30},
       {back(15), {}},
       all,
       {2}},
      // Capacity 4 holds sequences 2..5 (20, 40, 20, 50): still descending once.
      {"wrapped, non-monotonic", 4, shuffled, {at(20), at(45)}, all, {2, 3, 4}},
      // Capacity 4 holds 2..5 (20, 20, 30, 40) in slots 2, 3, 0, 1: a search over two runs.
      {"wrapped, monotonic", 4, steps, {at(25), {}}, all, {4, 5}},
      {"wrapped, monotonic, across the seam", 4, steps, {at(20), at(40)}, all, {2, 3, 4}},
      {"empty ring", 4, {}, {}, all, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto b = ring(c.capacity, c.timestamps);
    EXPECT_EQ(sequences(select_window(b, c.window, c.limit)), c.expected);
  }
}

// A client record with every summarised field drawn at random around a drifting clock: uptime
// and counters mostly rise (with restarts), timestamps mostly rise (with repeats and steps back).
ClientStats random_client(std::mt19937_64& rng, std::int64_t& t, ClientStats prev, bool disorder) {
  ClientStats s = prev;
  t += static_cast<std::int64_t>(rng() % 3);  // repeats are common
  if (disorder && rng() % 64 == 0) t -= 5;
  s.timestamp = t;
  if (rng() % 97 == 0) {
    s = ClientStats{};  // the agent restarted
    s.timestamp = t;
  }
  s.uptime_ms += rng() % 1000;
  s.sent += 10;
  s.received += 10 - rng() % 3;
  s.lost += rng() % 4 == 0 ? rng() % 5 : 0;
  s.too_low = rng() % 3;
  s.rtt_avg_ns = 20'000'000 + rng() % 4'000'000;
  s.rtt_min_ns = s.rtt_avg_ns - rng() % 1'000'000;
  s.rtt_max_ns = s.rtt_avg_ns + rng() % 9'000'000;
  return s;
}

void expect_same_summary(const WindowSummary<ClientStats>& got,
                         const WindowSummary<ClientStats>& want) {
  EXPECT_EQ(got.records, want.records);
  if (want.records == 0) return;
  EXPECT_EQ(got.first_sequence, want.first_sequence);
  EXPECT_EQ(got.last_sequence, want.last_sequence);
  EXPECT_EQ(got.first_timestamp, want.first_timestamp);
  EXPECT_EQ(got.last_timestamp, want.last_timestamp);
  EXPECT_EQ(got.growth, want.growth);
  EXPECT_EQ(got.restarts, want.restarts);
  EXPECT_EQ(got.rtt, want.rtt);
}

// Window selections and summaries, over rings small enough to be one open block and large enough
// to hold many sealed blocks (whole, evicted from, straddling an edge, out of order inside), agree
// with a plain filter of the held records and a summary built record by record.
TEST(Window, ReadsAgreeWithAPlainFilterOfTheHeldRecords) {
  std::mt19937_64 rng(7);
  for (int trial = 0; trial < 120; ++trial) {
    const bool large = trial % 3 != 0;
    const std::uint64_t capacity = large ? 600 + rng() % 2000 : 1 + rng() % 12;
    TagBuffer<ClientStats> b(capacity, Clock::time_point{});
    std::int64_t t = 100;
    const int inserts = static_cast<int>(large ? rng() % 5000 : rng() % 30);
    const bool disorder = trial % 2 == 0;
    ClientStats prev;
    for (int i = 0; i < inserts; ++i) {
      prev = random_client(rng, t, prev, disorder);
      b.insert(prev, Clock::time_point{});
    }
    const auto held = b.dump();
    ASSERT_EQ(held.size(), std::min<std::uint64_t>(capacity, inserts));
    const std::int64_t span = t - 100 + 10;
    for (int w = 0; w < 8; ++w) {
      const std::int64_t from = 100 + static_cast<std::int64_t>(rng() % span);
      const Window window{at(from), at(from + static_cast<std::int64_t>(rng() % span))};
      std::vector<std::uint64_t> expected;
      SummaryBuilder<ClientStats> reference;
      for (const auto& r : held) {
        if (r.data.timestamp >= window.from->nanos && r.data.timestamp < window.to->nanos) {
          expected.push_back(r.sequence);
          reference.add(r.sequence, r.data);
        }
      }
      SCOPED_TRACE(testing::Message() << "trial " << trial << " window " << w);
      ASSERT_EQ(sequences(select_window(b, window, UINT64_MAX)), expected);
      const std::uint64_t limit = rng() % 700;
      expected.resize(std::min<std::uint64_t>(limit, expected.size()));
      ASSERT_EQ(sequences(select_window(b, window, limit)), expected);
      expect_same_summary(summarize_window(b, window), std::move(reference).finish());
    }
  }
}

TEST(Window, NearestRank) {
  struct Case {
    std::vector<std::uint64_t> values;
    unsigned p;
    std::uint64_t expected;
  };
  const Case cases[] = {
      {{7}, 50, 7},
      {{7}, 99, 7},
      {{4, 1, 3, 2}, 50, 2},
      {{4, 1, 3, 2}, 95, 4},
      {{5, 1, 4, 2, 3}, 50, 3},
      {{5, 1, 4, 2, 3}, 20, 1},
      {{5, 1, 4, 2, 3}, 21, 2},
  };
  for (auto c : cases) {
    SCOPED_TRACE(std::to_string(c.p) + " of " + std::to_string(c.values.size()));
    EXPECT_EQ(nearest_rank(c.values, c.p), c.expected);
  }
  // 100 values 1..100: the p-th percentile is p.
  std::vector<std::uint64_t> hundred;
  for (std::uint64_t v = 100; v >= 1; --v) hundred.push_back(v);
  for (unsigned p : {1u, 50u, 95u, 99u, 100u}) EXPECT_EQ(nearest_rank(hundred, p), p);
  // Many values (counted in buckets first): the same ranks as a sorted copy, for noise around a
  // base with spikes, a few distinct values, the extremes and a single repeated value.
  std::mt19937_64 rng(31);
  const std::vector<std::function<std::uint64_t(std::size_t)>> shapes = {
      [&](std::size_t) { return 20'000'000 + rng() % 4'000'000 + (rng() % 200 == 0 ? 3e8 : 0); },
      [&](std::size_t) { return rng() % 3; },
      [&](std::size_t i) { return i % 2 == 0 ? 0 : ~std::uint64_t{0}; },
      [&](std::size_t) { return 7; },
      [&](std::size_t) { return rng(); },
  };
  for (std::size_t s = 0; s < shapes.size(); ++s) {
    std::vector<std::uint64_t> values(5000 + rng() % 50000);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = shapes[s](i);
    std::vector<std::uint64_t> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    const std::array<unsigned, 5> ps{1, 50, 95, 99, 100};
    std::array<std::uint64_t, 5> got{};
    nearest_ranks(values, ps, got);
    for (std::size_t i = 0; i < ps.size(); ++i) {
      const std::size_t rank = (ps[i] * sorted.size() + 99) / 100;
      EXPECT_EQ(got[i], sorted[rank - 1]) << "shape " << s << " p" << ps[i];
    }
  }
}

// A relative `from` alone is "the last d before the newest record": a clock that steps back
// (the newest record is stamped before the others) or forward (one record stamped far ahead)
// does not pull the records stamped after the anchor into it, neither in the records selected
// nor in their summary. Absolute windows still reach past it.
TEST(Window, RelativeFromEndsAtTheAnchor) {
  constexpr std::int64_t s = 1'000'000'000;
  struct Case {
    const char* name;
    std::uint64_t capacity;
    std::vector<std::int64_t> timestamps;
    Window window;
    std::vector<std::uint64_t> expected;
  };
  // A full ring a year ahead of the newest record, which was stamped after a step back.
  const std::int64_t year = 365 * 86'400 * s;
  const std::vector<std::int64_t> back_step = {year, year + s, year + 2 * s, year + 3 * s, 50 * s};
  // One record stamped far ahead in the middle, then the clock is right again.
  const std::vector<std::int64_t> forward_step = {100 * s, 110 * s, year, 120 * s, 130 * s};
  const Case cases[] = {
      {"step back: the newest alone", 8, back_step, {back(60 * s), {}}, {4}},
      {"step back, wrapped", 4, back_step, {back(60 * s), {}}, {4}},
      {"step back: relative to", 8, back_step, {back(60 * s), back(0)}, {}},
      {"step back: absolute from still open", 8, back_step, {at(0), {}}, {0, 1, 2, 3, 4}},
      {"step forward: the future record left out", 8, forward_step, {back(25 * s), {}}, {1, 3, 4}},
      {"step forward, wrapped", 4, forward_step, {back(25 * s), {}}, {1, 3, 4}},
      {"step forward: newest in the future", 8, {100 * s, 110 * s, year}, {back(60 * s), {}}, {2}},
      {"ascending: the anchor is the end", 8, {10 * s, 20 * s, 30 * s}, {back(10 * s), {}}, {1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto b = ring(c.capacity, c.timestamps);
    EXPECT_EQ(sequences(select_window(b, c.window, UINT64_MAX)), c.expected);
    const auto summary = summarize_window(b, c.window);
    EXPECT_EQ(summary.records, c.expected.size());
    if (!c.expected.empty()) {
      EXPECT_EQ(summary.last_sequence, c.expected.back());
      if (c.window.from->kind == WindowBound::Kind::Relative) {
        EXPECT_LE(summary.last_timestamp, newest_timestamp(b));
      }
    }
  }
}

struct Sample {
  std::int64_t timestamp;
  std::uint64_t uptime_ms, sent, received, lost, too_low, rtt_avg, rtt_min, rtt_max;
};

ClientStats make(const Sample& s) {
  ClientStats c;
  c.timestamp = s.timestamp;
  c.uptime_ms = s.uptime_ms;
  c.sent = s.sent;
  c.received = s.received;
  c.lost = s.lost;
  c.too_low = s.too_low;
  c.rtt_avg_ns = s.rtt_avg;
  c.rtt_min_ns = s.rtt_min;
  c.rtt_max_ns = s.rtt_max;
  return c;
}

std::uint64_t growth(const WindowSummary<ClientStats>& s, std::string_view name) {
  const auto& fields = GrowthFields<ClientStats>::kFields;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].name == name) return s.growth[i];
  }
  ADD_FAILURE() << "no growth field " << name;
  return 0;
}

TEST(Window, GrowthFieldsFollowTheSchema) {
  std::vector<std::string_view> client, server;
  for (const auto& f : GrowthFields<ClientStats>::kFields) client.push_back(f.name);
  for (const auto& f : GrowthFields<ServerStats>::kFields) server.push_back(f.name);
  EXPECT_EQ(client, (std::vector<std::string_view>{
                        "sent", "received", "lost", "reordered", "duplicated", "too_low",
                        "too_high", "send_error", "recv_error", "icmp_port_unreachable",
                        "icmp_host_unreachable", "icmp_network_unreachable"}));
  EXPECT_EQ(server,
            (std::vector<std::string_view>{"packets_received", "packets_sent", "invalid_key",
                                           "decode_error", "recv_error", "send_error"}));
}

// A window with an agent restart inside it: the restart pair adds nothing and is counted; the
// RTT average is weighted by received growth; min, max and percentiles span every record.
TEST(Window, SummaryOfARestart) {
  const Sample samples[] = {
      // ts   uptime sent recv lost too_low avg  min  max
      {100, 1000, 10, 9, 1, 5, 500, 400, 900},     // 0: before the window
      {200, 2000, 20, 18, 2, 7, 100, 90, 300},     // 1
      {300, 3000, 30, 20, 10, 6, 200, 50, 250},    // 2: +10 sent, +2 recv, +8 lost
      {400, 500, 3, 3, 0, 0, 1000, 700, 1200},     // 3: restart: no growth counted
      {500, 1500, 13, 11, 2, 1, 300, 200, 400},    // 4: +10 sent, +8 recv, +2 lost
      {600, 2500, 23, 11, 12, 1, 9999, 1, 99999},  // 5: after the window
  };
  TagBuffer<ClientStats> b(8, Clock::time_point{});
  for (const auto& s : samples) b.insert(make(s), Clock::time_point{});

  const auto s = summarize_window(b, Window{at(200), at(600)});
  EXPECT_EQ(s.records, 4u);
  EXPECT_EQ(s.first_sequence, 1u);
  EXPECT_EQ(s.last_sequence, 4u);
  EXPECT_EQ(s.first_timestamp, 200);
  EXPECT_EQ(s.last_timestamp, 500);
  EXPECT_EQ(s.restarts, 1u);
  EXPECT_EQ(growth(s, "sent"), 20u);
  EXPECT_EQ(growth(s, "received"), 10u);
  EXPECT_EQ(growth(s, "lost"), 10u);
  EXPECT_EQ(growth(s, "too_low"), 7u + 6 + 0 + 1);  // per interval: every record's value
  ASSERT_TRUE(s.rtt);
  EXPECT_EQ(s.rtt->min, 50u);
  EXPECT_EQ(s.rtt->max, 1200u);
  EXPECT_EQ(s.rtt->avg, (2 * 200 + 8 * 300) / 10u);  // 280
  EXPECT_EQ(s.rtt->p50, 200u);                       // of 100, 200, 300, 1000
  EXPECT_EQ(s.rtt->p95, 1000u);
  EXPECT_EQ(s.rtt->p99, 1000u);

  // The status totals' rule over the whole ring gives the same growth as the whole-ring window.
  const auto whole = summarize_window(b, Window{});
  EXPECT_EQ(whole.records, 6u);
  EXPECT_EQ(growth(whole, "sent"), b.totals()[test::counter_index<ClientStats>("sent")]);
  EXPECT_EQ(growth(whole, "lost"), b.totals()[test::counter_index<ClientStats>("lost")]);
}

// too_low and too_high count one interval each: a window sums them, whatever their order, and
// a restart does not stop the sum (3, 6, 9 is 18, not the growth 6; 5, 5, 5 is 15, not 0).
TEST(Window, PerIntervalFieldsAreSummed) {
  const struct {
    std::vector<std::uint64_t> too_low;
    std::vector<std::uint64_t> uptime;
    std::uint64_t sum;
  } cases[] = {
      {{3, 6, 9}, {1, 2, 3}, 18},
      {{5, 5, 5}, {1, 2, 3}, 15},
      {{9, 0, 4}, {1, 2, 3}, 13},
      {{2, 7, 1}, {5, 1, 2}, 10},  // the agent restarted before the second record
  };
  for (const auto& c : cases) {
    TagBuffer<ClientStats> b(8, Clock::time_point{});
    for (std::size_t i = 0; i < c.too_low.size(); ++i) {
      ClientStats r =
          make(Sample{static_cast<std::int64_t>(10 * i), c.uptime[i], 0, 0, 0, 0, 0, 0, 0});
      r.too_low = c.too_low[i];
      r.too_high = 2 * c.too_low[i];
      b.insert(r, Clock::time_point{});
    }
    const auto s = summarize_window(b, Window{});
    EXPECT_EQ(growth(s, "too_low"), c.sum);
    EXPECT_EQ(growth(s, "too_high"), 2 * c.sum);
    EXPECT_EQ(growth(summarize_window(b, Window{at(10), std::nullopt}), "too_low"),
              c.sum - c.too_low[0]);
  }
}

TEST(Window, SummaryEdgeCases) {
  // No received growth anywhere: the plain mean, rounded down.
  TagBuffer<ClientStats> flat(8, Clock::time_point{});
  for (const Sample& s : {Sample{10, 1, 0, 5, 0, 0, 10, 1, 1}, Sample{20, 2, 0, 5, 0, 0, 11, 1, 1},
                          Sample{30, 3, 0, 5, 0, 0, 11, 1, 1}}) {
    flat.insert(make(s), Clock::time_point{});
  }
  EXPECT_EQ(summarize_window(flat, Window{}).rtt->avg, 10u);  // 32 / 3
  const auto one = summarize_window(flat, Window{at(20), at(21)});
  EXPECT_EQ(one.records, 1u);
  EXPECT_EQ(one.restarts, 0u);
  EXPECT_EQ(one.rtt->avg, 11u);
  EXPECT_EQ(summarize_window(flat, Window{at(21), at(30)}).records, 0u);
  EXPECT_EQ(summarize_window(flat, Window{at(30), at(10)}).records, 0u);
  EXPECT_EQ(summarize_window(TagBuffer<ClientStats>(4, Clock::time_point{}), Window{}).records, 0u);

  // Non-monotonic timestamps: the pairs are consecutive within the selected records, so the
  // record left out (sequence 1) does not split the pair (0, 2).
  TagBuffer<ClientStats> shuffled(8, Clock::time_point{});
  for (const Sample& s : {Sample{50, 1, 10, 0, 0, 0, 0, 0, 0}, Sample{90, 2, 15, 0, 0, 0, 0, 0, 0},
                          Sample{60, 3, 40, 0, 0, 0, 0, 0, 0}}) {
    shuffled.insert(make(s), Clock::time_point{});
  }
  const auto s = summarize_window(shuffled, Window{at(50), at(70)});
  EXPECT_EQ(s.records, 2u);
  EXPECT_EQ(growth(s, "sent"), 30u);
  EXPECT_EQ(s.first_timestamp, 50);
  EXPECT_EQ(s.last_timestamp, 60);
  EXPECT_EQ(s.last_sequence, 2u);

  // Server records have no RTT figures.
  TagBuffer<ServerStats> server(4, Clock::time_point{});
  server.insert(ServerStats{}, Clock::time_point{});
  const auto ss = summarize_window(server, Window{});
  EXPECT_EQ(ss.records, 1u);
  EXPECT_FALSE(ss.rtt);
}

}  // namespace
}  // namespace larkspur::storage
