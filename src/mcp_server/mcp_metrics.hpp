// The MCP server's metrics: live sessions per transport (larkspur_mcp_sessions{transport}) and
// the tool-call series (larkspur_mcp_tool_calls_total{tool,outcome}), which the tool table
// (tools.cpp) registers for each of its tools and counts. Counters and gauges of the process
// registry; safe from any thread.
#pragma once

#include <memory>
#include <string_view>

#include "metrics/metrics.hpp"

namespace larkspur::mcp_server {

enum class Transport { Sse, StreamableHttp };

// Counts one live session of `transport` for as long as the returned handle lives.
std::shared_ptr<void> count_session(Transport transport);

// The two series of one tool's calls, by outcome.
struct ToolCalls {
  metrics::Counter* success = nullptr;
  metrics::Counter* error = nullptr;  // a tool error, or a name outside the catalogue

  void count(bool ok) const { (ok ? success : error)->inc(); }
};

// Registers (or finds) the series of calls of `tool`.
ToolCalls tool_calls(std::string_view tool);

// Registers the session series, so that each is scraped (at 0) before its first count.
void register_metrics();

}  // namespace larkspur::mcp_server
