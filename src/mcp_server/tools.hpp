// The MCP tools: ten tools over the query service, each described once by a row of the tool table
// (tools.cpp, kTools: name, description, input schema, handler), from which the tools/list
// catalogue, the tools/call dispatch and the per-tool call counters are derived. A tool that fails
// for a reason of its own answers a success response whose result is flagged isError; only a name
// outside the catalogue is a JSON-RPC error. Stateless; calls run concurrently.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "mcp_server/jsonrpc_message.hpp"
#include "service/app_state.hpp"

namespace larkspur::mcp_server {

// What a tool call needs besides the request; handed through handle_request unread.
struct ToolContext {
  service::SharedAppState app;  // the dispatcher handles
  bool allow_collect = false;   // copy of mcp.allow_collect
};

// The tools/list response: {"tools":[...]} with the ten tools in catalogue order (the seven
// record tools, then get_summary, get_range and get_overview).
JsonRpcResponse list_tools(JsonRpcId id);

// Runs the tool named by params.name with params.arguments. Waits for the storage engine.
// The query tools (get_latest, get_oldest, dump_tag, get_sequence, get_range) answer with a
// streamed response whose document is written from the records while it is sent. Counts the
// call in larkspur_mcp_tool_calls_total under the tool's name ("unknown" outside the catalogue).
boost::asio::awaitable<JsonRpcResponse> call_tool(ToolContext context,
                                                  std::optional<nlohmann::json> params,
                                                  JsonRpcId id);

// {"content":[{"text":document,"type":"text"}],"isError":false}; `document` is compact JSON text.
JsonRpcResponse tool_success(JsonRpcId id, std::string document);

// {"content":[{"text":"Error: " + message,"type":"text"}],"isError":true}
JsonRpcResponse tool_error(JsonRpcId id, std::string_view message);

// Registers the call counters of every tool of the catalogue and of "unknown", so that each is
// scraped (at 0) before its first call.
void register_tool_metrics();

}  // namespace larkspur::mcp_server
