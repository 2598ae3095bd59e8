// The Streamable HTTP transport on /mcp: one JSON-RPC message per POST answered as one JSON
// body (sent in chunks while it is produced when it is large), a GET event stream that carries
// only keep-alive comments, DELETE refused. Stateless: the session IDs handed out are not kept.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>
#include <string_view>

#include "http/request_context.hpp"
#include "mcp_server/mcp_state.hpp"

namespace larkspur::mcp_server {

// A new session ID: 40 bits from the operating system's random generator (getrandom), as 10
// lower-case hex digits, so that no one can work out another client's ID from IDs of their own.
// Used by both transports. Thread-safe.
std::string generate_session_id();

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
