// The HTTP+SSE transport: GET /mcp/sse opens a session whose event stream carries the endpoint
// event and then the JSON-RPC responses to the messages POSTed to /mcp/message/{session_id}.
// Sessions live in the shared SessionRegistry; a cleanup task per session removes the entry when
// its stream is dropped.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "http/request_context.hpp"
#include "mcp_server/mcp_state.hpp"

namespace larkspur::mcp_server {

// Room for this many undelivered events per session; a POST waits while it is full.
inline constexpr std::size_t kSessionChannelCapacity = 64;

boost::asio::awaitable<http::Response> handle_sse_open(SharedMcpState state,
                                                       http::RequestContext& ctx);
boost::asio::awaitable<http::Response> handle_sse_message(SharedMcpState state,
                                                          http::RequestContext& ctx);

}  // namespace larkspur::mcp_server
