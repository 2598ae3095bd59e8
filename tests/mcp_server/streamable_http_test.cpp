/*
 * Tests the Streamable HTTP transport through McpHarness. POST /mcp carries one JSON-RPC message
 * and gets its answer in the HTTP response, GET /mcp opens an event stream that carries only
 * keepalives, and other methods get 405. On a POST the checks run in a fixed order: Accept, then
 * protocol version, then body. The tests pin the status and content type of each outcome, check
 * that only an initialize request with an id is given a session ID, and check that large query
 * results are sent chunked yet arrive whole. Session ID generation and the Accept parser are also
 * tested on their own.
 */
#include "mcp_server/streamable_http.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "mcp_test_support.hpp"
#include "service/documents.hpp"
#include "service/query_service.hpp"

namespace larkspur::mcp_server {
namespace {

using namespace testing;

// IDs are 40 random bits: well formed, never repeated, and every digit takes every value (a
// counter or a clock would leave the leading digits nearly fixed).
TEST(SessionId, RandomAndWellFormed) {
  // With n IDs over 2^40 values, the chance of any repeat is about n squared over 2^41, here 4e8 /
  // 2.2e12.
  constexpr int kIds = 20'000;  // a repeat among 40-bit IDs: about 2e-4 by chance
  std::set<std::string> seen;
  // Ten positions, matching the ten-character IDs used in these tests. Sixteen possible characters
  // each give 4 bits, 40 in all.
  std::vector<std::set<char>> digits(10);
  for (int i = 0; i < kIds; ++i) {
    const auto id = generate_session_id();
    ASSERT_TRUE(is_session_id(id)) << id;
    EXPECT_TRUE(seen.insert(id).second) << "repeated " << id;
    for (std::size_t d = 0; d < id.size(); ++d) digits[d].insert(id[d]);
  }
  for (std::size_t d = 0; d < digits.size(); ++d) {
    // Each position must show all 16 characters; with 20 000 draws, a uniform source misses one
    // only with negligible chance.
    EXPECT_EQ(digits[d].size(), 16u) << "digit " << d;
  }
}

TEST(StreamableHttp, AcceptValues) {
  struct Case {
    const char* accept;
    bool ok;
  };
  // Both types must appear exactly and in lower case among comma-separated entries. Order,
  // parameters after ';', and spaces or tabs around entries do not matter. Wildcards, a missing
  // comma, upper-case letters and an empty value all fail.
  const Case cases[] = {
      {"application/json, text/event-stream", true},
      {"text/event-stream;q=0.9 , application/json", true},
      {"application/json;q=1,text/event-stream;charset=utf-8", true},
      {" application/json\t,\ttext/event-stream ", true},
      {"application/json", false},
      {"*/*", false},
      {"application/*, text/*", false},
      {"Application/JSON, text/event-stream", false},
      {"application/json text/event-stream", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accept);
    EXPECT_EQ(accepts_json_and_event_stream(c.accept), c.ok);
  }
}

constexpr const char* kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
constexpr const char* kPong = R"({"jsonrpc":"2.0","result":{},"id":1})";
constexpr const char* kJson = "application/json";
constexpr const char* kText = "text/plain; charset=utf-8";

TEST(StreamableHttp, PostAnswers) {
  struct Case {
    const char* name;
    Headers headers;
    std::string body;
    unsigned status;
    std::string expected_body;  // a prefix when it ends in "..."
    std::optional<std::string> content_type;
  };
  const std::string accept = "application/json, text/event-stream";
  // The status follows the first check that fails. Accept gives 406, and two Accept lines are not
  // merged, so neither alone lists both types. The version gives a plain-text 400. A body that is
  // not a single JSON object with a method gives a 400 parse error, batches included. A
  // notification gives 202 with no body. A notification method sent with an id, or an unknown
  // method, gives 200 with a JSON-RPC error. A body of 2^20 + 1 bytes, one over a mebibyte, gives
  // 413.
  const Case cases[] = {
      {"plain request", kMcpHeaders, kPing, 200, kPong, kJson},
      {"reordered Accept with parameters",
       {{"Accept", "text/event-stream;q=0.9 , application/json"}},
       kPing,
       200,
       kPong,
       kJson},
      {"wildcard Accept", {{"Accept", "*/*"}}, kPing, 406, "Not Acceptable", kText},
      {"only JSON", {{"Accept", "application/json"}}, kPing, 406, "Not Acceptable", kText},
      {"no Accept", {}, kPing, 406, "Not Acceptable", kText},
      {"Accept over two lines",
       {{"Accept", "application/json"}, {"Accept", "text/event-stream"}},
       kPing,
       406,
       "Not Acceptable",
       kText},
      {"Accept with a non-ASCII byte",
       {{"Accept", accept + ", \xE9"}},
       kPing,
       406,
       "Not Acceptable",
       kText},
      {"version 2025-06-18",
       {{"Accept", accept}, {"MCP-Protocol-Version", "2025-06-18"}},
       kPing,
       200,
       kPong,
       kJson},
      {"version 2025-03-26",
       {{"Accept", accept}, {"mcp-protocol-version", "2025-03-26"}},
       kPing,
       200,
       kPong,
       kJson},
      {"other version",
       {{"Accept", accept}, {"MCP-Protocol-Version", "2024-11-05"}},
       kPing,
       400,
       "Unsupported MCP protocol version",
       kText},
      {"empty version",
       {{"Accept", accept}, {"MCP-Protocol-Version", ""}},
       kPing,
       400,
       "Unsupported MCP protocol version",
       kText},
      {"Accept checked before version",
       {{"MCP-Protocol-Version", "1999-01-01"}},
       kPing,
       406,
       "Not Acceptable",
       kText},
      {"version checked before the body",
       {{"Accept", accept}, {"MCP-Protocol-Version", "x"}},
       "\xFF\xFE",
       400,
       "Unsupported MCP protocol version",
       kText},
      {"body not UTF-8", kMcpHeaders, "\xFF\xFE", 400,
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error: invalid UTF-8"},"id":null})",
       kJson},
      {"body not JSON", kMcpHeaders, "{", 400,
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error: ...)", kJson},
      {"batch", kMcpHeaders, std::string("[") + kPing + "]", 400,
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error: ...)", kJson},
      {"no method", kMcpHeaders, R"({"jsonrpc":"2.0","id":1})", 400,
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error: ...)", kJson},
      {"notification", kMcpHeaders, R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
       202, "", std::nullopt},
      {"ping notification", kMcpHeaders, R"({"jsonrpc":"2.0","method":"ping"})", 202, "",
       std::nullopt},
      {"initialized with id", kMcpHeaders,
       R"({"jsonrpc":"2.0","id":5,"method":"notifications/initialized"})", 200,
       R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request: notification method with id"},"id":5})",
       kJson},
      {"initialized with a big id", kMcpHeaders,
       R"({"jsonrpc":"2.0","id":-123456789012345678901234567890,"method":"notifications/initialized"})",
       200,
       R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request: notification method with id"},"id":-123456789012345678901234567890})",
       kJson},
      {"unknown method", kMcpHeaders, R"({"jsonrpc":"2.0","id":"x","method":"resources/list"})",
       200,
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found: resources/list"},"id":"x"})",
       kJson},
      {"body over the limit", kMcpHeaders, std::string((1 << 20) + 1, ' '), 413, "...",
       std::nullopt},
  };
  // One harness serves every case, so a case that upset the server would also show in the cases
  // after it.
  McpHarness h;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply r = h.run(http_call(h.endpoint, bhttp::verb::post, "/mcp", c.headers, c.body));
    EXPECT_EQ(r.status, c.status);
    if (c.expected_body.ends_with("...")) {
      EXPECT_TRUE(r.body.starts_with(c.expected_body.substr(0, c.expected_body.size() - 3)))
          << r.body;
    } else {
      EXPECT_EQ(r.body, c.expected_body);
    }
    // For 413 the expected body "..." leaves an empty prefix, so any body passes, and its content
    // type is not checked either.
    if (c.status != 413) {
      EXPECT_EQ(r.header("Content-Type"), c.content_type);
    }
    // None of these POSTs is an initialize request with an id, so none may hand out a session ID.
    EXPECT_FALSE(r.header("Mcp-Session-Id").has_value());
  }
}

TEST(StreamableHttp, InitializeHandsOutSessionId) {
  LogCapture logs;
  McpHarness h;
  const Reply r = h.run(http_call(h.endpoint, bhttp::verb::post, "/mcp", kMcpHeaders,
                                  R"({"jsonrpc":"2.0","id":1,"method":"initialize"})"));
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, initialize_answer());
  // The generated ID passes the same format check that generate_session_id's output must pass.
  const auto session = r.header("Mcp-Session-Id");
  ASSERT_TRUE(session.has_value());
  EXPECT_TRUE(is_session_id(*session)) << *session;
  const auto lines =
      logs.with_message("MCP Streamable HTTP: initialize \xE2\x80\x94 generated session ID");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["fields"]["session"], *session);
  // The request carried no version header, and the fallback to a default version is logged exactly
  // once.
  EXPECT_EQ(logs.with_message(
                    "MCP Streamable HTTP: no MCP-Protocol-Version header, defaulting to 2025-03-26")
                .size(),
            1u);

  // Without an id it is a notification: 202 and no session.
  const Reply n = h.run(http_call(h.endpoint, bhttp::verb::post, "/mcp", kMcpHeaders,
                                  R"({"jsonrpc":"2.0","method":"initialize"})"));
  EXPECT_EQ(n.status, 202u);
  EXPECT_EQ(n.body, "");
  EXPECT_FALSE(n.header("Mcp-Session-Id").has_value());
  // The notification path logs its method, which shows the 202 came from the notification branch
  // even though the method is initialize.
  const auto notes = logs.with_message("MCP Streamable HTTP: notification");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0]["fields"]["method"], "initialize");
}

