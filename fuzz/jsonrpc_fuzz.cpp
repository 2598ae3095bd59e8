// Fuzz target: each input line is one JSON-RPC request body handed to the MCP message layer the
// way the transports do (UTF-8 check, parse_request, handle_request against a real storage engine
// with collect allowed, serialize_response). Lines share one engine, so a collect can be followed
// by queries. Every answer must serialize to a JSON-RPC 2.0 object on one line, and the id of a
// readable request must be the JSON value a DOM reader finds under "id".
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_engine.hpp"
#include "mcp_server/jsonrpc.hpp"
#include "util/json_text.hpp"

namespace {

using larkspur::mcp_server::JsonRpcResponse;

constexpr int kMaxLines = 16;

bool trace = false;  // FUZZ_TRACE set: print every answer (to check seeds)

void check_serialized(const JsonRpcResponse& response) {
  auto text = larkspur::mcp_server::serialize_response(response);
  if (trace) std::fprintf(stderr, "%s\n", text.ok() ? text.value().c_str() : "?");
  if (!text.ok()) {
    std::fprintf(stderr, "response did not serialize: %s\n", text.error().c_str());
    std::abort();
  }
  // An SSE event carries the text on one data line.
  if (text.value().find_first_of("\r\n") != std::string::npos) {
    std::fprintf(stderr, "line break in a response: %s\n", text.value().c_str());
    std::abort();
  }
  auto doc = nlohmann::json::parse(text.value(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object() || doc.value("jsonrpc", "") != "2.0" ||
      !doc.contains("id") || doc.contains("result") == doc.contains("error")) {
    std::fprintf(stderr, "not a JSON-RPC response: %s\n", text.value().c_str());
    std::abort();
  }
}

// The id kept as text reads as the value the DOM reader keeps under "id" (the last of duplicate
// members, keys with escapes decoded); a null or absent id is no id. The request was accepted, so
// it nests no deeper than the readers allow.
void check_id(std::string_view body, const larkspur::mcp_server::JsonRpcRequest& request) {
  const auto doc = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  const auto it = doc.find("id");
  const bool has_id = it != doc.end() && !it->is_null();
  if (has_id != request.id.has_value()) {
    std::fprintf(stderr, "id presence differs from the DOM reader's\n");
    std::abort();
  }
  if (!has_id) return;
  const auto kept = nlohmann::json::parse(request.id->json, nullptr, /*allow_exceptions=*/false);
  if (kept.is_discarded() || kept != *it) {
    std::fprintf(stderr, "id text %s is not the id %s\n", request.id->json.c_str(),
                 it->dump().c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  trace = std::getenv("FUZZ_TRACE") != nullptr;
  larkspur::fuzz::install_checking_log_sink();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  larkspur::fuzz::FuzzEngine engine;
  larkspur::mcp_server::ToolContext tools{engine.app(), /*allow_collect=*/true};

  for (int i = 0; i < kMaxLines && !rest.empty(); ++i) {
    const auto nl = rest.find('\n');
    const std::string_view body = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);

    if (!larkspur::util::is_valid_utf8(body)) {
      check_serialized(larkspur::mcp_server::parse_error_invalid_utf8());
      continue;
    }
    auto parsed = larkspur::mcp_server::parse_request(body);
    if (!parsed.ok()) {
      check_serialized(larkspur::mcp_server::parse_error(parsed.error()));
      continue;
    }
    check_id(body, parsed.value());
    std::optional<JsonRpcResponse> response =
        engine.run(larkspur::mcp_server::handle_request(tools, std::move(parsed).value()));
    if (response) check_serialized(*response);
  }
  return 0;
}
