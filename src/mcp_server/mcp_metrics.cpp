#include "mcp_server/mcp_metrics.hpp"

#include <array>

namespace larkspur::mcp_server {

namespace {

const std::array<metrics::Gauge*, 2>& sessions() {
  static const std::array<metrics::Gauge*, 2> gauges = [] {
    auto& r = metrics::registry();
    constexpr std::string_view kSessions = "MCP sessions open now, by transport";
    return std::array<metrics::Gauge*, 2>{
        &r.gauge("larkspur_mcp_sessions", kSessions, {{"transport", "sse"}}),
        &r.gauge("larkspur_mcp_sessions", kSessions, {{"transport", "streamable_http"}})};
  }();
  return gauges;
}

}  // namespace

std::shared_ptr<void> count_session(Transport transport) {
  return sessions()[transport == Transport::Sse ? 0 : 1]->hold();
}

ToolCalls tool_calls(std::string_view tool) {
  auto& r = metrics::registry();
  constexpr std::string_view kCalls = "MCP tool calls, by tool and outcome";
  return ToolCalls{
      &r.counter("larkspur_mcp_tool_calls_total", kCalls, {{"tool", tool}, {"outcome", "success"}}),
      &r.counter("larkspur_mcp_tool_calls_total", kCalls, {{"tool", tool}, {"outcome", "error"}})};
}

void register_metrics() { sessions(); }

}  // namespace larkspur::mcp_server
