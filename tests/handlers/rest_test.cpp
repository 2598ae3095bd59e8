// The HTTP API's routes in process: a Router with add_rest_routes over a real storage engine,
// driven directly with complete requests. The end-to-end tests (tests/main/rest_api_test.cpp)
// keep what needs the real server: HEAD, the order in which a request's checks are made, the body
// limit, request IDs, access control.
#include "handlers/rest.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "logging/filter.hpp"
#include "logging/log.hpp"
#include "models/stats.hpp"
#include "support/engine.hpp"
#include "support/request.hpp"
#include "support/stats_fixtures.hpp"
#include "util/version.hpp"

namespace larkspur::handlers {
namespace {

using verb = boost::beast::http::verb;
using models::ClientStats;
using models::ServerStats;

using Headers = test::RequestHeaders;
// This is the plain JSON content type that most collect rows send.
const Headers kJson = {{"Content-Type", "application/json"}};

// Each test gets a fresh engine and router, so the records one test stores never reach another.
// Logging is switched off before the routes are added.
class RestRoutes : public ::testing::Test {
 protected:
  RestRoutes() {
    logging::configure_for_tests(logging::Format::Json, *logging::Filter::parse("off"));
    add_rest_routes(router_, engine_.app());
  }

  // The router's answer, with a streamed body gathered into `body`.
  http::Response answer(verb method, const std::string& target, const Headers& headers = {},
                        const std::string& body = "") {
    http::RequestContext ctx = test::make_request(method, target, body, headers);
    return test::routed(engine_, router_, ctx);
  }

