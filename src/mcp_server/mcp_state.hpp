// The MCP listener's shared state and the checks both transports make with it: the access check
// of the MCP endpoints and the cap on open event streams.
//
// Thread safety: McpState is shared read-only by every MCP handler and cleanup task; only its
// SessionRegistry (internally locked) and StreamLimit (atomic) change.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "http/request_context.hpp"
#include "mcp_server/session_registry.hpp"
#include "mcp_server/tools.hpp"
#include "service/app_state.hpp"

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

}  // namespace larkspur::mcp_server