TEST(StreamableHttp, ToolCallWithoutIdRuns) {
  McpHarness h;
  const std::string collect =
      nlohmann::json{
          {"jsonrpc", "2.0"},
          {"method", "tools/call"},
          {"params", {{"name", "collect"}, {"arguments", {{"payload", client_payload("n1")}}}}}}
          .dump();
  // Even without an id the tool runs: the POST gets 202, and the later list_tags shows that tag n1
  // was stored.
  const Reply r = h.run(http_call(h.endpoint, bhttp::verb::post, "/mcp", kMcpHeaders, collect));
  EXPECT_EQ(r.status, 202u);
  EXPECT_EQ(r.body, "");
  const Reply tags = h.run(http_call(
      h.endpoint, bhttp::verb::post, "/mcp", kMcpHeaders,
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"list_tags","arguments":{"type":"client"}}})"));
  EXPECT_EQ(
      tags.body,
      R"({"jsonrpc":"2.0","result":{"content":[{"text":"{\"count\":1,\"tags\":[\"n1\"],\"type\":\"client\"}","type":"text"}],"isError":false},"id":2})");
}

// A query result larger than one piece is sent in chunks while it is written; a small one keeps
// its Content-Length. Either way the body is the whole response, byte for byte.
TEST(StreamableHttp, QueryResultsAreSentWhole) {
  auto storage = small_storage();
  storage.buffer_length = 2000;
  McpHarness h(std::nullopt, true, {}, storage);
  const auto& app = *h.engine.app();
  constexpr auto client = service::StatsType::Client;
  // Three records go under "few" and the rest under "many", so one document is small and the other
  // large enough to be sent in pieces; "none" has no records at all.
  h.insert_client_records(storage.buffer_length,
                          [](std::uint64_t i) { return i < 3 ? "few" : "many"; });
  struct Case {
    const char* tag;
    bool chunked;
  };
  for (const Case c : {Case{"few", false}, Case{"many", true}, Case{"none", false}}) {
    SCOPED_TRACE(c.tag);
    // A 30-digit id, beyond any 64-bit integer, must come back as the same digits.
    const std::string id = "123456789012345678901234567890";
    const std::string expected =
        R"({"jsonrpc":"2.0","result":{"content":[{"text":)" +
        nlohmann::json(service::format_query_result(h.run(service::query_dump(app, client, c.tag))))
            .dump() +
        R"(,"type":"text"}],"isError":false},"id":)" + id + "}";
    const std::string call =
        R"({"jsonrpc":"2.0","id":)" + id +
        R"(,"method":"tools/call","params":{"name":"dump_tag","arguments":{"tag":")" + c.tag +
        R"(","type":"client"}}})";
    const Reply r = h.run(http_call(h.endpoint, bhttp::verb::post, "/mcp", kMcpHeaders, call));
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.header("Content-Type"), kJson);
    // A chunked reply carries Transfer-Encoding and no Content-Length; a small one carries the
    // opposite.
    EXPECT_EQ(r.header("Transfer-Encoding").has_value(), c.chunked);
    EXPECT_EQ(r.header("Content-Length").has_value(), !c.chunked);
    // Compared with == so that a mismatch prints the sizes and a 200-byte head, not two whole
    // documents.
    EXPECT_TRUE(r.body == expected) << r.body.size() << " bytes differ from " << expected.size()
                                    << "; the body starts " << r.body.substr(0, 200);
  }
}

