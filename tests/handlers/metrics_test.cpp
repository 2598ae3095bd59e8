// GET /metrics in process, over a real storage engine: the per-tag families written in pieces
// stay whole and in order for many tags, and the collect route counts its refusals by reason.
#include "handlers/metrics.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <sstream>
#include <string>

#include "handlers/rest.hpp"
#include "logging/filter.hpp"
#include "logging/log.hpp"
#include "metrics/metrics.hpp"
#include "service/service_metrics.hpp"
#include "support/engine.hpp"
#include "support/request.hpp"
#include "support/stats_fixtures.hpp"

namespace larkspur::handlers {
namespace {

using verb = boost::beast::http::verb;
using models::ClientStats;

// Without a content type the request carries no headers at all, so callers can send a POST that
// lacks Content-Type; with one, Content-Type is the only header added.
http::RequestContext request(verb method, const std::string& target, const std::string& body = "",
                             const char* content_type = nullptr) {
  if (content_type == nullptr) return test::make_request(method, target, body);
  return test::make_request(method, target, body, {{"Content-Type", content_type}});
}

// The whole scrape: every piece of GET /metrics.
std::string scrape(test::Engine& engine, http::Router& router, int* pieces = nullptr) {
  // Each call routes a fresh GET, so the text reflects the storage at the moment of the call.
  auto get = request(verb::get, "/metrics");
  http::Response r = engine.run(router.handle(get));
  // EXPECT rather than ASSERT because gtest's ASSERT macros cannot be used in a function that
  // returns a value; without a chunk producer the caller gets an empty string.
  EXPECT_EQ(r.status, 200u);
  EXPECT_TRUE(r.chunks);
  if (!r.chunks) return {};
  std::string text, piece;
  int n = 0;
  // The producer fills `piece` and returns whether more follow; the final call's piece is still
  // appended before the loop stops. `n` counts every call, so a producer answering true, true,
  // false reports 3 pieces.
  for (bool more = true; more; ++n) {
    piece.clear();
    more = r.chunks(piece);
    text += piece;
  }
  if (pieces != nullptr) *pieces = n;
  return text;
}

// 1500 tags go into storage built for exactly 1500, so none is refused and the tag limit later
// reads 1500; one NDJSON batch inserts one record per tag.
TEST(MetricsRoute, ManyTagsAreWrittenInWholeFamiliesAcrossPieces) {
  // Logging is turned off so 1500 inserts do not flood the test output.
  logging::configure_for_tests(logging::Format::Json, *logging::Filter::parse("off"));
  constexpr int kTags = 1500;
  test::Engine engine(test::small_storage(kTags));
  http::Router router;
  add_rest_routes(router, engine.app());
  std::string batch;
  for (int i = 0; i < kTags; ++i) {
    batch += test::payload_text<ClientStats>("tag-" + std::to_string(i)) + "\n";
  }
  auto post = request(verb::post, "/api/v1/collect/batch", batch, "application/x-ndjson");
  ASSERT_EQ(test::routed(engine, router, post).status, 200u);

  // This first GET only checks the header; its body is never read, and `scrape` below routes a
  // second GET for the text.
  auto get = request(verb::get, "/metrics");
  http::Response r = engine.run(router.handle(get));
  ASSERT_NE(r.find_header("Content-Type"), nullptr);
  EXPECT_EQ(*r.find_header("Content-Type"), kMetricsContentType);
  int pieces = 0;
  const std::string text = scrape(engine, router, &pieces);
  // Having more than two pieces shows the per-tag families really were split across chunk
  // boundaries.
  EXPECT_GT(pieces, 2);  // more than one piece of per-tag families

  // Every sample follows its own family's header; no family is written twice.
  std::set<std::string> families;
  std::map<std::string, int> client_samples;
  std::string family;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("# HELP ")) continue;
    if (line.starts_with("# TYPE ")) {
      // The family is the word after "# TYPE " up to the next space: "# TYPE larkspur_tags gauge"
      // gives "larkspur_tags". If a family is written again in a later piece, its name is already
      // in the set and the insert fails.
      family = line.substr(7, line.find(' ', 7) - 7);
      EXPECT_TRUE(families.insert(family).second) << family << " written twice";
      continue;
    }
    // The sample name runs up to the first '{' or space; for example,
    // "larkspur_tag_rtt_seconds_bucket{...} 3" belongs under the family larkspur_tag_rtt_seconds
    // through the "_bucket" suffix.
    const std::string name = line.substr(0, line.find_first_of("{ "));
    EXPECT_TRUE(name == family || name.starts_with(family + "_")) << line << " under " << family;
    // The match relies on the label order type, then tag, and counts only client samples of the
    // generated tags.
    if (line.find("type=\"client\",tag=\"tag-") != std::string::npos) ++client_samples[name];
  }
  // Each of these families has exactly one sample per tag.
  for (const char* name :
       {"larkspur_tag_records", "larkspur_tag_last_seen_timestamp_seconds",
        "larkspur_tag_silent_seconds", "larkspur_tag_sent_total",
        "larkspur_tag_icmp_network_unreachable_total", "larkspur_tag_restarts_total",
        "larkspur_tag_rtt_avg_seconds", "larkspur_tag_rtt_seconds_count"}) {
    EXPECT_EQ(client_samples[name], kTags) << name;
  }
  // The histogram writes 17 bucket samples per tag, so 1500 tags give 25500.
  EXPECT_EQ(client_samples["larkspur_tag_rtt_seconds_bucket"], 17 * kTags);
  EXPECT_NE(text.find("larkspur_tags{type=\"client\"} 1500\n"), std::string::npos);
  EXPECT_NE(text.find("larkspur_tag_limit{type=\"client\"} 1500\n"), std::string::npos);
  EXPECT_NE(text.find("larkspur_tag_records{type=\"client\",tag=\"tag-7\"} 1\n"),
            std::string::npos);
}

