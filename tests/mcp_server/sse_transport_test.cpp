/*
 * Drives the SSE transport end to end through McpHarness. A client opens /mcp/sse, reads the
 * endpoint event that names its session, then POSTs JSON-RPC messages to /mcp/message/<session>
 * and reads each answer as an event on the stream. Every POST gets an empty 200 with no
 * Content-Type. Closing the stream removes the session from the registry, and later POSTs to it
 * get 404. The tests also check that two sessions never see each other's answers, and that many
 * concurrent large answers each arrive as one whole event.
 */
#include "mcp_server/sse_transport.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "mcp_test_support.hpp"
#include "service/documents.hpp"
#include "service/query_service.hpp"

namespace larkspur::mcp_server {
namespace {

using namespace testing;

// Every endpoint event starts with this text and ends with a blank line; what lies between is the
// session ID.
constexpr std::string_view kEndpointPrefix = "event: endpoint\ndata: /mcp/message/";

// The session ID announced by an endpoint event, or "" when the event is something else.
std::string session_of(const std::optional<std::string>& event) {
  // Anything other than a complete endpoint event yields an empty string. For "event:
  // endpoint\ndata: /mcp/message/ab12\n\n" the substring starts after the prefix and drops the
  // last two bytes, giving "ab12".
  if (!event || !event->starts_with(kEndpointPrefix) || !event->ends_with("\n\n")) return "";
  return event->substr(kEndpointPrefix.size(), event->size() - kEndpointPrefix.size() - 2);
}

// A function rather than a constant, so each call builds a fresh string to move into post_message.
std::string kPingBody() { return R"({"jsonrpc":"2.0","id":1,"method":"ping"})"; }

// Headers default to none, so the POSTs to the unknown and the closed session carry no Accept or
// version header.
asio::awaitable<Reply> post_message(tcp::endpoint ep, std::string session, std::string body,
                                    Headers headers = {}) {
  co_return co_await http_call(ep, bhttp::verb::post, "/mcp/message/" + session, headers,
                               std::move(body));
}

TEST(SseTransport, SessionFlow) {
  LogCapture logs;
  McpHarness h;
  std::string session;
  // Each answer is an empty 200; the response travels as an event.
  struct Step {
    const char* name;
    std::string body;
    std::string event;  // a prefix when it ends in "..."
  };
  // Steps run in order against one session, and each expected event must be the next one on the
  // stream, so a stray event would show up as a mismatch on a later step. On this path a ping
  // without an id is still answered, with a null id. notifications/initialized puts nothing on the
  // stream, whether or not it has an id.
  const std::vector<Step> steps = {
      {"initialize", R"({"jsonrpc":"2.0","id":1,"method":"initialize"})",
       "data: " + initialize_answer() + "\n\n"},
      // The initialized notification puts nothing on the stream: the next event is the ping's.
      {"initialized", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
      {"ping without id", R"({"jsonrpc":"2.0","method":"ping"})",
       "data: {\"jsonrpc\":\"2.0\",\"result\":{},\"id\":null}\n\n"},
      {"initialized with id", R"({"jsonrpc":"2.0","id":9,"method":"notifications/initialized"})",
       ""},
      {"not JSON", "{",
       R"(data: {"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error: ...)"},
      {"not UTF-8", "\xFF\xFE",
       "data: {\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32700,\"message\":\"Parse error: invalid "
       "UTF-8\"},\"id\":null}\n\n"},
      {"tool call",
       R"({"jsonrpc":"2.0","id":"t","method":"tools/call","params":{"name":"list_tags","arguments":{"type":"server"}}})",
       R"(data: {"jsonrpc":"2.0","result":{"content":[{"text":"{\"count\":0,\"tags\":[],\"type\":\"server\"}","type":"text"}],"isError":false},"id":"t"})"
       "\n\n"},
  };
  // The Accept and protocol-version headers are not examined on this path.
  const Headers odd_headers = {{"Accept", "text/html"}, {"MCP-Protocol-Version", "1999-01-01"}};
  h.run([&]() -> asio::awaitable<void> {
    auto stream = co_await EventStreamClient::open(h.endpoint, "/mcp/sse");
    EXPECT_EQ(stream->head().status, 200u);
    EXPECT_EQ(stream->head().header("Content-Type"), "text/event-stream");
    EXPECT_EQ(stream->head().header("Cache-Control"), "no-cache");
    // The first event on a fresh stream is the endpoint event, and by then the registry already
    // counts one session.
    session = session_of(co_await stream->next_event());
    EXPECT_TRUE(is_session_id(session)) << session;
    EXPECT_EQ(h.sessions->size(), 1u);

    for (const auto& step : steps) {
      SCOPED_TRACE(step.body);
      const Reply r = co_await post_message(h.endpoint, session, step.body, odd_headers);
      EXPECT_EQ(r.status, 200u);
      EXPECT_EQ(r.body, "");
      EXPECT_FALSE(r.header("Content-Type").has_value());
      if (step.event.empty()) continue;
      const auto event = co_await stream->next_event();
      EXPECT_TRUE(event.has_value());
      // A missing event has already failed the expectation above; the loop stops rather than read
      // on.
      if (!event) break;
      // A step ending in "..." checks only the prefix and that the error carries a null id, since
      // the parser's message after the prefix is not fixed here.
      if (step.event.ends_with("...")) {
        EXPECT_TRUE(event->starts_with(step.event.substr(0, step.event.size() - 3))) << *event;
        EXPECT_TRUE(event->ends_with(",\"id\":null}\n\n")) << *event;
      } else {
        EXPECT_EQ(*event, step.event);
      }
    }

    // An ID that was never handed out gets a plain-text 404 before any JSON-RPC handling.
    const Reply unknown = co_await post_message(h.endpoint, "0123456789", kPingBody());
    EXPECT_EQ(unknown.status, 404u);
    EXPECT_EQ(unknown.body, std::string("Session not found"));
    EXPECT_EQ(unknown.header("Content-Type"), std::string("text/plain; charset=utf-8"));

    // Closing the stream ends the session.
    stream->close();
    // Removal follows the server noticing the disconnect, so the test polls instead of checking at
    // once.
    EXPECT_TRUE(co_await eventually([&] { return h.sessions->size() == 0; }));
    const Reply gone = co_await post_message(h.endpoint, session, kPingBody());
    EXPECT_EQ(gone.status, 404u);
  }());

  // Log lines are checked after run returns, when both the connect and the disconnect have been
  // logged.
  const auto established = logs.with_message("MCP SSE session established");
  ASSERT_EQ(established.size(), 1u);
  EXPECT_EQ(established[0]["fields"]["session"], session);
  EXPECT_EQ(established[0]["target"], "larkspur::mcp_server");
  const auto cleaned = logs.with_message("MCP SSE session cleaned up on disconnect");
  ASSERT_EQ(cleaned.size(), 1u);
  EXPECT_EQ(cleaned[0]["fields"]["session"], session);
  const auto permit = logs.with_message("MCP auth: permit-all (no secret configured)");
  // Seven steps plus the two 404 POSTs make nine. The first line belongs to the initialize POST of
  // this session.
  ASSERT_GE(permit.size(), 9u);  // every POST, the unknown session's included
  EXPECT_EQ(permit[0]["fields"]["session"], session);
  const auto not_found = logs.with_message("MCP session not found");
  // Both the never-issued ID and the closed session's ID are logged as not found; the unknown one
  // comes first.
  ASSERT_EQ(not_found.size(), 2u);
  EXPECT_EQ(not_found[0]["fields"]["session"], "0123456789");
}

