#include "mcp_server/jsonrpc.hpp"

#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "logging/log.hpp"
#include "util/version.hpp"

namespace larkspur::mcp_server {

namespace {

constexpr std::string_view kTarget = "larkspur::mcp_server";

nlohmann::json initialize_result() {
  return {{"capabilities", {{"tools", nlohmann::json::object()}}},
          {"protocolVersion", "2025-06-18"},
          {"serverInfo", {{"name", "larkspur"}, {"version", util::kVersion}}}};
}

}  // namespace

boost::asio::awaitable<std::optional<JsonRpcResponse>> handle_request(ToolContext context,
                                                                      JsonRpcRequest request) {
  LK_DEBUG(kTarget, "MCP tool call", {"method", request.method});
  JsonRpcId id = request.id ? std::move(*request.id) : JsonRpcId{};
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
