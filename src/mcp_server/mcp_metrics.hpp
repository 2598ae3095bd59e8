// The MCP server's metrics: live sessions per transport (larkspur_mcp_sessions{transport}) and
// tool calls per tool and outcome (larkspur_mcp_tool_calls_total{tool,outcome}, counted by
// call_tool). Counters and gauges of the process registry; safe from any thread.
#pragma once

#include <memory>
#include <string_view>

namespace larkspur::mcp_server {

enum class Transport { Sse, StreamableHttp };

// Counts one live session of `transport` for as long as the returned handle lives.
std::shared_ptr<void> count_session(Transport transport);

// Counts one tools/call of `tool` (a catalogue name, else counted as "unknown"), its outcome
// "success" or "error" (a tool error or an unknown tool).
void count_tool_call(std::string_view tool, bool ok);

// Registers every series above, so that each is scraped (at 0) before its first count.
void register_metrics();

}  // namespace larkspur::mcp_server
