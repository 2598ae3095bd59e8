// The JSON-RPC 2.0 message layer of the MCP server: request and response records, the parse
// errors, the response text, and handle_request, the method dispatcher both transports call.
// Stateless; every function may run concurrently on any task.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "service/app_state.hpp"
#include "util/result.hpp"

namespace larkspur::mcp_server {

inline constexpr std::int32_t kParseError = -32700;
inline constexpr std::int32_t kInvalidRequest = -32600;
inline constexpr std::int32_t kMethodNotFound = -32601;

// What a tool call needs besides the request; handed through handle_request unread.
struct ToolContext {
  service::SharedAppState app;  // the dispatcher handles
  bool allow_collect = false;   // copy of mcp.allow_collect
};

// One incoming request or notification. Members other than these four are ignored.
struct JsonRpcRequest {
  std::string jsonrpc;                   // read, never examined
  std::string method;                    // compared exactly
  std::optional<nlohmann::json> params;  // nullopt: absent or null
  std::optional<nlohmann::json> id;      // nullopt: absent or null (a notification)
};

// Reads one request object. The error is the reader's description of why the text is not a
// request (invalid JSON, not an object, `jsonrpc` or `method` missing or not a string).
util::Result<JsonRpcRequest> parse_request(std::string_view text);

struct JsonRpcError {
  std::int32_t code = 0;
  std::string message;
};

// Exactly one of `result` and `err` is set. Written as jsonrpc, result|error, id.
struct JsonRpcResponse {
  std::string jsonrpc = "2.0";
  std::optional<nlohmann::json> result;
  std::optional<JsonRpcError> err;
  nlohmann::json id;  // null when the request had none

  static JsonRpcResponse success(nlohmann::json id, nlohmann::json result);
  static JsonRpcResponse error(nlohmann::json id, std::int32_t code, std::string message);
};

// -32700 "Parse error: invalid UTF-8", id null.
JsonRpcResponse parse_error_invalid_utf8();
// -32700 "Parse error: " + description, id null.
JsonRpcResponse parse_error(std::string_view description);

// The compact response text. Fails (with the writer's description) only when a string inside
// the result is not valid UTF-8.
util::Result<std::string> serialize_response(const JsonRpcResponse& response);

// Answers one request: initialize, ping, notifications/initialized (no response), tools/list,
// tools/call, and -32601 for anything else. Logs DEBUG "MCP tool call" with the method.
boost::asio::awaitable<std::optional<JsonRpcResponse>> handle_request(ToolContext context,
                                                                      JsonRpcRequest request);

}  // namespace larkspur::mcp_server
