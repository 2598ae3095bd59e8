// POST /api/v1/collect/batch in process: a Router with add_rest_routes over a real storage engine
// (4 tags of 8 records, channels of 16), driven directly with complete requests. The body limit of
// the route is the server's to enforce: tests/main/batch_test.cpp checks it against the binary.
#include "handlers/batch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "handlers/rest.hpp"
#include "logging/filter.hpp"
#include "logging/log.hpp"
#include "models/stats.hpp"
#include "service/documents.hpp"
#include "support/engine.hpp"
#include "support/request.hpp"
#include "support/stats_fixtures.hpp"

namespace larkspur::handlers {
namespace {

using verb = boost::beast::http::verb;
using models::ClientStats;
using models::ServerStats;

constexpr const char* kNdjson = "application/x-ndjson";

class BatchRoute : public ::testing::Test {
 protected:
  explicit BatchRoute(storage::DispatcherOptions options = test::small_storage())
      : engine_(options) {
    logging::configure_for_tests(logging::Format::Json, *logging::Filter::parse("off"));
    add_rest_routes(router_, engine_.app());
  }

  static http::RequestContext request(verb method, const std::string& target,
                                      const std::string& body, const char* content_type = kNdjson) {
    if (content_type == nullptr) return test::make_request(method, target, body);
    return test::make_request(method, target, body, {{"Content-Type", content_type}});
  }

  http::Response batch(const std::string& body, const char* content_type = kNdjson) {
    http::RequestContext ctx = request(verb::post, "/api/v1/collect/batch", body, content_type);
    return engine_.run(router_.handle(ctx));
  }

  // The client records held for `tag`, as dump answers them (none: empty).
  nlohmann::json dump(const std::string& tag) {
    http::RequestContext ctx = request(verb::get, "/api/v1/dump?tag=" + tag + "&type=client", "");
    const http::Response r = engine_.run(router_.handle(ctx));
    return nlohmann::json::parse(r.body)["records"];
  }

  test::Engine engine_;
  http::Router router_;
};

// A client payload for `tag` whose uptime_ms tells the lines apart.
std::string client_line(const std::string& tag, int uptime) {
  return test::payload_text<ClientStats>(tag, {{"uptime_ms", std::to_string(uptime)}});
}

std::string ok(std::uint64_t sequence) {
  return R"({"sequence":)" + std::to_string(sequence) + R"(,"status":"ok"})";
}

std::string error(const std::string& text) { return nlohmann::json{{"error", text}}.dump(); }

std::string batch_document(std::size_t accepted, const std::vector<std::string>& results) {
  std::string out = R"({"accepted":)" + std::to_string(accepted) + R"(,"rejected":)" +
                    std::to_string(results.size() - accepted) + R"(,"results":[)";
  for (std::size_t i = 0; i < results.size(); ++i) out += (i > 0 ? "," : "") + results[i];
  return out + "]}";
}

// Line framing and per-line validation: CRLF and LF endings, empty lines not counted, a last
// line without a newline, an invalid line and an over-long line answered as collect would answer
// them alone; the valid lines of one tag are stored in line order.
TEST_F(BatchRoute, MixedLinesAnswerInLineOrder) {
  const std::string long_line =
      test::payload_text<ClientStats>("t1", {{"event", '"' + std::string(1100, 'x') + '"'}});
  const std::string body = client_line("t1", 100) + "\r\n" +               //
                           "\n\r\n" +                                      // empty lines
                           "{\"tag\":\"t1\"}\n" +                          // invalid
                           test::payload_text<ServerStats>("s1") + "\n" +  //
                           long_line + "\n" +                              //
                           "{\"tag\":\"\xff\"}\r\n" +                      // not UTF-8
                           client_line("t1", 200) + "\n" +                 //
                           client_line("t1", 300);                         // no newline
  const http::Response r = batch(body);
  EXPECT_EQ(r.status, 200u);
  ASSERT_NE(r.find_header("Content-Type"), nullptr);
  EXPECT_EQ(*r.find_header("Content-Type"), "application/json");
  EXPECT_EQ(r.find_header("Retry-After"), nullptr);
  EXPECT_EQ(r.body,
            batch_document(
                4, {ok(0), error("missing required field: timestamp"), ok(0),
                    error("Failed to buffer the request body: length limit exceeded"),
                    error("request body is not valid UTF-8: invalid utf-8 sequence of 1 bytes from "
                          "index 8"),
                    ok(1), ok(2)}));

  const nlohmann::json held = dump("t1");
  ASSERT_EQ(held.size(), 3u);
  for (std::size_t i = 0; i < held.size(); ++i) {
    EXPECT_EQ(held[i]["sequence"], i);
    EXPECT_EQ(held[i]["uptime_ms"], 100 * (i + 1));
  }
}

// Refusals of the whole batch: nothing is stored.
TEST_F(BatchRoute, RefusedBatchesStoreNothing) {
  std::string too_many = client_line("t1", 1) + "\n";
  for (std::size_t i = 0; i < kBatchMaxLines; ++i) too_many += "{}\n";
  std::string at_limit = client_line("t2", 1) + "\n\n";
  for (std::size_t i = 1; i < kBatchMaxLines; ++i) at_limit += "{}\r\n";
  struct Case {
    const char* name;
    std::string body;
    const char* content_type;
    unsigned status;
    std::string expected;
  };
  const Case cases[] = {
      {"json content type", client_line("t1", 1), "application/json", 415,
       error("Content-Type must be application/x-ndjson")},
      {"no content type", client_line("t1", 1), nullptr, 415,
       error("Content-Type must be application/x-ndjson")},
      {"one line too many", too_many, kNdjson, 413, error("batch exceeds 10000 lines")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const http::Response r = batch(c.body, c.content_type);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.expected);
    EXPECT_TRUE(dump("t1").empty());
  }
  // Exactly the limit, empty lines not counted: answered line by line.
  const auto doc = nlohmann::json::parse(batch(at_limit).body);
  EXPECT_EQ(doc["accepted"], 1);
  EXPECT_EQ(doc["rejected"], kBatchMaxLines - 1);
  EXPECT_EQ(doc["results"].size(), kBatchMaxLines);
}

// The Content-Type check compares the whole media type, in any case, parameters allowed.
TEST_F(BatchRoute, ContentTypeIsTheNdjsonMediaTypeInAnyCase) {
  struct Case {
    const char* content_type;
    bool accepted;
  };
  const Case cases[] = {
      {"application/x-ndjson", true},
      {"APPLICATION/X-NDJSON", true},
      {"Application/X-Ndjson", true},
      {"application/x-ndjson; charset=utf-8", true},
      {"application/x-ndjson;charset=UTF-8", true},
      {"application/x-ndjson ; charset=utf-8", true},
      {"application/x-ndjsonx", false},
      {"application/x-ndjson-seq", false},
      {"application/x-ndjso", false},
      {"xapplication/x-ndjson", false},
      {"application/json", false},
      {"text/plain; type=application/x-ndjson", false},
      {"", false},
  };
  std::uint64_t stored = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type);
    const http::Response r =
        batch(client_line("ct", static_cast<int>(stored)) + "\n", c.content_type);
    if (c.accepted) {
      EXPECT_EQ(r.status, 200u);
      EXPECT_EQ(r.body, batch_document(1, {ok(stored)}));
      ++stored;
    } else {
      EXPECT_EQ(r.status, 415u);
      EXPECT_EQ(r.body, error("Content-Type must be application/x-ndjson"));
    }
    EXPECT_EQ(dump("ct").size(), std::min<std::uint64_t>(stored, 8));
  }
}

