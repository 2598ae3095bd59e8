/*
 * Implements the MCP access check and the stream cap on top of McpState. check_mcp_auth compares
 * Basic credentials against the configured secret. open_stream takes a slot from the shared
 * StreamLimit and logs refusals at a throttled rate.
 */
#include "mcp_server/mcp_state.hpp"

#include <cstdint>

#include "auth/basic_auth.hpp"
#include "auth/rest_auth.hpp"
#include "logging/log.hpp"

namespace larkspur::mcp_server {

namespace {

constexpr std::string_view kTarget = "larkspur::mcp_server";

}  // namespace

std::optional<http::Response> check_mcp_auth(const McpState& state, const http::Request& request) {
  const auto& secret = state.app->mcp_secret;
  // With no secret configured every request passes, before any header is read.
  if (!secret) return std::nullopt;
  if (auth::has_basic_credentials(request, kMcpUser, *secret)) return std::nullopt;
  LK_DEBUG(kTarget, "MCP auth failed");
  return auth::unauthorized_response();
}

std::shared_ptr<void> open_stream(const McpState& state) {
  auto slot = state.streams->open();
  if (slot) return slot;
  // Every refusal is counted here even when the call returns 0, so a later WARN's `refused`
  // includes the refusals held back in between.
  if (const auto refused = state.streams->refusals_to_report(kRefusalReportInterval)) {
    LK_WARN(kTarget, "MCP session limit reached, new stream refused",
            {"limit", static_cast<std::uint64_t>(state.streams->max_open())}, {"refused", refused});
  }
  return nullptr;
}

http::Response too_many_sessions_response() {
  return http::Response::text(503, "Too many MCP sessions");
}

}  // namespace larkspur::mcp_server
