// The text exposition writer and the registry: escaping, histogram series, grouping of families,
// and the request counts' labels, checked on the text a scrape gets.
#include "metrics/exposition.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <limits>
#include <string>

#include "metrics/metrics.hpp"

namespace larkspur::metrics {
namespace {

using namespace std::chrono_literals;

// Runs the callback against a Writer bound to a fresh string and returns everything it appended,
// so each test compares the exact scrape text.
std::string written(const std::function<void(Writer&)>& write) {
  std::string out;
  Writer w(out);
  write(w);
  return out;
}

// Each case writes one sample with a single label. Quote, backslash and newline in the value are
// escaped, and every other byte, non-ASCII bytes included, is copied unchanged.
TEST(Writer, EscapesLabelValuesAndHelpTexts) {
  const struct {
    const char* name;
    std::string value;
    std::string line;
  } cases[] = {
      {"plain", "run-1", R"(m{tag="run-1"} 1)"},
      {"double quote", R"(a"b)", R"(m{tag="a\"b"} 1)"},
      {"backslash", R"(a\b)", R"(m{tag="a\\b"} 1)"},
      {"newline", "a\nb", R"(m{tag="a\nb"} 1)"},
      {"all three", "\\\"\n", R"(m{tag="\\\"\n"} 1)"},
      {"unicode as is", "r\xC3\xA9seau-\xE2\x82\xAC-\xF0\x9F\x98\x80",
       "m{tag=\"r\xC3\xA9seau-\xE2\x82\xAC-\xF0\x9F\x98\x80\"} 1"},
      {"empty", "", R"(m{tag=""} 1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The expected text gains the trailing newline that ends every sample line.
    EXPECT_EQ(written([&](Writer& w) {
                w.sample("m", {{"tag", c.value}}, std::uint64_t{1});
              }),
              c.line + "\n");
  }
  // HELP escapes backslash and newline only; TYPE follows.
  EXPECT_EQ(written([](Writer& w) { w.family("m", "a \"b\" \\ c\nd", Type::Counter); }),
            "# HELP m a \"b\" \\\\ c\\nd\n# TYPE m counter\n");
}

// Checks value formats: a double prints in shortest form (3.0 as "3"), infinity as "+Inf", and a
// uint64 in full up to 2^64-1. Labels keep their given order, and an empty label set writes no
// braces.
TEST(Writer, ValuesAndLabelsInOrder) {
  EXPECT_EQ(written([](Writer& w) {
              w.sample("g", {}, 0.25);
              w.sample("g", {{"a", "1"}, {"b", "2"}}, 3.0);
              w.sample("g", {}, std::numeric_limits<double>::infinity());
              w.sample("c", {}, std::uint64_t{18446744073709551615u});
            }),
            "g 0.25\ng{a=\"1\",b=\"2\"} 3\ng +Inf\nc 18446744073709551615\n");
}

// counts holds per-bucket counts, with the last entry for values above every bound. The writer
// adds them up to 2, then 2+3=5, then 5+4=9, so the +Inf bucket and _count both equal the total 9.
// The le label comes after the series' own labels.
TEST(Writer, HistogramBucketsAreCumulativeWithInfSumAndCount) {
  const std::array<double, 2> bounds{0.1, 1};
  const std::array<std::uint64_t, 3> counts{2, 3, 4};
  const std::array<Label, 1> labels{Label{"route", "/x"}};
  EXPECT_EQ(written([&](Writer& w) { w.histogram("h", labels, bounds, counts, 5.5); }),
            "h_bucket{route=\"/x\",le=\"0.1\"} 2\n"
            "h_bucket{route=\"/x\",le=\"1\"} 5\n"
            "h_bucket{route=\"/x\",le=\"+Inf\"} 9\n"
            "h_sum{route=\"/x\"} 5.5\n"
            "h_count{route=\"/x\"} 9\n");
}

// The expected sum is 0.00005+0.0001+0.002+10 = 10.00215 seconds. Buckets are found by search
// rather than whole-text comparison because the histogram writes bounds beyond those listed. The
// 0.001 and 5 lines show a cumulative count carried unchanged across bounds that received no new
// observation.
TEST(DurationHistogram, ObservationsLandInTheirBuckets) {
  DurationHistogram h;
  h.observe(50us);   // <= 0.0001
  h.observe(100us);  // on the bound: still <= 0.0001
  h.observe(2ms);    // <= 0.0025
  h.observe(10s);    // above every bound
  const std::string text = written([&](Writer& w) { h.write(w, "d", {}); });
  EXPECT_NE(text.find("d_bucket{le=\"0.0001\"} 2\n"), std::string::npos) << text;
  EXPECT_NE(text.find("d_bucket{le=\"0.001\"} 2\n"), std::string::npos) << text;
  EXPECT_NE(text.find("d_bucket{le=\"0.0025\"} 3\n"), std::string::npos) << text;
  EXPECT_NE(text.find("d_bucket{le=\"5\"} 3\n"), std::string::npos) << text;
  EXPECT_NE(text.find("d_bucket{le=\"+Inf\"} 4\n"), std::string::npos) << text;
  EXPECT_NE(text.find("d_sum 10.00215\n"), std::string::npos) << text;
  EXPECT_NE(text.find("d_count 4\n"), std::string::npos) << text;
}

// A second counter call with the same name and labels returns the same object. The later help text
// "A again" does not replace the first. Both a_total series are written under one HELP/TYPE
// header, although the gauge b was registered between them.
TEST(Registry, OneSeriesPerNameAndLabelsWithEachFamilyWrittenTogether) {
  Registry r;
  Counter& a1 = r.counter("a_total", "A", {{"x", "1"}});
  r.gauge("b", "B").set(-2);
  Counter& a2 = r.counter("a_total", "A again", {{"x", "2"}});
  EXPECT_EQ(&r.counter("a_total", "A", {{"x", "1"}}), &a1);
  a1.inc();
  a2.inc(5);
  EXPECT_EQ(written([&](Writer& w) { r.write(w); }),
            "# HELP a_total A\n# TYPE a_total counter\n"
            "a_total{x=\"1\"} 1\na_total{x=\"2\"} 5\n"
            "# HELP b B\n# TYPE b gauge\nb -2\n");
}

// hold returns a guard that raises the gauge while it lives. A copy of a guard adds nothing: two
// holds plus a copy give 2. When all three leave scope the gauge is back to 0, so the copy's
// destruction does not subtract twice.
TEST(Registry, GaugeHoldCountsWhileItLives) {
  Gauge g;
  {
    auto one = g.hold();
    auto copy = one;
    auto two = g.hold();
    EXPECT_EQ(g.value(), 2);
  }
  EXPECT_EQ(g.value(), 0);
}

// Route indices refer to the pattern list given to RequestCounters. unmatched() is the index for
// requests that match no pattern, written with route "unmatched".
TEST(RequestCounters, LabelsByRoutePatternMethodAndStatus) {
  Registry r;
  auto counters =
      std::make_shared<RequestCounters>("api", std::vector<std::string>{"/a", "/items/{id}"});
  r.add_requests(counters);
  counters->count(0, Method::Get, 200, 1ms);
  counters->count(0, Method::Get, 200, 1ms);
  counters->count(1, Method::Head, 404, 1ms);
  // Status 418 is written as its class 4xx rather than its own code, and Method::Other as "other".
  counters->count(counters->unmatched(), Method::Other, 418, 1ms);  // not counted one by one
  // A status outside the valid range is counted as 5xx.
  counters->count(counters->unmatched(), Method::Post, 1000, 1ms);  // out of range: 5xx
  const std::string text = written([&](Writer& w) { r.write(w); });
  for (const char* line : {
           "larkspur_http_requests_total{listener=\"api\",route=\"/a\",method=\"GET\","
           "status=\"200\"} 2\n",
           "larkspur_http_requests_total{listener=\"api\",route=\"/items/{id}\",method=\"HEAD\","
           "status=\"404\"} 1\n",
           "larkspur_http_requests_total{listener=\"api\",route=\"unmatched\",method=\"other\","
           "status=\"4xx\"} 1\n",
           "larkspur_http_requests_total{listener=\"api\",route=\"unmatched\",method=\"POST\","
           "status=\"5xx\"} 1\n",
           "larkspur_http_request_duration_seconds_count{listener=\"api\",route=\"/a\"} 2\n",
       }) {
    // Each expected line is searched for anywhere in the text. The duration histogram is checked
    // only through its _count series for route /a, which saw two requests.
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;
  }
  // A route without requests writes no series.
  EXPECT_EQ(text.find("route=\"/items/{id}\",method=\"GET\""), std::string::npos);
}

}  // namespace
}  // namespace larkspur::metrics
