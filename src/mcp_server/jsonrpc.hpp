// The MCP server's JSON-RPC method dispatcher, which both transports call: initialize, ping,
// notifications/initialized, tools/list and tools/call (tools.hpp), -32601 for anything else.
// Includes the message layer (jsonrpc_message.hpp) the transports read and write with.
// Stateless; any number of requests may be answered at once from any task.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>

#include "mcp_server/jsonrpc_message.hpp"
#include "mcp_server/tools.hpp"

namespace larkspur::mcp_server {

// Answers one request; nullopt for a notification that has no response. Logs DEBUG
// "MCP tool call" with the method.
boost::asio::awaitable<std::optional<JsonRpcResponse>> handle_request(ToolContext context,
                                                                      JsonRpcRequest request);

}  // namespace larkspur::mcp_server
