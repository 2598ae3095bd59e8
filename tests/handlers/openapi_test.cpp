// The OpenAPI document against the code it describes: the payload, record and totals schemas
// hold exactly the fields of the schema tables (a field added to a table fails here until the
// document has it), and GET /api/v1/openapi.json serves the document as kept.
#include "handlers/openapi.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "handlers/rest.hpp"
#include "logging/filter.hpp"
#include "logging/log.hpp"
#include "models/stats.hpp"
#include "support/engine.hpp"
#include "support/request.hpp"

namespace larkspur::handlers {
namespace {

using models::ClientStats;
using models::ServerStats;
using Names = std::set<std::string>;

const nlohmann::json& document() {
  static const nlohmann::json doc = nlohmann::json::parse(openapi_document());
  return doc;
}

// The property names and the required names of a component schema.
std::pair<Names, Names> members(const std::string& schema) {
  const auto& s = document()["components"]["schemas"][schema];
  Names props, required;
  for (const auto& [name, value] : s["properties"].items()) props.insert(name);
  for (const auto& name : s["required"]) required.insert(name.get<std::string>());
  return {props, required};
}

template <class Stats>
Names field_names(Names extra) {
  for (const auto& f : models::StatsTraits<Stats>::kFields) extra.emplace(f.name);
  return extra;
}

template <class Stats>
Names counter_names(Names extra) {
  for (const auto& c : models::StatsTraits<Stats>::kCounters) extra.emplace(c.name);
  return extra;
}

TEST(OpenApiDocument, SchemasHoldTheSchemaTables) {
  const struct {
    const char* schema;
    Names expected;
  } cases[] = {
      {"ClientStatsPayload", field_names<ClientStats>({"tag"})},
      {"ServerStatsPayload", field_names<ServerStats>({"tag"})},
      {"ClientRecord", field_names<ClientStats>({"tag", "sequence"})},
      {"ServerRecord", field_names<ServerStats>({"tag", "sequence"})},
      {"ClientTotals", counter_names<ClientStats>({"tag", "type"})},
      {"ServerTotals", counter_names<ServerStats>({"tag", "type"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schema);
    const auto [props, required] = members(c.schema);
    EXPECT_EQ(props, c.expected);
    EXPECT_EQ(required, c.expected);
  }
  EXPECT_EQ(document()["openapi"], "3.1.0");
}

TEST(OpenApiDocument, ServedAsKept) {
  logging::configure_for_tests(logging::Format::Json, *logging::Filter::parse("off"));
  test::Engine engine;
  http::Router router;
  add_rest_routes(router, engine.app());
  http::RequestContext ctx =
      test::make_request(boost::beast::http::verb::get, "/api/v1/openapi.json");
  const http::Response r = engine.run(router.handle(ctx));
  EXPECT_EQ(r.status, 200u);
  ASSERT_NE(r.find_header("Content-Type"), nullptr);
  EXPECT_EQ(*r.find_header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, openapi_document());
}

}  // namespace
}  // namespace larkspur::handlers