// The newest record's RTT as gauges in seconds, every stored record's rtt_avg_ns in the
// histogram (bounds inclusive), agent restarts counted, and the time since the last insert.
TEST(MetricsRoute, LatencyAndLivenessOfEachTag) {
  // Storage for two tags holds client tag "p" and server tag "s".
  logging::configure_for_tests(logging::Format::Json, *logging::Filter::parse("off"));
  test::Engine engine(test::small_storage(2));
  http::Router router;
  add_rest_routes(router, engine.app());
  // Uptime drops from 2000 to 500, which counts one restart; the rises to 1500 and 2500 count
  // none. The newest record carries rtt_avg 2500000 ns.
  const struct {
    const char* uptime_ms;
    const char* rtt_avg_ns;
  } records[] = {{"1000", "100000"},       // at the first bound: in le="0.0001"
                 {"2000", "100001"},       // just above it
                 {"500", "7000000"},       // an agent restart
                 {"1500", "20000000000"},  // above every bound
                 {"2500", "2500000"}};
  std::string batch;
  for (const auto& r : records) {
    batch += test::payload_text<ClientStats>("p", {{"uptime_ms", r.uptime_ms},
                                                   {"rtt_avg_ns", r.rtt_avg_ns},
                                                   {"rtt_min_ns", "1500000"},
                                                   {"rtt_max_ns", "3000000"}}) +
             "\n";
  }
  // The server record shows that restarts are reported for server tags too (0 here), while the RTT
  // families are not.
  batch += test::payload_text<models::ServerStats>("s") + "\n";
  auto post = request(verb::post, "/api/v1/collect/batch", batch, "application/x-ndjson");
  ASSERT_EQ(test::routed(engine, router, post).status, 200u);

  const std::string text = scrape(engine, router);
  // This is the label set of the client tag, shared by the expected lines below.
  const std::string p = R"({type="client",tag="p"})";
  // Worked values: the gauges come from the newest record (2500000 ns gives 0.0025). The buckets
  // are cumulative: 100000 fits le=0.0001 (1), 100001 fits 0.00025 (2), 2500000 fits 0.0025 (3),
  // 7000000 fits 0.01 (4), and 20 s exceeds 10, so it shows only at +Inf (5). The sum is
  // 20009700001 ns, or 20.009700001 s.
  for (const std::string& line : std::initializer_list<std::string>{
           "larkspur_tag_rtt_avg_seconds" + p + " 0.0025\n",
           "larkspur_tag_rtt_min_seconds" + p + " 0.0015\n",
           "larkspur_tag_rtt_max_seconds" + p + " 0.003\n",
           "larkspur_tag_restarts_total" + p + " 1\n",
           std::string("larkspur_tag_restarts_total{type=\"server\",tag=\"s\"} 0\n"),
           std::string(R"(larkspur_tag_rtt_seconds_bucket{type="client",tag="p",le="0.0001"} 1)"),
           std::string(R"(larkspur_tag_rtt_seconds_bucket{type="client",tag="p",le="0.00025"} 2)"),
           std::string(R"(larkspur_tag_rtt_seconds_bucket{type="client",tag="p",le="0.0025"} 3)"),
           std::string(R"(larkspur_tag_rtt_seconds_bucket{type="client",tag="p",le="0.01"} 4)"),
           std::string(R"(larkspur_tag_rtt_seconds_bucket{type="client",tag="p",le="10"} 4)"),
           std::string(R"(larkspur_tag_rtt_seconds_bucket{type="client",tag="p",le="+Inf"} 5)"),
           "larkspur_tag_rtt_seconds_count" + p + " 5\n",
           "larkspur_tag_rtt_seconds_sum" + p + " 20.009700001\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  // The server tag has no RTT gauge or histogram.
  EXPECT_EQ(text.find(R"(larkspur_tag_rtt_avg_seconds{type="server")"), std::string::npos);
  EXPECT_EQ(text.find(R"(larkspur_tag_rtt_seconds_count{type="server")"), std::string::npos);
  const auto at = text.find("larkspur_tag_silent_seconds" + p + " ");
  ASSERT_NE(at, std::string::npos);
  // 27 is the length of "larkspur_tag_silent_seconds"; after it come the labels and one space, and
  // stod reads the number that follows.
  const double silent = std::stod(text.substr(at + 27 + p.size() + 1));
  // The insert has just happened, so the silence is non-negative and well under a minute.
  EXPECT_GE(silent, 0.0);
  EXPECT_LT(silent, 60.0);
}

// Storage for a single tag, so once "first" is stored, any other tag meets the tag limit.
TEST(MetricsRoute, CollectCountsEachRefusalUnderItsReason) {
  logging::configure_for_tests(logging::Format::Json, *logging::Filter::parse("off"));
  test::Engine engine(test::small_storage(1));
  http::Router router;
  add_rest_routes(router, engine.app());
  using service::CollectRejection;
  const std::string valid = test::payload_text<ClientStats>("first");
  const struct {
    const char* name;
    std::string body;
    const char* content_type;
    CollectRejection reason;
  } cases[] = {
      {"not a payload", R"({"tag":"x"})", "application/json", CollectRejection::InvalidPayload},
      {"not UTF-8", "{\"tag\":\"\xC3\"}", "application/json", CollectRejection::NotUtf8},
      {"as text", valid, "text/plain", CollectRejection::UnsupportedMediaType},
      {"a second tag over the limit", test::payload_text<ClientStats>("second"), "application/json",
       CollectRejection::TagLimit},
  };
  // The valid record is stored before the cases, which makes the "second" tag case reach the limit
  // instead of being stored.
  auto first = request(verb::post, "/api/v1/collect", valid, "application/json");
  // The counters are process-wide, so the checks compare each value with its reading before the
  // request rather than with an absolute number.
  const std::uint64_t inserted = service::records_inserted(service::StatsType::Client).value();
  ASSERT_EQ(test::routed(engine, router, first).status, 202u);
  EXPECT_EQ(service::records_inserted(service::StatsType::Client).value(), inserted + 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each reason has its own counter; checking the rise by exactly one shows the refusal was
    // counted under that reason and only once.
    metrics::Counter& counter = service::collect_rejected(c.reason);
    const std::uint64_t before = counter.value();
    auto ctx = request(verb::post, "/api/v1/collect", c.body, c.content_type);
    // Only "not accepted" is checked here; the status codes themselves are checked in the route
    // tests.
    EXPECT_NE(test::routed(engine, router, ctx).status, 202u);
    EXPECT_EQ(counter.value(), before + 1);
  }
}

}  // namespace
}  // namespace larkspur::handlers
