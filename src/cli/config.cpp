/*
 * Default-fills a Config and turns it into a ResolvedConfig by walking the key table.
 * apply_defaults creates sections and fills keys, first_refusal checks the values, and resolve_key
 * copies each value into its ResolvedConfig member. resolve forms the HTTP and MCP socket
 * addresses last.
 */
#include "cli/config.hpp"

#include <type_traits>
#include <utility>
#include <variant>

#include "cli/config_keys.hpp"

namespace larkspur::cli {

namespace {

// The table's default of `key` as the key's member type. REQUIRES: the key has a default.
template <class T>
T default_as(const ConfigKey& key) {
  if constexpr (std::is_same_v<T, std::string>) {
    return std::string(std::get<std::string_view>(key.default_value));
  } else if constexpr (std::is_same_v<T, bool>) {
    return std::get<bool>(key.default_value);
  } else {
    // Narrows the table's 64-bit integer to the member type, e.g. the port default 3000 to
    // std::uint16_t.
    return static_cast<T>(std::get<std::uint64_t>(key.default_value));
  }
}

// Gives `key`'s value in `c` (its default when absent) to its ResolvedConfig member, if it has
// one. REQUIRES: defaults applied.
void resolve_key(const ConfigKey& key, const Config& c, ResolvedConfig& r) {
  std::visit(
      [&](auto member) {
        using M = decltype(member);
        if constexpr (!std::is_same_v<M, std::monostate>) {
          using Target = std::remove_cvref_t<decltype(r.*member)>;
          using T = std::conditional_t<std::is_same_v<Target, std::optional<std::string>>,
                                       std::string, Target>;
          const auto& access = std::get<KeyAccess<T>>(key.access);
          const std::optional<T>* value = access.find(c);
          // Secrets and persistence.dir keep their absence, so a nullopt in the tree stays
          // nullopt. Other members fall back to the table default, which covers keys in a section
          // kept absent: persistence.flush_interval_ms resolves to 1000 when the file has no
          // persistence section.
          if constexpr (std::is_same_v<Target, std::optional<std::string>>) {
            if (value != nullptr) r.*member = *value;
          } else if (value != nullptr && *value) {
            r.*member = **value;
          } else if (!std::holds_alternative<std::monostate>(key.default_value)) {
            r.*member = default_as<T>(key);
          }
        }
      },
      key.resolved);
}

}  // namespace

bool http_api_exposed(const ResolvedConfig& config) {
  return !config.pinewren_secret && !config.mossgate_secret && !is_loopback(config.http_addr);
}

bool mcp_exposed(const ResolvedConfig& config) {
  return config.mcp_addr && !config.mcp_secret && !is_loopback(*config.mcp_addr);
}

void Config::apply_defaults() {
  for (const ConfigSection& section : config_sections()) {
    if (!section.kept_absent) section.emplace(*this);
  }
  for (const ConfigKey& key : config_keys()) {
    if (std::holds_alternative<std::monostate>(key.default_value)) continue;
    std::visit(
        [&](const auto& access) {
          // Without this, slot() would create the persistence section on its way and turn an
          // absent section into a present one.
          if (access.find(*this) == nullptr) return;  // in a section kept absent
          auto& slot = access.slot(*this);
          using T = typename std::remove_cvref_t<decltype(slot)>::value_type;
          if (!slot) slot = default_as<T>(key);
        },
        key.access);
  }
}

util::Result<ResolvedConfig> Config::resolve() const {
  Config c = *this;
  c.apply_defaults();
  // The checks run on the default-filled copy, so defaults such as 25 pass Positive while an
  // explicit 0 from the file is refused before any address is parsed.
  if (auto e = first_refusal(c)) return util::Err{std::move(*e)};

  ResolvedConfig r;
  for (const ConfigKey& key : config_keys()) resolve_key(key, c, r);

  const NetworkConfig& net = *c.network;
  const std::string http_text = *net.listen_address + ":" + std::to_string(*net.port);
  auto http = parse_socket_address(http_text);
  if (!http) return util::Err{"invalid listen address '" + http_text + "': " + http.error()};
  r.http_addr = std::move(http.value());
  // The MCP address is parsed only when MCP is enabled, so a bad mcp.listen_address is no error
  // while MCP is off.
  if (r.mcp_enabled) {
    const McpConfig& m = *c.mcp;
    const std::string mcp_text = *m.listen_address + ":" + std::to_string(*m.port);
    auto addr = parse_socket_address(mcp_text);
    if (!addr) return util::Err{"invalid MCP listen address '" + mcp_text + "': " + addr.error()};
    r.mcp_addr = std::move(addr.value());
  }
  return r;
}

}  // namespace larkspur::cli
