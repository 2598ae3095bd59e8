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

http::RequestContext request(verb method, const std::string& target, const std::string& body = "",
                             const char* content_type = nullptr) {
  if (content_type == nullptr) return test::make_request(method, target, body);
  return test::make_request(method, target, body, {{"Content-Type", content_type}});
}

TEST(MetricsRoute, ManyTagsAreWrittenInWholeFamiliesAcrossPieces) {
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

  auto get = request(verb::get, "/metrics");
  http::Response r = engine.run(router.handle(get));
  ASSERT_EQ(r.status, 200u);
  ASSERT_NE(r.find_header("Content-Type"), nullptr);
  EXPECT_EQ(*r.find_header("Content-Type"), kMetricsContentType);
  ASSERT_TRUE(r.chunks);
  std::string text, piece;
  int pieces = 0;
  for (bool more = true; more; ++pieces) {
    piece.clear();
    more = r.chunks(piece);
    text += piece;
  }
  EXPECT_GT(pieces, 2);  // more than one piece of per-tag families

  // Every sample follows its own family's header; no family is written twice.
  std::set<std::string> families;
  std::map<std::string, int> client_samples;
  std::string family;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("# HELP ")) continue;
    if (line.starts_with("# TYPE ")) {
      family = line.substr(7, line.find(' ', 7) - 7);
      EXPECT_TRUE(families.insert(family).second) << family << " written twice";
      continue;
    }
    const std::string name = line.substr(0, line.find_first_of("{ "));
    EXPECT_TRUE(name == family || name.starts_with(family + "_")) << line << " under " << family;
    if (line.find("type=\"client\",tag=\"tag-") != std::string::npos) ++client_samples[name];
  }
  for (const char* name :
       {"larkspur_tag_records", "larkspur_tag_last_seen_timestamp_seconds",
        "larkspur_tag_sent_total", "larkspur_tag_icmp_network_unreachable_total"}) {
    EXPECT_EQ(client_samples[name], kTags) << name;
  }
  EXPECT_NE(text.find("larkspur_tags{type=\"client\"} 1500\n"), std::string::npos);
  EXPECT_NE(text.find("larkspur_tag_limit{type=\"client\"} 1500\n"), std::string::npos);
  EXPECT_NE(text.find("larkspur_tag_records{type=\"client\",tag=\"tag-7\"} 1\n"),
            std::string::npos);
}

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
  auto first = request(verb::post, "/api/v1/collect", valid, "application/json");
  const std::uint64_t inserted = service::records_inserted(service::StatsType::Client).value();
  ASSERT_EQ(test::routed(engine, router, first).status, 202u);
  EXPECT_EQ(service::records_inserted(service::StatsType::Client).value(), inserted + 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    metrics::Counter& counter = service::collect_rejected(c.reason);
    const std::uint64_t before = counter.value();
    auto ctx = request(verb::post, "/api/v1/collect", c.body, c.content_type);
    EXPECT_NE(test::routed(engine, router, ctx).status, 202u);
    EXPECT_EQ(counter.value(), before + 1);
  }
}

}  // namespace
}  // namespace larkspur::handlers