TEST(StreamableHttp, LogLines) {
  LogCapture logs;
  McpHarness h;
  // Three failing POSTs, one per check, each of which must log exactly one line naming the
  // offending value.
  h.run(http_call(h.endpoint, bhttp::verb::post, "/mcp", {{"Accept", "text/html"}}, kPing));
  h.run(http_call(
      h.endpoint, bhttp::verb::post, "/mcp",
      {{"Accept", "application/json, text/event-stream"}, {"MCP-Protocol-Version", "2024-01-01"}},
      kPing));
  h.run(http_call(h.endpoint, bhttp::verb::post, "/mcp", kMcpHeaders, "nope"));
  auto accept = logs.with_message("MCP Streamable HTTP: Accept header missing required types");
  ASSERT_EQ(accept.size(), 1u);
  EXPECT_EQ(accept[0]["fields"]["accept"], "text/html");
  EXPECT_EQ(accept[0]["target"], "larkspur::mcp_server");
  auto version = logs.with_message("MCP Streamable HTTP: unsupported protocol version");
  ASSERT_EQ(version.size(), 1u);
  EXPECT_EQ(version[0]["fields"]["proto_ver"], "2024-01-01");
  auto parse = logs.with_message("MCP Streamable HTTP: JSON parse error");
  ASSERT_EQ(parse.size(), 1u);
  EXPECT_FALSE(parse[0]["fields"]["error"].get<std::string>().empty());
}

