#include "mcp_server/sse_transport.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <exception>
#include <memory>
#include <utility>

#include "auth/basic_auth.hpp"
#include "logging/log.hpp"
#include "mcp_server/cooperative.hpp"
#include "mcp_server/jsonrpc.hpp"
#include "mcp_server/mcp_metrics.hpp"
#include "mcp_server/streamable_http.hpp"
#include "util/channel.hpp"
#include "util/json_text.hpp"
#include "util/notifier.hpp"
#include "util/oneshot.hpp"

namespace larkspur::mcp_server {

namespace {

constexpr std::string_view kTarget = "larkspur::mcp_server";

// Waits until the session's stream is dropped, then removes the session.
boost::asio::awaitable<void> cleanup_session(std::shared_ptr<SessionRegistry> sessions,
                                             std::string session,
                                             util::OneShotReceiver<bool> disconnected) {
  co_await disconnected.receive();
  if (sessions->remove(session)) {
    LK_DEBUG(kTarget, "MCP SSE session cleaned up on disconnect", {"session", session});
  }
}

// The POST's own access check; nullopt when allowed.
std::optional<http::Response> check_message_auth(const McpState& state,
                                                 const http::RequestContext& ctx) {
  const std::string& session = ctx.path_param;
  const auto& secret = state.app->mcp_secret;
  if (!secret) {
    LK_DEBUG(kTarget, "MCP auth: permit-all (no secret configured)", {"session", session});
    return std::nullopt;
  }
  if (auth::has_basic_credentials(ctx.request, kMcpUser, *secret)) return std::nullopt;
  LK_DEBUG(kTarget, "MCP auth failed", {"session", session});
  return http::Response::text(401, "Unauthorized");
}

// Puts one message event with `text` on the session's stream.
boost::asio::awaitable<void> send_event(SessionRegistry::Session& session, std::string text) {
  auto turn = co_await session.writer->lock();
  co_await session.events.send("data: " + text + "\n\n");
}

// Puts the message event of a streamed response on the session's stream, one piece of its text
// at a time (the channel's bound counts pieces), holding the session's writer lock throughout so
// that no other event lands in the middle of it. Other tasks run between the pieces. A stream
// gone meanwhile ends it.
boost::asio::awaitable<void> send_streamed_event(SessionRegistry::Session& session,
                                                 JsonRpcResponse response) {
  auto turn = co_await session.writer->lock();
  auto pieces = response_pieces(std::move(response));
  std::string piece = "data: ";
  for (bool more = true; more;) {
    more = pieces(piece);
    if (!more) piece += "\n\n";
    if (co_await session.events.send(std::exchange(piece, std::string())) ==
        util::SendStatus::Closed) {
      co_return;
    }
    if (more) co_await let_others_run();
  }
}

}  // namespace

boost::asio::awaitable<http::Response> handle_sse_open(SharedMcpState state,
                                                       http::RequestContext& ctx) {
  // Anyone may open a stream when no secret is configured; with one, the same check as /mcp.
  if (auto refused = check_mcp_auth(*state, ctx.request)) co_return std::move(*refused);
  auto slot = open_stream(*state);
  if (!slot) co_return too_many_sessions_response();

  auto ex = co_await boost::asio::this_coro::executor;
  auto [events_tx, events_rx] = util::make_channel<std::string>(
      kSessionChannelCapacity, std::make_shared<util::Notifier>(ex));
  std::string session = generate_session_id();
  while (!state->sessions->try_insert(session, events_tx)) session = generate_session_id();
  LK_DEBUG(kTarget, "MCP SSE session established", {"session", session});

  std::string endpoint = "event: endpoint\ndata: /mcp/message/" + session + "\n\n";
  events_tx.try_send(endpoint);  // the channel is new and empty: always queued
  events_tx.reset();

  auto [disconnect_tx, disconnect_rx] = util::make_oneshot<bool>();
  boost::asio::co_spawn(ex, cleanup_session(state->sessions, session, std::move(disconnect_rx)),
                        [session](std::exception_ptr e) {
                          if (!e) return;
                          LK_ERROR(kTarget, "MCP SSE cleanup task failed", {"session", session},
                                   {"error", logging::exception_text(e)});
                        });

  http::Response answer;
  answer.status = 200;
  answer.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
  // The stream holds the disconnect signal and its slot under the stream cap.
  struct Held {
    util::OneShotSender<bool> disconnect;
    std::shared_ptr<void> slot;
    std::shared_ptr<void> counted;  // in larkspur_mcp_sessions
  };
  answer.events =
      http::EventStream{std::move(events_rx), std::nullopt, std::string(),
                        std::make_shared<Held>(Held{std::move(disconnect_tx), std::move(slot),
                                                    count_session(Transport::Sse)})};
  co_return answer;
}

boost::asio::awaitable<http::Response> handle_sse_message(SharedMcpState state,
                                                          http::RequestContext& ctx) {
  if (auto refused = check_message_auth(*state, ctx)) co_return std::move(*refused);
  auto session = state->sessions->lookup(ctx.path_param);
  if (!session) {
    LK_DEBUG(kTarget, "MCP session not found", {"session", ctx.path_param});
    co_return http::Response::text(404, "Session not found");
  }
  // The head has passed every check: only now is the body read.
  if (!co_await ctx.read_body()) {
    if (ctx.body_over_limit) co_return http::body_limit_response();
    co_return http::Response::empty(400);  // the connection failed; nobody reads this answer
  }

  const std::string& body = ctx.request.body();
  std::optional<JsonRpcResponse> response;
  std::string_view failure_line;
  if (!util::is_valid_utf8(body)) {
    response = parse_error_invalid_utf8();
    failure_line = "MCP response serialize failed (invalid UTF-8)";
  } else if (auto parsed = parse_request(body); !parsed) {
    response = parse_error(parsed.error());
    failure_line = "MCP response serialize failed (parse error)";
  } else {
    response = co_await handle_request(state->tool_context(), std::move(parsed).value());
    failure_line = "MCP response serialize failed (success response)";
  }

  // Each send waits while the session holds 64 undelivered pieces; a stream already gone drops
  // the event.
  if (response && response->streamed()) {
    co_await send_streamed_event(*session, std::move(*response));
  } else if (response) {
    auto text = serialize_response(*response);
    std::string data;
    if (text) {
      data = std::move(text).value();
    } else {
      LK_DEBUG(kTarget, failure_line, {"error", text.error()});
    }
    // (Not a conditional expression inside the co_await: GCC 12 destroys its result twice.)
    co_await send_event(*session, std::move(data));
  }
  co_return http::Response::empty(200);
}

}  // namespace larkspur::mcp_server
