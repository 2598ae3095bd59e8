/*
 * Tests the larkspur timestamp helpers. parse_timestamp reads date-time text into signed 64-bit
 * nanoseconds since the Unix epoch, with an Ok, OutOfRange or Invalid status. format_timestamp and
 * append_timestamp write the fixed UTC form with nine fraction digits. Table tests pin offsets,
 * leap days, leap-second folding and the exact int64 limits, and the format table feeds each text
 * back through the parser. A sweep checks formatted calendar fields against std::chrono's civil
 * calendar across the whole range, and a last test covers the duration_text and instant_text log
 * forms.
 */
#include "util/time.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

using larkspur::util::format_timestamp;
using larkspur::util::parse_timestamp;
using larkspur::util::TimestampParse;

namespace {

// The int64 limits are the edges of the storable range: kMax formats as
// 2262-04-11T23:47:16.854775807Z and kMin as 1677-09-21T00:12:43.145224192Z, as the tables below
// require.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
// 1970 through 2023 hold 19,723 days (54 × 365 plus 13 leap days), and 19,723 × 86,400 s × 10^9
// gives this value.
constexpr std::int64_t kNewYear2024 = 1'704'067'200'000'000'000;  // 2024-01-01T00:00:00Z

// One parse expectation; rows whose status is not Ok carry 0 for nanos, which is never read.
struct ParseCase {
  const char* name;
  const char* text;
  TimestampParse status;
  std::int64_t nanos;  // checked when status == Ok
};

TEST(Timestamp, ParseTable) {
  // An offset is subtracted from the local time, so 02:00 at +02:00 is 00:00Z, and 00:00 at +00:01
  // is one minute before the epoch (-60 s). This is also how an in-range local time can land
  // outside int64 once shifted.
  const ParseCase cases[] = {
      {"epoch", "1970-01-01T00:00:00Z", TimestampParse::Ok, 0},
      {"utc", "2024-01-01T00:00:00Z", TimestampParse::Ok, kNewYear2024},
      {"positive offset", "2024-01-01T02:00:00+02:00", TimestampParse::Ok, kNewYear2024},
      {"negative offset", "2023-12-31T19:00:00-05:00", TimestampParse::Ok, kNewYear2024},
      {"offset with minutes", "2024-01-01T05:45:00+05:45", TimestampParse::Ok, kNewYear2024},
      {"zero offset", "2024-01-01T00:00:00-00:00", TimestampParse::Ok, kNewYear2024},
      {"lower-case t and z", "2024-01-01t00:00:00z", TimestampParse::Ok, kNewYear2024},
      {"space separator", "2024-01-01 00:00:00Z", TimestampParse::Ok, kNewYear2024},
      {"one fraction digit", "2024-01-01T00:00:00.5Z", TimestampParse::Ok,
       kNewYear2024 + 500'000'000},
      {"nine fraction digits", "2024-01-01T00:00:00.123456789Z", TimestampParse::Ok,
       kNewYear2024 + 123'456'789},
      {"fraction beyond nine digits truncated", "2024-01-01T00:00:00.1234567899999Z",
       TimestampParse::Ok, kNewYear2024 + 123'456'789},
      {"fraction with offset", "2024-01-01T01:00:00.000000001+01:00", TimestampParse::Ok,
       kNewYear2024 + 1},
      {"before 1970 with fraction", "1969-12-31T23:59:59.5Z", TimestampParse::Ok, -500'000'000},
      {"before 1970 via offset", "1970-01-01T00:00:00+00:01", TimestampParse::Ok, -60'000'000'000},
      {"leap day 2024", "2024-02-29T00:00:00Z", TimestampParse::Ok, 1'709'164'800'000'000'000},
      {"leap day 2000", "2000-02-29T00:00:00Z", TimestampParse::Ok, 951'782'400'000'000'000},
      {"leap second folds into next minute", "2016-12-31T23:59:60Z", TimestampParse::Ok,
       1'483'228'800'000'000'000},
      {"largest instant", "2262-04-11T23:47:16.854775807Z", TimestampParse::Ok, kMax},
      {"largest instant via offset", "2262-04-12T01:47:16.854775807+02:00", TimestampParse::Ok,
       kMax},
      {"smallest instant", "1677-09-21T00:12:43.145224192Z", TimestampParse::Ok, kMin},
      {"one past largest", "2262-04-11T23:47:16.854775808Z", TimestampParse::OutOfRange, 0},
      {"one before smallest", "1677-09-21T00:12:43.145224191Z", TimestampParse::OutOfRange, 0},
      {"smallest pushed out by offset", "1677-09-21T00:12:43.145224192+00:01",
       TimestampParse::OutOfRange, 0},
      {"year 3000", "3000-01-01T00:00:00Z", TimestampParse::OutOfRange, 0},
      {"year 0000", "0000-01-01T00:00:00Z", TimestampParse::OutOfRange, 0},
      {"year 9999", "9999-12-31T23:59:59.999999999Z", TimestampParse::OutOfRange, 0},
      {"empty", "", TimestampParse::Invalid, 0},
      {"date only", "2024-01-01", TimestampParse::Invalid, 0},
      {"no zone", "2024-01-01T00:00:00", TimestampParse::Invalid, 0},
      {"month 13", "2024-13-01T00:00:00Z", TimestampParse::Invalid, 0},
      {"month 0", "2024-00-01T00:00:00Z", TimestampParse::Invalid, 0},
      {"day 0", "2024-01-00T00:00:00Z", TimestampParse::Invalid, 0},
      {"april 31", "2024-04-31T00:00:00Z", TimestampParse::Invalid, 0},
      {"feb 29 in common year", "2023-02-29T00:00:00Z", TimestampParse::Invalid, 0},
      {"feb 29 in 1900", "1900-02-29T00:00:00Z", TimestampParse::Invalid, 0},
      {"hour 24", "2024-01-01T24:00:00Z", TimestampParse::Invalid, 0},
      {"minute 60", "2024-01-01T23:60:00Z", TimestampParse::Invalid, 0},
      {"second 61", "2024-01-01T23:59:61Z", TimestampParse::Invalid, 0},
      {"dot without digits", "2024-01-01T00:00:00.Z", TimestampParse::Invalid, 0},
      {"offset without colon", "2024-01-01T00:00:00+0200", TimestampParse::Invalid, 0},
      {"offset hour 24", "2024-01-01T00:00:00+24:00", TimestampParse::Invalid, 0},
      {"offset minute 60", "2024-01-01T00:00:00+02:60", TimestampParse::Invalid, 0},
      {"offset with seconds", "2024-01-01T00:00:00+02:00:00", TimestampParse::Invalid, 0},
      {"single-digit month", "2024-1-01T00:00:00Z", TimestampParse::Invalid, 0},
      {"five-digit year", "12024-01-01T00:00:00Z", TimestampParse::Invalid, 0},
      {"signed year", "-2024-01-01T00:00:00Z", TimestampParse::Invalid, 0},
      {"other separator", "2024-01-01X00:00:00Z", TimestampParse::Invalid, 0},
      {"trailing space", "2024-01-01T00:00:00Z ", TimestampParse::Invalid, 0},
      {"leading space", " 2024-01-01T00:00:00Z", TimestampParse::Invalid, 0},
      {"double zone", "2024-01-01T00:00:00ZZ", TimestampParse::Invalid, 0},
      {"space before zone", "2024-01-01T00:00:00.5 Z", TimestampParse::Invalid, 0},
      {"slashes", "2024/01/01T00:00:00Z", TimestampParse::Invalid, 0},
      {"words", "yesterday", TimestampParse::Invalid, 0},
  };
  // SCOPED_TRACE tags every failure inside the loop with the row's name, because all rows share
  // one set of EXPECT lines.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto got = parse_timestamp(tc.text);
    EXPECT_EQ(got.status, tc.status);
    // Nanos are compared only when both sides are Ok, so a wrong status is reported once instead
    // of also comparing an unset value.
    if (tc.status == TimestampParse::Ok && got.status == TimestampParse::Ok) {
      EXPECT_EQ(got.nanos, tc.nanos);
    }
  }
}

// Negative instants floor toward the earlier second, so -1 ns formats as 23:59:59.999999999 on the
// previous day, not as a negative fraction.
TEST(Timestamp, FormatTable) {
  const struct {
    std::int64_t nanos;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00.000000000Z"},
      {1, "1970-01-01T00:00:00.000000001Z"},
      {-1, "1969-12-31T23:59:59.999999999Z"},
      {-500'000'000, "1969-12-31T23:59:59.500000000Z"},
      {-1'000'000'000, "1969-12-31T23:59:59.000000000Z"},
      {kNewYear2024 + 123'456'789, "2024-01-01T00:00:00.123456789Z"},
      {951'782'400'000'000'000, "2000-02-29T00:00:00.000000000Z"},
      {kMax, "2262-04-11T23:47:16.854775807Z"},
      {kMin, "1677-09-21T00:12:43.145224192Z"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    EXPECT_EQ(format_timestamp(tc.nanos), tc.text);
    const auto back = parse_timestamp(tc.text);
    // ASSERT ends the test on a failed parse so that back.nanos is not compared for text the
    // parser rejected.
    ASSERT_EQ(back.status, TimestampParse::Ok);
    EXPECT_EQ(back.nanos, tc.nanos);
  }
}

TEST(Timestamp, AppendKeepsExistingText) {
  // The existing prefix must survive, so append_timestamp adds to out rather than replacing it.
  std::string out = "at ";
  larkspur::util::append_timestamp(out, 0);
  EXPECT_EQ(out, "at 1970-01-01T00:00:00.000000000Z");
}

// Walks the whole storable range in steps of a prime number of seconds and checks the calendar
// date against the standard library's civil calendar, and that parsing gives the instant back.
TEST(Timestamp, AgreesWithStdCalendarAcrossTheRange) {
  using namespace std::chrono;
  // The 3,607-second remainder shifts the time of day on each step, so hours, minutes and seconds
  // all vary over the sweep.
  constexpr std::int64_t kStepSeconds = 86'400 * 13 + 3'607;
  // One second of margin at each end keeps s × 10^9 plus a fraction up to 999,999,999 inside
  // int64. For example, last = 9,223,372,035 gives at most 9,223,372,035,999,999,999, which is
  // below kMax.
  const std::int64_t first = kMin / 1'000'000'000 + 1;
  const std::int64_t last = kMax / 1'000'000'000 - 1;
  int checked = 0;
  for (std::int64_t s = first; s <= last; s += kStepSeconds) {
    // Masking with a positive value gives a non-negative number even for negative s, so the
    // fraction lies in [0, 999,999,999]. The instant's whole second is therefore exactly s, which
    // is what the expectation is built from. For example, s = 5 gives 5,000,000,005.
    const std::int64_t nanos = s * 1'000'000'000 + (s & 0x3FFFFFFF) % 1'000'000'000;
    const std::string text = format_timestamp(nanos);
    const sys_seconds tp{seconds{s}};
    // floor<days> rounds toward negative infinity, so an instant before 1970 gets its own calendar
    // day and a non-negative time of day.
    const year_month_day ymd{floor<days>(tp)};
    const hh_mm_ss hms{tp - floor<days>(tp)};
    char expect[32];
    std::snprintf(expect, sizeof expect, "%04d-%02u-%02uT%02d:%02d:%02d", int(ymd.year()),
                  unsigned(ymd.month()), unsigned(ymd.day()), int(hms.hours().count()),
                  int(hms.minutes().count()), int(hms.seconds().count()));
    // Only the first 19 characters (date through seconds) are compared; the fraction is covered by
    // the round trip below.
    ASSERT_EQ(text.substr(0, 19), expect) << nanos;
    const auto back = parse_timestamp(text);
    ASSERT_EQ(back.status, TimestampParse::Ok) << text;
    ASSERT_EQ(back.nanos, nanos) << text;
    ++checked;
  }
  // About 18.4e9 seconds divided by 1,126,807-second steps gives roughly 16,370 iterations, so
  // this catches a loop that stopped early or never ran.
  EXPECT_GT(checked, 10'000);
}

// Log texts of durations and monotonic instants: seconds, a duration's trailing zeros dropped,
// an instant's nine fractional digits kept.
TEST(LogTimeText, DurationsAndInstants) {
  using namespace std::chrono_literals;
  const struct {
    std::chrono::nanoseconds d;
    const char* text;
  } durations[] = {
      {86400s, "86400s"}, {22500ms, "22.5s"}, {20ms, "0.02s"}, {0ns, "0s"}, {1ns, "0.000000001s"},
  };
  // Trailing fraction zeros are dropped, and a whole number keeps no decimal point: 22,500 ms
  // gives 22.5s, 0 ns gives 0s.
  for (const auto& c : durations) EXPECT_EQ(larkspur::util::duration_text(c.d), c.text);
  // The time_point holds 1,234,500 ms since the steady clock's epoch, and instant_text prints that
  // offset in seconds.
  const std::chrono::steady_clock::time_point at(1234500ms);
  EXPECT_EQ(larkspur::util::instant_text(at), "Instant(1234.500000000s)");
  EXPECT_EQ(larkspur::util::instant_text(std::chrono::steady_clock::time_point(5s)),
            "Instant(5.000000000s)");
}

}  // namespace