TEST(StreamableHttp, GetStreamSendsOnlyKeepalives) {
  LogCapture logs;
  // A 20 ms keepalive period keeps the wait for two keepalives short.
  McpHarness h(std::nullopt, true, McpRouterOptions{std::chrono::milliseconds(20)});
  h.run([&]() -> asio::awaitable<void> {
    auto stream = co_await EventStreamClient::open(h.endpoint, "/mcp");
    EXPECT_EQ(stream->head().status, 200u);
    EXPECT_EQ(stream->head().header("Content-Type"), "text/event-stream");
    EXPECT_EQ(stream->head().header("Cache-Control"), "no-cache");
    EXPECT_EQ(stream->head().header("X-Accel-Buffering"), "no");
    for (int i = 0; i < 2; ++i) {
      // Keepalives are SSE comment lines, which clients skip; two in a row show they repeat.
      EXPECT_EQ(co_await stream->next_event(), ": larkspur-keepalive\n\n");
    }
    stream->close();
  }());
  EXPECT_EQ(logs.with_message("MCP Streamable HTTP: GET SSE stream established").size(), 1u);
}

TEST(StreamableHttp, OtherMethodsAndPaths) {
  // A secret is configured and no credentials are sent, yet the answers are still 405 and 404, not
  // an authentication failure.
  McpHarness h("secret");
  const Reply del = h.run(http_call(h.endpoint, bhttp::verb::delete_, "/mcp"));
  EXPECT_EQ(del.status, 405u);
  EXPECT_EQ(del.body, "Method Not Allowed");
  EXPECT_EQ(del.header("Content-Type"), kText);
  // The 405 names no allowed methods.
  EXPECT_FALSE(del.header("Allow").has_value());

  const Reply put = h.run(http_call(h.endpoint, bhttp::verb::put, "/mcp"));
  EXPECT_EQ(put.status, 405u);
  const Reply below = h.run(http_call(h.endpoint, bhttp::verb::get, "/mcp/other"));
  EXPECT_EQ(below.status, 404u);
  EXPECT_EQ(below.body, "");
  // The 404 for a path below /mcp has an empty body and no request ID header.
  EXPECT_FALSE(below.header("X-Request-ID").has_value());
}

}  // namespace
}  // namespace larkspur::mcp_server