TEST(SseTransport, SessionsAreIndependent) {
  McpHarness h;
  h.run([&]() -> asio::awaitable<void> {
    auto a = co_await EventStreamClient::open(h.endpoint, "/mcp/sse");
    auto b = co_await EventStreamClient::open(h.endpoint, "/mcp/sse");
    const std::string sa = session_of(co_await a->next_event());
    const std::string sb = session_of(co_await b->next_event());
    // Each stream gets its own ID and its own registry entry.
    EXPECT_NE(sa, sb);
    EXPECT_EQ(h.sessions->size(), 2u);

    // A message to b is answered on b only: a's next event is its own ping.
    co_await post_message(h.endpoint, sb, R"({"jsonrpc":"2.0","id":"b","method":"ping"})");
    co_await post_message(h.endpoint, sa, R"({"jsonrpc":"2.0","id":"a","method":"ping"})");
    EXPECT_EQ(co_await a->next_event(),
              "data: {\"jsonrpc\":\"2.0\",\"result\":{},\"id\":\"a\"}\n\n");
    EXPECT_EQ(co_await b->next_event(),
              "data: {\"jsonrpc\":\"2.0\",\"result\":{},\"id\":\"b\"}\n\n");

    a->close();
    // Closing a removes only a's session; b stays registered and reachable.
    EXPECT_TRUE(co_await eventually([&] { return h.sessions->size() == 1; }));
    EXPECT_TRUE(h.sessions->lookup(sb).has_value());
    b->close();
    EXPECT_TRUE(co_await eventually([&] { return h.sessions->size() == 0; }));
  }());
}

