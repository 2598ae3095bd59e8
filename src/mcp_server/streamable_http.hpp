// The Streamable HTTP transport on /mcp: one JSON-RPC message per POST answered as one JSON
// body, a GET event stream that carries only keep-alive comments, DELETE refused. Stateless
// apart from the process-wide session counter, which generate_session_id advances atomically.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/request_context.hpp"
#include "mcp_server/mcp_server.hpp"

namespace larkspur::mcp_server {

// A new session ID from the shared counter, the wall clock and the process ID: 10 lower-case
// hex digits. Thread-safe.
std::string generate_session_id();

// The ID for counter value `n`, wall clock `t` (ns since the epoch) and process ID `p`:
// ((n * 197698191682) ^ (p + t * 796704537621)) mod 2^40, as 10 lower-case hex digits.
std::string session_id_from(std::uint64_t n, std::uint64_t t, std::uint32_t p);

// True when the comma-separated Accept value names both "application/json" and
// "text/event-stream" exactly (parameters after ';' dropped, white space trimmed).
bool accepts_json_and_event_stream(std::string_view accept);

boost::asio::awaitable<http::Response> handle_mcp_post(SharedMcpState state,
                                                       http::RequestContext& ctx);
boost::asio::awaitable<http::Response> handle_mcp_get(SharedMcpState state,
                                                      std::chrono::steady_clock::duration keepalive,
                                                      http::RequestContext& ctx);
// 405 "Method Not Allowed", no Allow header, no access check.
http::Response mcp_delete_response();

}  // namespace larkspur::mcp_server
