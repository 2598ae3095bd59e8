/*
 * Loopback and in-process tests of the MCP server's access check, the order of its POST checks,
 * its cap on open streams and its start/stop lifecycle. Most tests build an McpHarness, which
 * serves mcp_router on a loopback port of the engine's io_context. Inside h.run coroutines they
 * send plain requests through http_call or hold long-lived streams through EventStreamClient.
 * LogCapture records the JSON log lines, so each test can count the auth-failure, limit and
 * lifecycle messages the server emits. BodyIsReadOnlyAfterTheHeadPassed skips the socket and calls
 * the router directly with an UnreadBody, so it can see whether the body was ever read.
 */
#include "mcp_server/mcp_server.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "mcp_test_support.hpp"
#include "util/channel.hpp"
#include "util/notifier.hpp"

namespace larkspur::mcp_server {
namespace {

using namespace testing;

// A minimal JSON-RPC ping with id 1; each accepted POST here answers it with an empty result
// object that echoes that id.
constexpr const char* kPing = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";

// Appends the Authorization value after kMcpHeaders, so the request keeps the Accept and
// Content-Type headers the /mcp endpoint needs.
Headers with_auth(std::string value) {
  Headers h = kMcpHeaders;
  h.emplace_back("Authorization", std::move(value));
  return h;
}

// The refusal the guarded endpoints are expected to give: status 401, a plain "Unauthorized" body,
// a Basic challenge naming the realm, and no Content-Type header at all.
void expect_unauthorized(const Reply& r) {
  EXPECT_EQ(r.status, 401u);
  EXPECT_EQ(r.body, "Unauthorized");
  EXPECT_EQ(r.header("WWW-Authenticate"), "Basic realm=\"larkspur\"");
  EXPECT_FALSE(r.header("Content-Type").has_value());
}

TEST(McpAuth, StreamableHttpWithSecret) {
  struct Case {
    const char* name;
    std::optional<std::string> authorization;
    Headers base;
    bool allowed;
  };
  // Only the first case passes, and each other case differs from it in one respect: the header is
  // missing, the user name differs, the password has one extra character, the scheme is Bearer, or
  // a byte 0xE9 follows otherwise right credentials. The missing-header case with Accept text/html
  // also expects 401 rather than a refusal of the Accept value, so the credential check comes
  // first.
  const Case cases[] = {
      {"right credentials", basic("mcp", "s3cret"), kMcpHeaders, true},
      {"no header", std::nullopt, kMcpHeaders, false},
      {"no header, wrong Accept", std::nullopt, {{"Accept", "text/html"}}, false},
      {"other user", basic("mossgate", "s3cret"), kMcpHeaders, false},
      {"wrong password", basic("mcp", "s3cret!"), kMcpHeaders, false},
      {"wrong scheme", "Bearer s3cret", kMcpHeaders, false},
      {"non-ASCII byte", basic("mcp", "s3cret") + "\xE9", kMcpHeaders, false},
  };
  LogCapture logs;
  McpHarness h("s3cret");
  // Counts the refused cases, so the number of "MCP auth failed" lines can be checked as exactly
  // one line per refusal.
  int refused = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Headers headers = c.base;
    if (c.authorization) headers.emplace_back("Authorization", *c.authorization);
    const Reply r = h.run(http_call(h.endpoint, bhttp::verb::post, "/mcp", headers, kPing));
    if (c.allowed) {
      EXPECT_EQ(r.status, 200u);
      EXPECT_EQ(r.body, R"({"jsonrpc":"2.0","result":{},"id":1})");
    } else {
      expect_unauthorized(r);
      ++refused;
    }
  }
  // The first failure line is checked: DEBUG level, the module target, and the message as its only
  // field, so no user name or credential text is put into the fields.
  const auto failed = logs.with_message("MCP auth failed");
  EXPECT_EQ(static_cast<int>(failed.size()), refused);
  EXPECT_EQ(failed[0]["level"], "DEBUG");
  EXPECT_EQ(failed[0]["target"], "larkspur::mcp_server");
  EXPECT_EQ(failed[0]["fields"].size(), 1u);  // the message only

