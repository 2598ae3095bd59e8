#include "mcp_server/streamable_http.hpp"

#include <fmt/format.h>
#include <sys/random.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <memory>
#include <random>
#include <utility>

#include "auth/basic_auth.hpp"
#include "logging/log.hpp"
#include "mcp_server/cooperative.hpp"
#include "mcp_server/jsonrpc.hpp"
#include "mcp_server/mcp_metrics.hpp"
#include "util/channel.hpp"
#include "util/json_text.hpp"
#include "util/notifier.hpp"
#include "util/strings.hpp"

namespace larkspur::mcp_server {

namespace {

constexpr std::string_view kTarget = "larkspur::mcp_server";
// Pieces of a streamed answer produced ahead of the connection writing them.
constexpr std::size_t kAnswerPiecesQueued = 4;

// Fills `out` from the kernel's random generator; false when the kernel offers none.
bool fill_random(unsigned char* out, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::getrandom(out + got, size - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

// A JSON answer; should the response not serialise, the body is empty.
http::Response json_answer(unsigned status, const JsonRpcResponse& response) {
  auto text = serialize_response(response);
  return http::Response::json(status, text ? std::move(text).value() : std::string());
}

// The 200 answer of a streamed response. A text that fits in one piece is sent as it is; a longer
// one is sent in chunks while a task of its own writes it, one piece at a time, letting other
// requests be served between pieces even when the client takes the bytes as fast as they come.
// The connection closes after such an answer. `ex` is the connection's executor.
http::Response streamed_answer(const boost::asio::any_io_executor& ex, JsonRpcResponse response) {
  auto pieces = response_pieces(std::move(response));
  std::string first;
  if (!pieces(first)) return http::Response::json(200, std::move(first));
  auto [out, in] =
      util::make_channel<std::string>(kAnswerPiecesQueued, std::make_shared<util::Notifier>(ex));
  out.try_send(first);  // the channel is new and empty: always queued
  boost::asio::co_spawn(ex, feed_pieces(std::move(pieces), std::move(out)),
                        logging::LogTaskFailure{kTarget, "MCP answer pieces"});
  http::Response answer = http::Response::json(200, std::string());
  answer.events = http::EventStream{std::move(in), std::nullopt, std::string(), nullptr};
  return answer;
}

}  // namespace

std::string generate_session_id() {
  unsigned char bytes[5];
  if (!fill_random(bytes, sizeof bytes)) {
    // Only a kernel without getrandom (before 3.17) gets here.
    std::random_device device;
    for (auto& b : bytes) b = static_cast<unsigned char>(device());
  }
  std::uint64_t v = 0;
  for (const unsigned char b : bytes) v = (v << 8) | b;
  return fmt::format("{:010x}", v);
}

bool accepts_json_and_event_stream(std::string_view accept) {
  bool json = false;
  bool event_stream = false;
  for (;;) {
    const std::size_t comma = accept.find(',');
    std::string_view element = util::trim_ows(accept.substr(0, comma));
    element = util::trim_ows(element.substr(0, element.find(';')));
    json = json || element == "application/json";
    event_stream = event_stream || element == "text/event-stream";
    if (comma == std::string_view::npos) break;
    accept.remove_prefix(comma + 1);
  }
  return json && event_stream;
}

boost::asio::awaitable<http::Response> handle_mcp_post(SharedMcpState state,
                                                       http::RequestContext& ctx) {
  const http::Request& req = ctx.request;
  if (auto refused = check_mcp_auth(*state, req)) co_return std::move(*refused);

  const std::string_view accept = auth::header_text(req, "Accept").value_or("");
  if (!accepts_json_and_event_stream(accept)) {
    LK_DEBUG(kTarget, "MCP Streamable HTTP: Accept header missing required types",
             {"accept", accept});
    co_return http::Response::text(406, "Not Acceptable");
  }

  const auto version = auth::header_text(req, "MCP-Protocol-Version");
  if (!version) {
    LK_DEBUG(kTarget,
             "MCP Streamable HTTP: no MCP-Protocol-Version header, defaulting to 2025-03-26");
  } else if (*version != "2025-06-18" && *version != "2025-03-26") {
    LK_DEBUG(kTarget, "MCP Streamable HTTP: unsupported protocol version", {"proto_ver", *version});
    co_return http::Response::text(400, "Unsupported MCP protocol version");
  }

  // The head has passed every check: only now is the body read.
  if (!co_await ctx.read_body()) {
    if (ctx.body_over_limit) co_return http::body_limit_response();
    co_return http::Response::empty(400);  // the connection failed; nobody reads this answer
  }
  const std::string& body = req.body();
  if (!util::is_valid_utf8(body)) co_return json_answer(400, parse_error_invalid_utf8());
  auto parsed = parse_request(body);
  if (!parsed) {
    LK_DEBUG(kTarget, "MCP Streamable HTTP: JSON parse error", {"error", parsed.error()});
    co_return json_answer(400, parse_error(parsed.error()));
  }

  JsonRpcRequest request = std::move(parsed).value();
  const std::string method = request.method;
  const std::optional<JsonRpcId> id = request.id;
  auto response = co_await handle_request(state->tool_context(), std::move(request));

  if (!id) {
    LK_DEBUG(kTarget, "MCP Streamable HTTP: notification", {"method", method});
    co_return http::Response::empty(202);
  }
  if (!response) {
    response = JsonRpcResponse::error(*id, kInvalidRequest,
                                      "Invalid Request: notification method with id");
  }
  http::Response answer;
  if (response->streamed()) {
    const auto ex = co_await boost::asio::this_coro::executor;
    answer = streamed_answer(ex, std::move(*response));
  } else {
    answer = json_answer(200, *response);
  }
  if (method == "initialize") {
    std::string session = generate_session_id();
    LK_DEBUG(kTarget, "MCP Streamable HTTP: initialize \xE2\x80\x94 generated session ID",
             {"session", session});
    answer.headers.emplace_back("Mcp-Session-Id", std::move(session));
  }
  co_return answer;
}

boost::asio::awaitable<http::Response> handle_mcp_get(SharedMcpState state,
                                                      std::chrono::steady_clock::duration keepalive,
                                                      http::RequestContext& ctx) {
  if (auto refused = check_mcp_auth(*state, ctx.request)) co_return std::move(*refused);
  auto slot = open_stream(*state);
  if (!slot) co_return too_many_sessions_response();
  LK_DEBUG(kTarget, "MCP Streamable HTTP: GET SSE stream established");

  // Nothing is ever sent on this stream; the stream holds the only sender so that it never ends
  // by itself, and its slot under the stream cap.
  auto ex = co_await boost::asio::this_coro::executor;
  auto channel = util::make_channel<std::string>(1, std::make_shared<util::Notifier>(ex));
  http::Response answer;
  answer.status = 200;
  answer.headers = {{"Content-Type", "text/event-stream"},
                    {"Cache-Control", "no-cache"},
                    {"X-Accel-Buffering", "no"}};
  struct Held {
    util::Sender<std::string> keep_open;
    std::shared_ptr<void> slot;
    std::shared_ptr<void> counted;  // in larkspur_mcp_sessions
  };
  answer.events =
      http::EventStream{std::move(channel.second), keepalive, ": larkspur-keepalive\n\n",
                        std::make_shared<Held>(Held{std::move(channel.first), std::move(slot),
                                                    count_session(Transport::StreamableHttp)})};
  co_return answer;
}

http::Response mcp_delete_response() { return http::Response::text(405, "Method Not Allowed"); }

}  // namespace larkspur::mcp_server
