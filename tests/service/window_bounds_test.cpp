// The window parameters and the summary and overview documents.
#include "service/window_bounds.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "service/documents.hpp"

namespace larkspur::service {
namespace {

using storage::WindowBound;
using Kind = WindowBound::Kind;

// Nanoseconds per second. Every bound and timestamp in these tests is counted in nanoseconds since
// the epoch.
constexpr std::int64_t kSecond = 1'000'000'000;

TEST(WindowBounds, Parse) {
  struct Case {
    const char* text;
    std::optional<WindowBound> expected;  // nullopt: invalid
  };
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  // A relative bound is "-" followed by decimal digits (leading zeros allowed) and one unit of s,
  // m, h or d, held as nanoseconds back. For example -15m is 900 s, or 900 * kSecond. For 106752
  // days, 9223372800 s exceeds what int64 nanoseconds hold, so the value saturates at max. An
  // absolute bound needs full date and time with a zone: 02:00:00.5 at +02:00 is 00:00:00.5 UTC.
  const Case cases[] = {
      {"-60s", WindowBound{Kind::Relative, 60 * kSecond}},
      {"-0s", WindowBound{Kind::Relative, 0}},
      {"-15m", WindowBound{Kind::Relative, 900 * kSecond}},
      {"-2h", WindowBound{Kind::Relative, 7200 * kSecond}},
      {"-1d", WindowBound{Kind::Relative, 86400 * kSecond}},
      {"-007s", WindowBound{Kind::Relative, 7 * kSecond}},
      {"-106752d", WindowBound{Kind::Relative, max}},  // beyond 64-bit nanoseconds: saturated
      {"-99999999999999999999999s", WindowBound{Kind::Relative, max}},
      {"2024-01-01T00:00:00Z", WindowBound{Kind::Absolute, 1'704'067'200 * kSecond}},
      {"2024-01-01T02:00:00.5+02:00",
       WindowBound{Kind::Absolute, 1'704'067'200 * kSecond + 500'000'000}},
      {"1970-01-01T00:00:00Z", WindowBound{Kind::Absolute, 0}},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"-s", std::nullopt},
      {"-60", std::nullopt},
      {"60s", std::nullopt},
      {"-60S", std::nullopt},
      {"-60ms", std::nullopt},
      {"-6.5s", std::nullopt},
      {"-+6s", std::nullopt},
      {"- 6s", std::nullopt},
      {"-60w", std::nullopt},
      {"+60s", std::nullopt},
      {"2024-01-01", std::nullopt},
      {"2024-13-01T00:00:00Z", std::nullopt},
      {"2300-01-01T00:00:00Z", std::nullopt},  // outside 64-bit nanoseconds, as for payloads
      {"now", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The error names the first argument and quotes the text exactly.
    const auto from = parse_window_bound("from", c.text);
    if (c.expected) {
      ASSERT_TRUE(from.ok()) << from.error();
      EXPECT_EQ(from.value(), *c.expected);
    } else {
      ASSERT_FALSE(from.ok());
      EXPECT_EQ(from.error(), "invalid from: '" + std::string(c.text) + "'");
    }
  }
}

// from, to and anchor are checked in that order and the first failure is reported, with anchor
// matched case-sensitively. Without an anchor, a relative bound stays Relative and a missing from
// stays empty.
TEST(WindowBounds, ParseWindowReportsFromFirst) {
  const std::optional<std::string> none;
  EXPECT_EQ(parse_window(std::string("x"), std::string("y"), std::string("z"), 0).error(),
            "invalid from: 'x'");
  EXPECT_EQ(parse_window(none, std::string("y"), std::string("z"), 0).error(), "invalid to: 'y'");
  EXPECT_EQ(parse_window(none, none, std::string("Now"), 0).error(), "invalid anchor: 'Now'");
  const auto w = parse_window(none, std::string("-1m"), none, 0);
  ASSERT_TRUE(w.ok());
  EXPECT_FALSE(w->from);
  EXPECT_EQ(w->to, (WindowBound{Kind::Relative, 60 * kSecond}));
}

// anchor=now makes relative bounds instants back from now; a relative from alone ends the window
// at now, inclusive, as it ends at the newest record without the anchor.
TEST(WindowBounds, AnchorNowCountsBackFromTheClock) {
  // With now at 1000 s, -5m becomes the absolute instant 700 s. A missing to becomes now plus one
  // nanosecond. A saturated bound gives now - INT64_MAX, which stays within range because now is
  // positive. Anchor "newest" leaves bounds Relative, and with no bounds there is nothing to
  // resolve.
  const std::int64_t now = 1000 * kSecond;
  const auto at = [](std::int64_t t) { return WindowBound{Kind::Absolute, t}; };
  const std::optional<std::string> none;
  const struct {
    std::optional<std::string> from, to, anchor;
    std::optional<WindowBound> want_from, want_to;
  } cases[] = {
      {"-5m", none, "now", at(now - 300 * kSecond), at(now + 1)},
      {"-5m", "-1m", "now", at(now - 300 * kSecond), at(now - 60 * kSecond)},
      {"1970-01-01T00:00:10Z", "-1s", "now", at(10 * kSecond), at(now - kSecond)},
      {none, none, "now", std::nullopt, std::nullopt},
      {"-5m", none, "newest", WindowBound{Kind::Relative, 300 * kSecond}, std::nullopt},
      {"-99999999999d", none, "now", at(now - INT64_MAX), at(now + 1)},  // saturated back
  };
  for (const auto& c : cases) {
    const auto w = parse_window(c.from, c.to, c.anchor, now);
    ASSERT_TRUE(w.ok()) << w.error();
    EXPECT_EQ(w->from, c.want_from) << c.from.value_or("none");
    EXPECT_EQ(w->to, c.want_to) << c.to.value_or("none");
  }
}

// A client summary with buffer metadata over 6..9 (count 4) and a window of 3 records, sequences
// 7..9, timestamps 1 s to 3 s. last_seen is 4 s plus 5 ns, and there is one restart. Every growth
// counter is 2 except sent at 8.
storage::SummaryResponse<models::ClientStats> client_summary() {
  storage::SummaryResponse<models::ClientStats> r;
  r.metadata = {.capacity = 10, .min_sequence = 6, .max_sequence = 9, .count = 4};
  r.newest_timestamp = 3 * kSecond;
  r.last_seen = 4 * kSecond + 5;
  auto& s = r.summary;
  s.records = 3;
  s.first_sequence = 7;
  s.last_sequence = 9;
  s.first_timestamp = kSecond;
  s.last_timestamp = 3 * kSecond;
  s.restarts = 1;
  s.growth.fill(2);
  s.growth[0] = 8;  // sent
  s.rtt = storage::RttSummary{1, 9, 5, 4, 8, 9};
  return r;
}

// With 2 lost of 8 sent, loss_ratio is 2 / 8 = 0.25. The RTT figures {1, 9, 5, 4, 8, 9} appear as
// min, max, avg, p50, p95 and p99.
const char* const kClientSummaryObject =
    R"({"duplicated":2,"icmp_host_unreachable":2,"icmp_network_unreachable":2,)"
    R"("icmp_port_unreachable":2,"last_seen":"1970-01-01T00:00:04.000000005Z","loss_ratio":0.25,)"
    R"("lost":2,"received":2,"recv_error":2,"reordered":2,"restarts":1,)"
    R"("rtt_ns":{"avg":5,"max":9,"min":1,"p50":4,"p95":8,"p99":9},"send_error":2,"sent":8,)"
    R"("too_high":2,"too_low":2})";

TEST(WindowDocuments, Summary) {
  // silent_seconds is now minus last_seen: 64 s + 4 ns minus 4 s + 5 ns gives 59.999999999 s,
  // shown as whole seconds, 59.
  EXPECT_EQ(
      format_summary_result(Summary{client_summary()}, 64 * kSecond + 4),
      std::string(R"({"metadata":{"capacity":10,"count":4,"max_sequence":9,"min_sequence":6},)") +
          R"("silent_seconds":59,"summary":)" + kClientSummaryObject +
          R"(,"window":{"first_sequence":7,"from":"1970-01-01T00:00:01.000000000Z",)"
          R"("last_sequence":9,"records":3,"to":"1970-01-01T00:00:03.000000000Z"}})");

  // No sent packets: no loss ratio. Server summaries have neither it nor RTT figures.
  auto none_sent = client_summary();
  // With nothing sent, the loss ratio would divide by zero, so it is written as null.
  none_sent.summary.growth[0] = 0;
  EXPECT_NE(format_summary_result(Summary{none_sent}, 0).find(R"("loss_ratio":null,)"),
            std::string::npos);
  storage::SummaryResponse<models::ServerStats> server;
  server.metadata = {.capacity = 4, .min_sequence = 0, .max_sequence = 0, .count = 1};
  server.summary.records = 1;
  server.summary.growth = {1, 2, 3, 4, 5, 6};
  // Growth {1..6} appears as packets_received 1, packets_sent 2, invalid_key 3, decode_error 4,
  // recv_error 5 and send_error 6. This response leaves last_seen at zero, and silent_seconds
  // comes out null.
  EXPECT_EQ(
      format_summary_result(Summary{server}, 5),
      R"({"metadata":{"capacity":4,"count":1,"max_sequence":0,"min_sequence":0},)"
      R"("silent_seconds":null,"summary":{)"
      R"("decode_error":4,"invalid_key":3,"last_seen":"1970-01-01T00:00:00.000000000Z",)"
      R"("packets_received":1,"packets_sent":2,"recv_error":5,"restarts":0,"send_error":6},)"
      R"("window":{"first_sequence":0,"from":"1970-01-01T00:00:00.000000000Z","last_sequence":0,)"
      R"("records":1,"to":"1970-01-01T00:00:00.000000000Z"}})");

  // Unknown tag, empty window: {} as status answers.
  EXPECT_EQ(format_summary_result(NotFound{}, 0), "{}");
  auto empty = client_summary();
  empty.summary.records = 0;
  // A window with no records formats as {}, even though buffer metadata is present.
  EXPECT_EQ(format_summary_result(Summary{empty}, 0), "{}");
  EXPECT_THROW(format_summary_result(Busy{}, 0), std::logic_error);
}

TEST(WindowDocuments, Overview) {
  Overview o;
  o.tags.push_back({"a", Summary{client_summary()}});
  const std::string head =
      R"({"count":1,"tags":[{"count":4,"last_seen":"1970-01-01T00:00:04.000000005Z",)"
      R"("last_timestamp":"1970-01-01T00:00:03.000000000Z","max_sequence":9,"min_sequence":6,)";
  // last_seen is 4 s + 5 ns and now is 64 s + 5 ns, exactly 60 s later. That does not exceed
  // silent_after 60, so the tag is not silent.
  EXPECT_EQ(format_overview_result(o, "client", 60, 64 * kSecond + 5),
            head + R"("silent":false,"silent_seconds":60,"summary":)" + kClientSummaryObject +
                R"(,"tag":"a"}],"type":"client"})");
  // Silent only beyond silent_after; a clock stepped back counts as 0 s.
  const struct {
    std::uint64_t silent_after;
    std::int64_t now;
    const char* silent;
  } cases[] = {{60, 64 * kSecond + 6, R"("silent":true,"silent_seconds":60,)"},
               {0, 4 * kSecond + 6, R"("silent":true,"silent_seconds":0,)"},
               {0, 4 * kSecond + 5, R"("silent":false,"silent_seconds":0,)"},
               {5, 0, R"("silent":false,"silent_seconds":0,)"},
               {UINT64_MAX, INT64_MAX, R"("silent":false,"silent_seconds":9223372032,)"}};
  // One nanosecond past the limit makes the tag silent, while exactly at the limit it is not. A
  // now before last_seen counts as 0 s. At the extremes, INT64_MAX minus 4000000005 ns is
  // 9223372032 s, and a silent_after of UINT64_MAX is never exceeded.
  for (const auto& c : cases) {
    EXPECT_NE(format_overview_result(o, "client", c.silent_after, c.now).find(c.silent),
              std::string::npos)
        << c.silent;
  }
  EXPECT_EQ(format_overview_result(Overview{}, "server", 60, 0),
            R"({"count":0,"tags":[],"type":"server"})");
  // StorageError must be answered by the caller, so the overview formatter throws rather than
  // write a document.
  EXPECT_THROW(format_overview_result(StorageError{}, "client", 60, 0), std::logic_error);
}

}  // namespace
}  // namespace larkspur::service
