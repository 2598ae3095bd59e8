#include "mcp_server/mcp_metrics.hpp"

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "mcp_server/tools.hpp"
#include "metrics/metrics.hpp"

namespace larkspur::mcp_server {

namespace {

struct Counters {
  std::array<metrics::Gauge*, 2> sessions{};
  // Per tool of the catalogue, then "unknown": {success, error}.
  std::vector<std::pair<std::string, std::array<metrics::Counter*, 2>>> tools;
};

const Counters& counters() {
  static const Counters c = [] {
    Counters out;
    auto& r = metrics::registry();
    constexpr std::string_view kSessions = "MCP sessions open now, by transport";
    out.sessions[0] = &r.gauge("larkspur_mcp_sessions", kSessions, {{"transport", "sse"}});
    out.sessions[1] =
        &r.gauge("larkspur_mcp_sessions", kSessions, {{"transport", "streamable_http"}});
    std::vector<std::string> names;
    const JsonRpcResponse catalogue = list_tools(JsonRpcId{});
    for (const auto& tool : catalogue.result->at("tools")) {
      names.push_back(tool.at("name").get<std::string>());
    }
    names.emplace_back("unknown");
    constexpr std::string_view kCalls = "MCP tool calls, by tool and outcome";
    for (const std::string& name : names) {
      out.tools.emplace_back(name, std::array<metrics::Counter*, 2>{
                                       &r.counter("larkspur_mcp_tool_calls_total", kCalls,
                                                  {{"tool", name}, {"outcome", "success"}}),
                                       &r.counter("larkspur_mcp_tool_calls_total", kCalls,
                                                  {{"tool", name}, {"outcome", "error"}})});
    }
    return out;
  }();
  return c;
}

}  // namespace

std::shared_ptr<void> count_session(Transport transport) {
  return counters().sessions[transport == Transport::Sse ? 0 : 1]->hold();
}

void count_tool_call(std::string_view tool, bool ok) {
  const auto& tools = counters().tools;
  std::size_t i = 0;
  while (i + 1 < tools.size() && tools[i].first != tool) ++i;  // the last is "unknown"
  tools[i].second[ok ? 0 : 1]->inc();
}

void register_metrics() { counters(); }

}  // namespace larkspur::mcp_server