// Several POSTs to one session produce events at once, some of them query results written in
// many pieces: each event still arrives whole, byte for byte what the response text is.
TEST(SseTransport, OverlappingLargeEventsStayWhole) {
  auto storage = small_storage();
  // A larger buffer, so the dump of "many" is big enough to be written in pieces.
  storage.buffer_length = 2000;
  McpHarness h(std::nullopt, true, {}, storage);
  const auto& app = *h.engine.app();
  constexpr auto client = service::StatsType::Client;
  // Every record goes to tag "many", filling the buffer exactly.
  h.insert_client_records(storage.buffer_length, [](std::uint64_t) { return "many"; });
  // The expected tool text is computed by calling the query service directly, so each event is
  // compared against the document the tool is meant to produce.
  const std::string document_text =
      nlohmann::json(service::format_query_result(h.run(service::query_dump(app, client, "many"))))
          .dump();
  // The event each id must arrive as.
  std::map<std::string, std::string> expected;
  std::vector<std::string> bodies;
  // Four dumps and four pings give eight POSTs with distinct ids: quoted strings "dump-0" to
  // "dump-3", and bare numbers 100 to 103.
  for (int i = 0; i < 4; ++i) {
    const std::string id = "\"dump-" + std::to_string(i) + "\"";
    bodies.push_back(
        R"({"jsonrpc":"2.0","id":)" + id +
        R"(,"method":"tools/call","params":{"name":"dump_tag","arguments":{"tag":"many","type":"client"}}})");
    expected[id] = R"(data: {"jsonrpc":"2.0","result":{"content":[{"text":)" + document_text +
                   R"(,"type":"text"}],"isError":false},"id":)" + id + "}\n\n";
    const std::string ping_id = std::to_string(100 + i);
    bodies.push_back(R"({"jsonrpc":"2.0","id":)" + ping_id + R"(,"method":"ping"})");
    expected[ping_id] = "data: {\"jsonrpc\":\"2.0\",\"result\":{},\"id\":" + ping_id + "}\n\n";
  }

  h.run([&]() -> asio::awaitable<void> {
    auto stream = co_await EventStreamClient::open(h.endpoint, "/mcp/sse");
    const std::string session = session_of(co_await stream->next_event());
    auto ex = co_await asio::this_coro::executor;
    std::size_t answered = 0;
    for (const auto& body : bodies) {
      // The POSTs are spawned without being awaited, so their answers are written to the one
      // stream at overlapping times.
      asio::co_spawn(ex, post_message(h.endpoint, session, body),
                     [&](std::exception_ptr e, Reply r) {
                       EXPECT_FALSE(e);
                       EXPECT_EQ(r.status, 200u);
                       // Counts completed POSTs so the test can wait for all of them before
                       // closing the stream.
                       ++answered;
                     });
    }
    std::map<std::string, std::string> seen;
    // Events may come in any order, so each is matched to its request by id rather than by
    // position.
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      const auto event = co_await stream->next_event();
      EXPECT_TRUE(event.has_value());
      if (!event) break;
      // The id is the last member: `,"id":<id>}` before the blank line.
      const auto at = event->rfind(",\"id\":");
      EXPECT_NE(at, std::string::npos) << event->substr(0, 200);
      if (at == std::string::npos) break;
      // The id lies between the 6-byte `,"id":` and the 3 trailing bytes `}\n\n`. For
      // `...,"id":101}\n\n` that gives "101"; a dump keeps its quotes, matching the keys of
      // expected.
      const std::string id = event->substr(at + 6, event->size() - at - 6 - 3);
      EXPECT_TRUE(expected.count(id)) << id.substr(0, 100);
      // emplace fails on a repeat, so each id may appear only once.
      EXPECT_TRUE(seen.emplace(id, *event).second) << "twice: " << id;
      EXPECT_TRUE(*event == expected[id])
          << "event for " << id << " differs; it starts " << event->substr(0, 200);
    }
    EXPECT_EQ(seen.size(), expected.size());
    // The HTTP replies may trail the events, so wait for all of them before closing the stream.
    EXPECT_TRUE(co_await eventually([&] { return answered == bodies.size(); }));
    stream->close();
  }());
}

}  // namespace
}  // namespace larkspur::mcp_server
