// The MCP server: its router (/mcp, /mcp/sse, /mcp/message/{session_id}) over the shared state
// (mcp_state.hpp) and the listener started beside the HTTP API.
//
// Thread safety: McpServerHandle is owned by the main task; stop() may be called from any thread.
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
#include "mcp_server/mcp_state.hpp"
#include "service/app_state.hpp"
#include "util/result.hpp"

namespace larkspur::mcp_server {

struct McpRouterOptions {
  // Silence after which the GET /mcp stream writes a keep-alive comment. Default: 15 s.
  std::chrono::steady_clock::duration keepalive = std::chrono::seconds(15);
};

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
