#include "mcp_server/jsonrpc.hpp"

#include <utility>

#include "logging/log.hpp"
#include "mcp_server/tools.hpp"
#include "util/json_text.hpp"

namespace larkspur::mcp_server {

namespace {

constexpr std::string_view kTarget = "larkspur::mcp_server";

// Reads the required string member `name`; nullopt with `error` set otherwise.
std::optional<std::string> required_string(const nlohmann::json& object, const char* name,
                                           std::string& error) {
  auto it = object.find(name);
  if (it == object.end()) {
    error = std::string("missing field `") + name + "`";
    return std::nullopt;
  }
  if (!it->is_string()) {
    error = std::string("invalid type for field `") + name + "`: expected a string, found " +
            it->type_name();
    return std::nullopt;
  }
  return it->get<std::string>();
}

// An optional member: absent and null both read as nullopt.
std::optional<nlohmann::json> optional_value(nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return std::nullopt;
  return std::move(*it);
}

nlohmann::json initialize_result() {
  return {{"capabilities", {{"tools", nlohmann::json::object()}}},
          {"protocolVersion", "2025-06-18"},
          {"serverInfo", {{"name", "larkspur"}, {"version", "0.22.0"}}}};
}

}  // namespace

util::Result<JsonRpcRequest> parse_request(std::string_view text) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    // The description quotes the bytes last read, which may be half a character.
    return util::Err{util::to_valid_utf8(e.what())};
  }
  if (!doc.is_object()) {
    return util::Err{std::string("invalid type: expected a JSON-RPC request object, found ") +
                     doc.type_name()};
  }
  std::string error;
  auto jsonrpc = required_string(doc, "jsonrpc", error);
  if (!jsonrpc) return util::Err{error};
  auto method = required_string(doc, "method", error);
  if (!method) return util::Err{error};
  JsonRpcRequest request;
  request.jsonrpc = std::move(*jsonrpc);
  request.method = std::move(*method);
  request.params = optional_value(doc, "params");
  request.id = optional_value(doc, "id");
  return request;
}

JsonRpcResponse JsonRpcResponse::success(nlohmann::json id, nlohmann::json result) {
  JsonRpcResponse r;
  r.result = std::move(result);
  r.id = std::move(id);
  return r;
}

JsonRpcResponse JsonRpcResponse::error(nlohmann::json id, std::int32_t code, std::string message) {
  JsonRpcResponse r;
  r.err = JsonRpcError{code, std::move(message)};
  r.id = std::move(id);
  return r;
}

JsonRpcResponse parse_error_invalid_utf8() {
  return JsonRpcResponse::error(nullptr, kParseError, "Parse error: invalid UTF-8");
}

JsonRpcResponse parse_error(std::string_view description) {
  return JsonRpcResponse::error(nullptr, kParseError, "Parse error: " + std::string(description));
}

util::Result<std::string> serialize_response(const JsonRpcResponse& response) {
  try {
    std::string out = "{\"jsonrpc\":";
    out += nlohmann::json(response.jsonrpc).dump();
    if (response.result) {
      out += ",\"result\":";
      out += response.result->dump();
    }
    if (response.err) {
      out += ",\"error\":{\"code\":";
      out += std::to_string(response.err->code);
      out += ",\"message\":";
      out += nlohmann::json(response.err->message).dump();
      out += '}';
    }
    out += ",\"id\":";
    out += response.id.dump();
    out += '}';
    return out;
  } catch (const nlohmann::json::exception& e) {
    return util::Err{e.what()};
  }
}

boost::asio::awaitable<std::optional<JsonRpcResponse>> handle_request(ToolContext context,
                                                                      JsonRpcRequest request) {
  LK_DEBUG(kTarget, "MCP tool call", {"method", request.method});
  nlohmann::json id = request.id ? std::move(*request.id) : nlohmann::json(nullptr);
  const std::string& method = request.method;
  if (method == "initialize") {
    co_return JsonRpcResponse::success(std::move(id), initialize_result());
  }
  if (method == "ping") {
    co_return JsonRpcResponse::success(std::move(id), nlohmann::json::object());
  }
  if (method == "notifications/initialized") co_return std::nullopt;
  if (method == "tools/list") co_return list_tools(std::move(id));
  if (method == "tools/call") {
    co_return co_await call_tool(std::move(context), std::move(request.params), std::move(id));
  }
  co_return JsonRpcResponse::error(std::move(id), kMethodNotFound, "Method not found: " + method);
}

}  // namespace larkspur::mcp_server
