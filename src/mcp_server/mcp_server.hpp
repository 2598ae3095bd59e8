// The MCP server: its shared state, its router (/mcp, /mcp/sse, /mcp/message/{session_id}), the
// access check of the Streamable HTTP endpoints, and the listener started beside the HTTP API.
//
// Thread safety: McpState is shared read-only by every MCP handler and cleanup task; only its
// SessionRegistry (internally locked) and StreamLimit (atomic) change. McpServerHandle is owned by
// the main task; stop() may be called from any thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>

#include "http/request_context.hpp"
#include "http/server.hpp"
#include "mcp_server/jsonrpc.hpp"
#include "mcp_server/session_registry.hpp"
#include "service/app_state.hpp"
#include "util/result.hpp"

namespace larkspur::mcp_server {

// Created once at start, never replaced.
struct McpState {
  service::SharedAppState app;                // dispatcher handles and the optional mcp_secret
  std::shared_ptr<SessionRegistry> sessions;  // open SSE sessions; created empty
  bool allow_collect = false;                 // copy of mcp.allow_collect
  // Open SSE sessions and GET /mcp streams together; kMaxOpenStreams unless a test asks less.
  std::shared_ptr<StreamLimit> streams = std::make_shared<StreamLimit>();

  ToolContext tool_context() const { return ToolContext{app, allow_collect}; }
};

using SharedMcpState = std::shared_ptr<const McpState>;

struct McpRouterOptions {
  // Silence after which the GET /mcp stream writes a keep-alive comment. Default: 15 s.
  std::chrono::steady_clock::duration keepalive = std::chrono::seconds(15);
};

// The user name of the MCP credentials; the password is mcp_secret.
inline constexpr std::string_view kMcpUser = "mcp";

// Basic credentials of user "mcp" with password mcp_secret (auth::has_basic_credentials). nullopt:
// allowed (always, when no secret is configured); otherwise the 401 answer to send
// (WWW-Authenticate Basic realm "larkspur", body "Unauthorized" without Content-Type), after DEBUG
// "MCP auth failed".
std::optional<http::Response> check_mcp_auth(const McpState& state, const http::Request& request);

// A slot for one more open stream (SSE session or GET /mcp stream), held by the stream; nullptr
// when the cap is reached. A refusal logs WARN "MCP session limit reached, new stream refused"
// {limit, refused}, at most one line per kRefusalReportInterval: `refused` counts the refusals
// since the previous line, this one included.
std::shared_ptr<void> open_stream(const McpState& state);
inline constexpr std::chrono::seconds kRefusalReportInterval{10};

// The answer to a stream refused by the cap: 503, text "Too many MCP sessions".
http::Response too_many_sessions_response();

// The MCP routes over `state`: POST/GET/DELETE /mcp, GET /mcp/sse, POST /mcp/message/{session_id}.
// No layers. The POST handlers check the request head (access, headers, session) before they read
// the body, so a refused request's body is never read. Bodies up to the router's default limit
// (1 MiB) are read; a longer body is answered 413.
std::shared_ptr<const http::Router> mcp_router(SharedMcpState state, McpRouterOptions options = {});

// The running MCP listener, held by the main task. Dropping the handle does not stop the
// server; call stop().
class McpServerHandle {
 public:
  explicit McpServerHandle(std::shared_ptr<http::Server> server)
      : server_(std::move(server)), endpoint_(server_->local_endpoint()) {}

  // The bound address (with the actual port when port 0 was asked for).
  boost::asio::ip::tcp::endpoint local_endpoint() const { return endpoint_; }

  // Stops accepting and closes every MCP connection at once, open event streams included, and
  // lets go of the server. The serving task then ends on its own and the last references to
  // the application state held by the MCP server go with it, so the dispatchers can stop.
  // Later calls do nothing.
  void stop() {
    if (auto server = std::exchange(server_, nullptr)) server->close_all();
  }

 private:
  std::shared_ptr<http::Server> server_;  // null once stopped
  boost::asio::ip::tcp::endpoint endpoint_;
};

// Builds McpState and the router, logs INFO "Starting MCP server" {addr}, binds `endpoint` and
// spawns the serving task on `ex`. The listener ("mcp") holds at most `max_connections` open
// connections (http::ServerOptions::max_connections). The error is
// "Failed to bind MCP server to {addr}: {error}".
util::Result<McpServerHandle> start_mcp_server(
    boost::asio::any_io_executor ex, service::SharedAppState app, bool allow_collect,
    boost::asio::ip::tcp::endpoint endpoint,
    std::size_t max_connections = http::kDefaultMaxConnections);

}  // namespace larkspur::mcp_server