  // GET /mcp goes through the same check, while DELETE /mcp is answered 405 even without
  // credentials.
  expect_unauthorized(h.run(http_call(h.endpoint, bhttp::verb::get, "/mcp")));
  const Reply del = h.run(http_call(h.endpoint, bhttp::verb::delete_, "/mcp"));
  EXPECT_EQ(del.status, 405u);
}

// An empty configured secret still counts as a secret: Basic with user "mcp" and an empty password
// is accepted, and a request without the header is refused.
TEST(McpAuth, EmptySecretNeedsEmptyPassword) {
  McpHarness h("");
  const Reply ok =
      h.run(http_call(h.endpoint, bhttp::verb::post, "/mcp", with_auth(basic("mcp", "")), kPing));
  EXPECT_EQ(ok.status, 200u);
  expect_unauthorized(h.run(http_call(h.endpoint, bhttp::verb::post, "/mcp", kMcpHeaders, kPing)));
}

// Without a secret every request passes, and neither the failure line nor the permit-all line is
// logged.
TEST(McpAuth, NoSecretLogsNothing) {
  LogCapture logs;
  McpHarness h;
  const Reply r = h.run(http_call(h.endpoint, bhttp::verb::post, "/mcp", kMcpHeaders, kPing));
  EXPECT_EQ(r.status, 200u);
  EXPECT_TRUE(logs.with_message("MCP auth failed").empty());
  EXPECT_TRUE(logs.with_message("MCP auth: permit-all (no secret configured)").empty());
}

TEST(McpAuth, SseWithSecret) {
  LogCapture logs;
  McpHarness h("s3cret");
  // With a secret configured the SSE stream is guarded like GET /mcp.
  expect_unauthorized(h.run(http_call(h.endpoint, bhttp::verb::get, "/mcp/sse")));
  expect_unauthorized(h.run(http_call(h.endpoint, bhttp::verb::get, "/mcp/sse",
                                      {{"Authorization", basic("mcp", "wrong")}})));
  // Refused SSE opens register no session.
  EXPECT_EQ(h.sessions->size(), 0u);

  const Headers good = {{"Authorization", basic("mcp", "s3cret")}};
  h.run([&]() -> asio::awaitable<void> {
    auto stream = co_await EventStreamClient::open(h.endpoint, "/mcp/sse", good);
    EXPECT_EQ(stream->head().status, 200u);
    const auto endpoint = co_await stream->next_event();
    EXPECT_TRUE(endpoint && endpoint->starts_with("event: endpoint\ndata: /mcp/message/"));
    // The event text before the session id is 35 characters ("event: endpoint\n" is 16, "data: "
    // is 6, "/mcp/message/" is 13), and the next 10 characters are the id.
    const std::string session = endpoint->substr(35, 10);

    // The message POST has its own check: 401 without WWW-Authenticate, before the lookup.
    const Reply refused =
        co_await http_call(h.endpoint, bhttp::verb::post, "/mcp/message/" + session, {}, kPing);
    EXPECT_EQ(refused.status, 401u);
    EXPECT_EQ(refused.body, "Unauthorized");
    EXPECT_EQ(refused.header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_FALSE(refused.header("WWW-Authenticate").has_value());
    const Reply refused_unknown =
        co_await http_call(h.endpoint, bhttp::verb::post, "/mcp/message/nosuchsession", {}, kPing);
    EXPECT_EQ(refused_unknown.status, 401u);

    const Reply accepted =
        co_await http_call(h.endpoint, bhttp::verb::post, "/mcp/message/" + session, good, kPing);
    EXPECT_EQ(accepted.status, 200u);
    // The JSON-RPC reply to the accepted POST arrives on the SSE stream as one data event.
    EXPECT_EQ(co_await stream->next_event(),
              "data: {\"jsonrpc\":\"2.0\",\"result\":{},\"id\":1}\n\n");
    stream->close();
  }());
  // The four failures in order are the two stream opens, the message POST without credentials and
  // the one to nosuchsession. No "session not found" line appears, because the lookup is never
  // reached for a refused request.
  const auto failed = logs.with_message("MCP auth failed");
  ASSERT_EQ(failed.size(), 4u);
  EXPECT_FALSE(failed[1]["fields"].contains("session"));  // the stream's check
  EXPECT_EQ(failed[3]["fields"]["session"], "nosuchsession");
  EXPECT_TRUE(logs.with_message("MCP session not found").empty());
}

// A request body the router is handed unread, as the server hands it over after the head.
class UnreadBody : public http::BodySource {
 public:
  // How the fake body arrives: Whole fills the request body and reports success, OverLimit flags
  // the context as over the size limit and fails, and Never fails without either.
  enum class Arrives { Whole, OverLimit, Never };
  UnreadBody(std::string body, Arrives arrives) : body_(std::move(body)), arrives_(arrives) {}

  // Records that a read was attempted whatever arrives_ is, since that is what the test checks,
  // then acts on arrives_.
  asio::awaitable<bool> read(http::RequestContext& ctx) override {
    read_ = true;
    switch (arrives_) {
      case Arrives::Whole:
        ctx.request.body() = body_;
        co_return true;
      case Arrives::OverLimit:
        ctx.body_over_limit = true;
        co_return false;
      case Arrives::Never:
        co_return false;
    }
    // Reached only if arrives_ holds a value outside the three enumerators.
    co_return false;
  }
  bool was_read() const { return read_; }

 private:
  std::string body_;
  Arrives arrives_;
  bool read_ = false;
};

// The POST handlers decide on the head alone whatever the head decides (access, Accept, protocol
// version, session), and only then read the body.
TEST(McpPost, BodyIsReadOnlyAfterTheHeadPassed) {
  using Arrives = UnreadBody::Arrives;
  // A nullopt secret means no access check, so the message cases without one reach the session
  // lookup or the body; status and read hold the expected response code and whether the body was
  // read.
  struct Case {
    const char* name;
    std::optional<std::string> secret;
    std::string target;
    Headers headers;
    Arrives arrives;
    unsigned status;
    bool read;
  };
  const Headers good = {{"Accept", "application/json, text/event-stream"},
                        {"Authorization", basic("mcp", "s3cret")}};
  Headers wrong_version = good;
  wrong_version.emplace_back("MCP-Protocol-Version", "1999-01-01");
  const std::string open_session = "/mcp/message/0123456789";
  // Checks in order: credentials give 401, a missing Accept gives 406, another protocol version
  // gives 400, and for messages an unknown session gives 404, all without reading. Only when these
  // pass is the body read, giving 200, 413 when it is over the limit, or 400 when it never
  // arrives.
  const Case cases[] = {
      {"/mcp without credentials", "s3cret", "/mcp", kMcpHeaders, Arrives::Whole, 401, false},
      {"/mcp with a wrong password",
       "s3cret",
       "/mcp",
       {{"Accept", "application/json, text/event-stream"},
        {"Authorization", basic("mcp", "guess")}},
       Arrives::Whole,
       401,
       false},
      {"/mcp without Accept",
       "s3cret",
       "/mcp",
       {{"Authorization", basic("mcp", "s3cret")}},
       Arrives::Whole,
       406,
       false},
      {"/mcp with another version", "s3cret", "/mcp", wrong_version, Arrives::Whole, 400, false},
      {"/mcp allowed", "s3cret", "/mcp", good, Arrives::Whole, 200, true},
      {"/mcp body over the limit", "s3cret", "/mcp", good, Arrives::OverLimit, 413, true},
      {"/mcp body never arrives", "s3cret", "/mcp", good, Arrives::Never, 400, true},
      {"message without credentials", "s3cret", open_session, {}, Arrives::Whole, 401, false},
      {"message to an unknown session",
       std::nullopt,
       "/mcp/message/nosuchsession",
       {},
       Arrives::Whole,
       404,
       false},
      {"message allowed", "s3cret", open_session, good, Arrives::Whole, 200, true},
      {"message over the limit", std::nullopt, open_session, {}, Arrives::OverLimit, 413, true},
      {"message never arrives", std::nullopt, open_session, {}, Arrives::Never, 400, true},
  };
  Engine engine;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets fresh state and a fresh router; the registry holds session "0123456789",
    // backed by a channel of capacity 64, so open_session names a live session.
    auto state = std::make_shared<McpState>();
    state->app = engine.app_with_secret(c.secret);
    state->sessions = std::make_shared<SessionRegistry>();
    auto [events, events_rx] =
        util::make_channel<std::string>(64, std::make_shared<util::Notifier>(engine.executor()));
    ASSERT_TRUE(state->sessions->try_insert("0123456789", events));
    auto router = mcp_router(state);

    // The request itself is built with an empty body, so kPing reaches the handler only if it
    // reads the UnreadBody.
    UnreadBody body(kPing, c.arrives);
    http::RequestContext ctx;
    ctx.request = make_request(bhttp::verb::post, c.target, c.headers, "");
    ctx.body_source = &body;
    const http::Response r = engine.run(router->handle(ctx));
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(body.was_read(), c.read);
  }
}

// Open streams of both kinds count against one cap; beyond it a new stream is refused 503 until
// one closes.
TEST(McpServer, StreamCap) {
  // A harness with no secret, collect allowed, default router options, small storage and a cap of
  // 3 open streams.
  LogCapture logs;
  McpHarness h(std::nullopt, true, {}, small_storage(), 3);
  h.run([&]() -> asio::awaitable<void> {
    std::vector<std::unique_ptr<EventStreamClient>> open;
    // Two SSE streams and one streamable GET /mcp stream together fill the cap of 3.
    for (const char* target : {"/mcp/sse", "/mcp", "/mcp/sse"}) {
      open.push_back(co_await EventStreamClient::open(h.endpoint, target));
      EXPECT_EQ(open.back()->head().status, 200u) << target;
    }
    EXPECT_EQ(h.streams->open_count(), 3u);
    for (const char* target : {"/mcp/sse", "/mcp"}) {
      const Reply refused = co_await http_call(h.endpoint, bhttp::verb::get, target);
      EXPECT_EQ(refused.status, 503u) << target;
      EXPECT_EQ(refused.body, "Too many MCP sessions");
      EXPECT_EQ(refused.header("Content-Type"), "text/plain; charset=utf-8");
    }
    EXPECT_EQ(h.sessions->size(), 2u);  // the refused SSE stream made no session

    // A stream that ends gives its place to the next one.
    open.front()->close();
    // The server learns of the closed socket asynchronously, so the count is polled until it drops
    // to 2.
    EXPECT_TRUE(co_await eventually([&] { return h.streams->open_count() == 2; }));
    // A new SSE stream now fits, and it gets its endpoint event.
    auto again = co_await EventStreamClient::open(h.endpoint, "/mcp/sse");
    EXPECT_EQ(again->head().status, 200u);
    EXPECT_TRUE((co_await again->next_event()).has_value());
    again->close();
    for (auto& s : open) s->close();
    EXPECT_TRUE(co_await eventually([&] { return h.streams->open_count() == 0; }));
  }());
  // Two refusals in a row: one line, the second held back for the next report.
  const auto warned = logs.with_message("MCP session limit reached, new stream refused");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["level"], "WARN");
  EXPECT_EQ(warned[0]["target"], "larkspur::mcp_server");
  EXPECT_EQ(warned[0]["fields"]["limit"], 3);
  EXPECT_EQ(warned[0]["fields"]["refused"], 1);
}