  test::Engine engine_;  // 4 tags of 8 records per type
  http::Router router_;
};

// A record document as the engine holds the fixture payload (test::payload_text).
template <class Stats>
std::string record(const std::string& tag, std::uint64_t sequence) {
  // The expected document for a stored fixture record, compared byte for byte with what the routes
  // return.
  return models::record_document(test::numbered_record<Stats>(), tag, sequence);
}

// This builds the expected query answer in its exact member order (capacity, count, max_sequence,
// min_sequence, then records). The count is the number of docs, so an empty list gives count 0
// with the given sequences, as "sequence out of range" expects.
std::string records(std::uint64_t capacity, std::uint64_t max_sequence, std::uint64_t min_sequence,
                    const std::vector<std::string>& docs) {
  std::string out = R"({"metadata":{"capacity":)" + std::to_string(capacity) + R"(,"count":)" +
                    std::to_string(docs.size()) + R"(,"max_sequence":)" +
                    std::to_string(max_sequence) + R"(,"min_sequence":)" +
                    std::to_string(min_sequence) + R"(},"records":[)";
  // A comma goes before every document except the first.
  for (std::size_t i = 0; i < docs.size(); ++i) out += (i > 0 ? "," : "") + docs[i];
  return out + "]}";
}

// The message is inserted as it is, with no escaping, so it must hold no quote or backslash.
std::string error(const std::string& message) { return R"({"error":")" + message + R"("})"; }

// The result is raw text, not JSON, so in Table these answers must carry the plain-text content
// type.
std::string query_error(const std::string& description) {
  return "Failed to deserialize query string: " + description;
}

std::string invalid_type(const std::string& type) {
  return error("invalid type '" + type + "': must be 'client' or 'server'");
}

enum Match { Whole, Contains };

// One request, and the status, body and headers expected back.
struct Row {
  const char* name;
  verb method;
  std::string target;
  Headers headers;
  std::string body;
  unsigned status;
  std::string expected;  // the whole body, or a part of it (Contains)
  Match match = Whole;
  // A null Allow or Retry-After is compared as an empty string, so the row demands that the header
  // be absent.
  const char* allow = nullptr;        // the Allow header (405)
  const char* retry_after = nullptr;  // the Retry-After header (503)
};

// A GET row has no headers, an empty body and no Allow or Retry-After.
Row get(const char* name, std::string target, unsigned status, std::string expected,
        Match match = Whole) {
  return {name, verb::get, std::move(target), {}, "", status, std::move(expected), match};
}

// A collect row always POSTs to /api/v1/collect; only the 503 row passes retry_after.
Row collect(const char* name, Headers headers, std::string body, unsigned status,
            std::string expected, const char* retry_after = nullptr) {
  return {name,
          verb::post,
          "/api/v1/collect",
          std::move(headers),
          std::move(body),
          status,
          std::move(expected),
          Whole,
          nullptr,
          retry_after};
}

// A request no route takes: 404, or 405 with the Allow header.
Row unrouted(const char* name, verb method, std::string target, const char* allow = nullptr) {
  // Passing an Allow list turns the expected status into 405; the body is expected empty, so Table
  // also expects no Content-Type.
  return {name,  method, std::move(target), {}, "", allow != nullptr ? 405u : 404u, "",
          Whole, allow};
}

// Every route in turn, in order: the rows that collect set up what later rows read.
TEST_F(RestRoutes, Table) {
  const std::string t1 = test::payload_text<ClientStats>("t1");
  // These are the expected documents for t1's first two collects, which receive sequences 0 and 1.
  const std::string t1_0 = record<ClientStats>("t1", 0), t1_1 = record<ClientStats>("t1", 1);
  const std::string limit_zero = error("limit must be a positive integer");
  // The first record of any tag receives sequence 0.
  const std::string seq0 = R"({"sequence":0,"status":"ok"})";

  // Order matters: the two t1 collects give the later reads max_sequence 1, and a capacity of 8
  // with count 2. Because of this, "latest more than held" with limit 5 returns only those two
  // records. The last rows fill the four-tag limit, so t5 gets 503 with Retry-After 5, while t1,
  // already held, is still accepted at sequence 2.
  const Row rows[] = {
      get("health", "/health", 200,
          R"({"status":"ok","version":")" + std::string(util::kVersionText) + R"("})"),

      // Collect.
      collect("collect client", kJson, t1, 202, seq0),
      collect("collect client again", kJson, t1, 202, R"({"sequence":1,"status":"ok"})"),
      collect("collect server with a charset",
              {{"Content-Type", "application/json; charset=utf-8"}},
              test::payload_text<ServerStats>("s1"), 202, seq0),
      collect("collect without Content-Type", {}, t1, 415,
              error("Content-Type must be application/json")),
      collect("collect as text", {{"Content-Type", "text/plain"}}, t1, 415,
              error("Content-Type must be application/json")),
      collect("collect without a tag", kJson, "{}", 400, error("missing required field: tag")),
      collect("collect missing a field", kJson,
              test::text(test::without(test::payload_members<ClientStats>("stats", "t1"), "sent")),
              400,
              error("payload matched neither client nor server schema (tag='t1', event='stats')")),
      collect(
          "collect not UTF-8", kJson, "{\"tag\":\"\xff\"}", 400,
          error("request body is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 8")),

      // Tags.
      get("tags client", "/api/v1/tags?type=client", 200,
          R"({"count":1,"tags":["t1"],"type":"client"})"),
      get("tags server", "/api/v1/tags?type=server", 200,
          R"({"count":1,"tags":["s1"],"type":"server"})"),
      get("tags without type", "/api/v1/tags", 400, query_error("missing field `type`")),
      get("tags invalid type", "/api/v1/tags?type=both", 400, invalid_type("both")),

      // Latest, oldest, dump.
      get("latest", "/api/v1/latest?tag=t1&type=client", 200, records(8, 1, 0, {t1_1})),
      get("latest more than held", "/api/v1/latest?tag=t1&type=client&limit=5", 200,
          records(8, 1, 0, {t1_0, t1_1})),
      get("latest unknown tag", "/api/v1/latest?tag=never&type=client", 200, R"({"records":[]})"),
      get("latest other type", "/api/v1/latest?tag=t1&type=server", 200, R"({"records":[]})"),
      get("latest without tag", "/api/v1/latest?type=client", 400,
          query_error("missing field `tag`")),
      get("latest without type", "/api/v1/latest?tag=t1", 400, query_error("missing field `type`")),
      get("latest invalid type", "/api/v1/latest?tag=t1&type=Client", 400, invalid_type("Client")),
      get("latest limit 0", "/api/v1/latest?tag=t1&type=client&limit=0", 400, limit_zero),
      get("latest limit not a number", "/api/v1/latest?tag=t1&type=client&limit=x", 400,
          query_error("limit: invalid digit found in string")),
      get("latest limit empty", "/api/v1/latest?tag=t1&type=client&limit=", 400,
          query_error("limit: cannot parse integer from empty string")),
      get("latest limit too large", "/api/v1/latest?tag=t1&type=client&limit=18446744073709551616",
          400, query_error("limit: number too large to fit in target type")),
      get("oldest", "/api/v1/oldest?tag=t1&type=client", 200, records(8, 1, 0, {t1_0})),
      get("oldest limit 0", "/api/v1/oldest?tag=t1&type=client&limit=0", 400, limit_zero),
      get("oldest invalid type", "/api/v1/oldest?tag=t1&type=", 400, invalid_type("")),
      get("dump", "/api/v1/dump?tag=t1&type=client", 200, records(8, 1, 0, {t1_0, t1_1})),
      get("dump server", "/api/v1/dump?tag=s1&type=server", 200,
          records(8, 0, 0, {record<ServerStats>("s1", 0)})),
      get("dump takes no limit", "/api/v1/dump?tag=t1&type=client&limit=0", 200,
          records(8, 1, 0, {t1_0, t1_1})),
      get("dump without tag", "/api/v1/dump?type=client", 400, query_error("missing field `tag`")),
      get("dump invalid type", "/api/v1/dump?tag=t1&type=x", 400, invalid_type("x")),

      // Sequence.
      get("sequence", "/api/v1/sequence?tag=t1&type=client&seq=1", 200, records(8, 1, 0, {t1_1})),
      get("sequence forward", "/api/v1/sequence?tag=t1&type=client&seq=0&limit=9&direction=forward",
          200, records(8, 1, 0, {t1_0, t1_1})),
      get("sequence backward",
          "/api/v1/sequence?tag=t1&type=client&seq=1&limit=2&direction=backward", 200,
          records(8, 1, 0, {t1_0, t1_1})),
      get("sequence out of range", "/api/v1/sequence?tag=t1&type=client&seq=9", 200,
          records(8, 1, 0, {})),
      get("sequence unknown tag", "/api/v1/sequence?tag=never&type=client&seq=0", 200,
          R"({"records":[]})"),
      get("sequence without seq", "/api/v1/sequence?tag=t1&type=client", 400,
          query_error("missing field `seq`")),
      get("sequence seq not a number", "/api/v1/sequence?tag=t1&type=client&seq=-1", 400,
          query_error("seq: invalid digit found in string")),
      get("sequence limit 0", "/api/v1/sequence?tag=t1&type=client&seq=0&limit=0", 400, limit_zero),
      get("sequence invalid direction",
          "/api/v1/sequence?tag=t1&type=client&seq=0&direction=Forward", 400,
          error("invalid direction 'Forward': must be 'forward' or 'backward'")),
      get("sequence invalid type", "/api/v1/sequence?tag=t1&type=server2&seq=0", 400,
          invalid_type("server2")),

      // Status (its totals: StatusHoldsEveryCounter).
      get("status", "/api/v1/status?tag=t1&type=client", 200,
          R"({"metadata":{"capacity":8,"count":2,"max_sequence":1,"min_sequence":0},"stats":{)",
          Contains),
      get("status unknown tag", "/api/v1/status?tag=never&type=server", 200, "{}"),
      get("status without tag", "/api/v1/status?type=client", 400,
          query_error("missing field `tag`")),
      get("status invalid type", "/api/v1/status?tag=t1&type=clients", 400,
          invalid_type("clients")),

      // The router's own answers.
      unrouted("unknown path", verb::get, "/api/v1/nope"),
      unrouted("unknown version", verb::get, "/api/v2/tags?type=client"),
      unrouted("GET collect", verb::get, "/api/v1/collect", "POST"),
      unrouted("POST health", verb::post, "/health", "GET,HEAD"),
      unrouted("DELETE tags", verb::delete_, "/api/v1/tags?type=client", "GET,HEAD"),

      // The tag limit: t1 and three more client tags fill the engine.
      collect("collect t2", kJson, test::payload_text<ClientStats>("t2"), 202, seq0),
      collect("collect t3", kJson, test::payload_text<ClientStats>("t3"), 202, seq0),
      collect("collect t4", kJson, test::payload_text<ClientStats>("t4"), 202, seq0),
      collect("collect beyond the tag limit", kJson, test::payload_text<ClientStats>("t5"), 503,
              error("storage full for tag 't5': maximum concurrent tags reached"), "5"),
      collect("collect to a held tag at the limit", kJson, t1, 202,
              R"({"sequence":2,"status":"ok"})"),
  };
  // Each row runs against the state left by the rows before it.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const http::Response r = answer(row.method, row.target, row.headers, row.body);
    EXPECT_EQ(r.status, row.status);
    if (row.match == Whole) {
      EXPECT_EQ(r.body, row.expected);
    } else {
      EXPECT_NE(r.body.find(row.expected), std::string::npos) << r.body;
    }
    // The Content-Type is derived from the body: JSON bodies start with '{', query-string errors
    // are plain text, and an empty body must have no Content-Type at all.
    const std::string* type = r.find_header("Content-Type");
    if (r.body.empty()) {
      EXPECT_EQ(type, nullptr);
    } else {
      ASSERT_NE(type, nullptr);
      EXPECT_EQ(*type, r.body.front() == '{' ? "application/json" : "text/plain; charset=utf-8");
    }
    const std::string* allow = r.find_header("Allow");
    // A missing header is read as an empty string, so both sides compare as text.
    EXPECT_EQ(allow != nullptr ? *allow : "", row.allow != nullptr ? row.allow : "");
    const std::string* retry = r.find_header("Retry-After");
    EXPECT_EQ(retry != nullptr ? *retry : "", row.retry_after != nullptr ? row.retry_after : "");
  }
}

// The status document's totals: one member per counter of the schema table, with "tag" and
// "type", and nothing else.
TEST_F(RestRoutes, StatusHoldsEveryCounter) {
  // Two server records for tag "s", so the status count below is 2.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(
        answer(verb::post, "/api/v1/collect", kJson, test::payload_text<ServerStats>("s")).status,
        202u);
  }
  const auto doc =
      nlohmann::json::parse(answer(verb::get, "/api/v1/status?tag=s&type=server").body);
  // "tag" and "type" are the only members expected besides the schema table's counters.
  std::set<std::string> expected{"tag", "type"}, seen;
  for (const auto& c : models::StatsTraits<ServerStats>::kCounters) expected.emplace(c.name);
  for (const auto& [name, value] : doc["stats"].items()) seen.insert(name);
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(doc["stats"]["tag"], "s");
  EXPECT_EQ(doc["stats"]["type"], "server");
  EXPECT_EQ(doc["metadata"]["count"], 2);
}

