// Fuzz target: arbitrary bytes as configuration text. Parsing, default-filling and resolving must
// never crash or throw; nesting is refused only where the text goes deeper than
// util::kMaxJsonDepth; resolve() gives the same answer on the raw and the default-filled tree,
// and the resolved listen address reads back as itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cli/config.hpp"
#include "util/json_text.hpp"

namespace {

using larkspur::cli::parse_socket_address;
using larkspur::cli::SocketAddress;

void check_address(const SocketAddress& a) {
  auto back = parse_socket_address(a.to_string());
  if (!back.ok() || back->ip != a.ip || back->port != a.port || back->is_v6 != a.is_v6) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = larkspur::cli::parse_config_text(text);
  if (!parsed.ok()) {
    // The reader accepted everything before the bracket it refused, so the text must really nest
    // that deep there.
    if (parsed.error().starts_with("parse error at line ") &&
        parsed.error().ends_with(" - nesting deeper than " +
                                 std::to_string(larkspur::util::kMaxJsonDepth) + " levels") &&
        !larkspur::util::json_bracket_at_depth(text, larkspur::util::kMaxJsonDepth + 1)) {
      std::abort();
    }
    return 0;
  }

  larkspur::cli::Config raw = parsed.value();
  auto from_raw = raw.resolve();

  larkspur::cli::Config filled = std::move(parsed.value());
  filled.apply_defaults();
  filled.apply_defaults();  // idempotent
  auto from_filled = filled.resolve();

  if (from_raw.ok() != from_filled.ok()) std::abort();
  if (!from_raw.ok()) {
    if (from_raw.error() != from_filled.error() || from_raw.error().empty()) std::abort();
    return 0;
  }
  const auto& r = from_raw.value();
  if (r.http_addr_text() != from_filled->http_addr_text()) std::abort();
  check_address(r.http_addr);
  if (r.mcp_enabled != r.mcp_addr.has_value()) std::abort();
  if (r.mcp_addr) check_address(*r.mcp_addr);
  return 0;
}