TEST(StreamLimit, RefusalsAreReportedAtABoundedRate) {
  // A cap of one: the held slot makes the next open fail, and releasing it with reset lets open
  // succeed again.
  StreamLimit limit(1);
  auto slot = limit.open();
  ASSERT_TRUE(slot);
  EXPECT_FALSE(limit.open());
  // The expected values show that each call counts one refusal and reports the running count only
  // once the interval since the last report has passed. The first call reports 1, the second and
  // third are held back, and the fourth, with a zero interval, reports those two plus itself, 3.
  const auto hour = std::chrono::hours(1);
  EXPECT_EQ(limit.refusals_to_report(hour), 1u);  // the first is reported at once
  EXPECT_EQ(limit.refusals_to_report(hour), 0u);  // held back within the interval
  EXPECT_EQ(limit.refusals_to_report(hour), 0u);
  EXPECT_EQ(limit.refusals_to_report(std::chrono::seconds(0)), 3u);  // with the held-back ones
  slot.reset();
  EXPECT_TRUE(limit.open());
}

TEST(McpServer, StartServeAndStop) {
  LogCapture logs;
  Engine engine;
  auto started = start_mcp_server(engine.executor(), engine.app(), true,
                                  {asio::ip::make_address("127.0.0.1"), 0});
  ASSERT_TRUE(started.ok()) << started.error();
  McpServerHandle handle = std::move(started.value());
  const tcp::endpoint ep = handle.local_endpoint();
  const auto starting = logs.with_message("Starting MCP server");
  ASSERT_EQ(starting.size(), 1u);
  EXPECT_EQ(starting[0]["level"], "INFO");
  EXPECT_EQ(starting[0]["target"], "larkspur::mcp_server");
  EXPECT_EQ(starting[0]["fields"]["addr"], "127.0.0.1:0");
  // The running server holds a reference to the app state, so its use count stays above one until
  // the server stops.
  EXPECT_GT(engine.app().use_count(), 1);

  // Open streams of both kinds, then stop: both end and the server lets go of the app state.
  std::unique_ptr<EventStreamClient> get_stream;
  std::unique_ptr<EventStreamClient> sse_stream;
  engine.run([&]() -> asio::awaitable<void> {
    // A tools/call of collect whose reply must mention sequence 0; the quotes in the search text
    // are escaped because the tool result carries JSON text inside a JSON string.
    const std::string collect =
        nlohmann::json{
            {"jsonrpc", "2.0"},
            {"id", 1},
            {"method", "tools/call"},
            {"params", {{"name", "collect"}, {"arguments", {{"payload", client_payload("z")}}}}}}
            .dump();
    const Reply r = co_await http_call(ep, bhttp::verb::post, "/mcp", kMcpHeaders, collect);
    EXPECT_NE(r.body.find(R"(\"sequence\":0)"), std::string::npos) << r.body;
    get_stream = co_await EventStreamClient::open(ep, "/mcp");
    sse_stream = co_await EventStreamClient::open(ep, "/mcp/sse");
    EXPECT_TRUE((co_await sse_stream->next_event()).has_value());
  }());

  // Stopping must end both open streams, so each then reads nullopt, and it must release the app
  // state; exactly one SSE cleanup line is expected, for the one SSE stream.
  handle.stop();
  engine.run([&]() -> asio::awaitable<void> {
    EXPECT_EQ(co_await get_stream->next_event(), std::nullopt);
    EXPECT_EQ(co_await sse_stream->next_event(), std::nullopt);
  }());
  // drive_until keeps the io_context running so the server's coroutines can finish and drop their
  // references.
  EXPECT_TRUE(engine.drive_until([&] { return engine.app().use_count() == 1; }))
      << engine.app().use_count();
  EXPECT_EQ(logs.with_message("MCP SSE session cleaned up on disconnect").size(), 1u);
}

TEST(McpServer, BindFailure) {
  Engine engine;
  auto first = start_mcp_server(engine.executor(), engine.app(), false,
                                {asio::ip::make_address("127.0.0.1"), 0});
  ASSERT_TRUE(first.ok());
  // A second server bound to the port the first one got must fail.
  const auto port = first->local_endpoint().port();
  auto second = start_mcp_server(engine.executor(), engine.app(), false,
                                 {asio::ip::make_address("127.0.0.1"), port});
  ASSERT_FALSE(second.ok());
  EXPECT_TRUE(second.error().starts_with(
      "Failed to bind MCP server to 127.0.0.1:" + std::to_string(port) + ": "))
      << second.error();
  // A port has at most 5 digits, so a length above the empty-port prefix plus 5 proves the error
  // carries some cause text after ": ".
  EXPECT_GT(second.error().size(),
            std::string("Failed to bind MCP server to 127.0.0.1:: ").size() + 5);
  // Stopping the first server releases its app reference, checked through the use count.
  first->stop();
  EXPECT_TRUE(engine.drive_until([&] { return engine.app().use_count() == 1; }));
}

}  // namespace
}  // namespace larkspur::mcp_server