// The tag limit refuses the lines of a new tag with collect's text; lines of held tags go on.
TEST_F(BatchRoute, TagLimitRefusesLinesOfNewTags) {
  std::string body;
  for (const char* tag : {"t1", "t2", "t3", "t4", "t5", "t1", "t5"})
    body += client_line(tag, 1) + "\n";
  const http::Response r = batch(body);
  EXPECT_EQ(r.status, 200u);
  const std::string full = error(service::storage_full_text("t5"));
  EXPECT_EQ(r.body, batch_document(5, {ok(0), ok(0), ok(0), ok(0), full, ok(1), full}));
  ASSERT_NE(r.find_header("Retry-After"), nullptr);
  EXPECT_EQ(*r.find_header("Retry-After"), "5");
}

// Windows of the channel's size: a batch many times larger than the channels is stored whole.
TEST_F(BatchRoute, LargeBatchFitsNarrowChannels) {
  std::string body;
  for (int i = 0; i < 100; ++i) body += client_line(i % 2 == 0 ? "t1" : "t2", i) + "\n";
  const auto doc = nlohmann::json::parse(batch(body).body);
  EXPECT_EQ(doc["accepted"], 100);
  EXPECT_EQ(doc["rejected"], 0);
  EXPECT_EQ(doc["results"][98], nlohmann::json::parse(ok(49)));
  EXPECT_EQ(doc["results"][99], nlohmann::json::parse(ok(49)));
}

// Two batches at once on the one engine thread: the first fills its new tag's command channel
// (16) before that tag's actor has started, so each line of the second, for the same tag, is
// refused as overloaded, at once.
TEST_F(BatchRoute, OverloadedLinesCarryRetryAfter) {
  std::string first, second;
  for (int i = 0; i < 16; ++i) first += client_line("t1", i) + "\n";
  for (int i = 16; i < 18; ++i) second += client_line("t1", i) + "\n";
  http::RequestContext a = request(verb::post, "/api/v1/collect/batch", first);
  http::RequestContext b = request(verb::post, "/api/v1/collect/batch", second);
  std::vector<http::Response> answers(2);
  int done = 0;
  boost::asio::co_spawn(engine_.ctx(), router_.handle(a),
                        [&](std::exception_ptr, http::Response r) {
                          answers[0] = std::move(r);
                          ++done;
                        });
  boost::asio::co_spawn(engine_.ctx(), router_.handle(b),
                        [&](std::exception_ptr, http::Response r) {
                          answers[1] = std::move(r);
                          ++done;
                        });
  ASSERT_TRUE(engine_.drive_until([&] { return done == 2; }));

  EXPECT_EQ(nlohmann::json::parse(answers[0].body)["accepted"], 16);
  EXPECT_EQ(answers[0].find_header("Retry-After"), nullptr);
  EXPECT_EQ(answers[1].status, 200u);
  EXPECT_EQ(answers[1].body,
            batch_document(0, {error("server overloaded"), error("server overloaded")}));
  ASSERT_NE(answers[1].find_header("Retry-After"), nullptr);
  EXPECT_EQ(*answers[1].find_header("Retry-After"), "5");
}

}  // namespace
}  // namespace larkspur::handlers