// Each GET query route, reached at its path, logs its own lines: DEBUG "GET /<name> request",
// then "GET /<name> error" when the type is refused. The routes that take a limit check it with
// the type; the others read it as an unknown parameter (range's limit 0 is a window of none).
TEST_F(RestRoutes, QueryRoutesLogTheirOwnLines) {
  // One GET query route, with the parameters it needs apart from type.
  struct Case {
    std::string name;
    std::string params;  // besides type
    // True for the routes whose limit check wins over the invalid type when both are wrong.
    bool checks_limit;
  };
  const Case cases[] = {
      {"tags", "", false},        {"latest", "&tag=t", true},         {"oldest", "&tag=t", true},
      {"dump", "&tag=t", false},  {"sequence", "&tag=t&seq=1", true}, {"status", "&tag=t", false},
      {"range", "&tag=t", false}, {"summary", "&tag=t", false},       {"overview", "", false},
  };
  std::vector<std::string> lines;
  // DEBUG level is needed so that the "request" lines reach the sink.
  logging::configure_for_tests(logging::Format::Json, *logging::Filter::parse("debug"));
  // Each log line is a JSON event; only messages from the handlers target are kept, so the lines
  // of other components do not disturb the comparison.
  logging::set_test_sink([&lines](std::string_view line) {
    const auto event = nlohmann::json::parse(line);
    if (event["target"] == "larkspur::handlers") lines.push_back(event["fields"]["message"]);
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // type=both is refused by every route, which makes each route log its error line.
    const std::string path = "/api/v1/" + c.name + "?type=both" + c.params;
    // The lines are cleared for each case, so the comparison sees only this route's two lines.
    lines.clear();
    const auto refused = answer(verb::get, path);
    EXPECT_EQ(refused.status, 400u);
    EXPECT_EQ(refused.body, invalid_type("both"));
    // Exactly these two messages, in this order, and nothing else from the handlers.
    EXPECT_EQ(lines, (std::vector<std::string>{"GET /" + c.name + " request",
                                               "GET /" + c.name + " error"}));
    // With both limit=0 and an invalid type, the limit-checking routes answer with the limit
    // error; the others ignore the limit and report the type.
    const auto limit_zero = answer(verb::get, path + "&limit=0");
    EXPECT_EQ(limit_zero.status, 400u);
    EXPECT_EQ(limit_zero.body,
              c.checks_limit ? error("limit must be a positive integer") : invalid_type("both"));
  }
  // The sink captures `lines`, which goes out of scope when the test ends, so it is removed and
  // logging is turned off again for the tests that follow.
  logging::set_test_sink(nullptr);
  logging::configure_for_tests(logging::Format::Json, *logging::Filter::parse("off"));
}

}  // namespace
}  // namespace larkspur::handlers
