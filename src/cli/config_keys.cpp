/*
 * Holds the constant rows describing every configuration key and section, and the helpers that
 * read them. Each row's KeyPath or SectionPath functions let apply_defaults, the checks and
 * resolve reach or create a member without naming it. Check ranks order validation, placeholders
 * and defaults feed the template, and resolved members tell resolve where each value lands.
 * kSections lists parents before their subsections, and persistence is the only section kept
 * absent. Keys without a default, namely the three secrets and persistence.dir, stay absent unless
 * the file gives them.
 */
#include "cli/config_keys.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <type_traits>

namespace larkspur::cli {

namespace {

using C = Config;
using R = ResolvedConfig;
using S = StorageSection;
using Storage = StorageConfig;

// The sections, parents first. A section added here is read, checked for unknown keys and
// created by apply_defaults() (unless kept absent); its keys go in kKeys.
constexpr ConfigSection kSections[] = {
    {"network", false, &SectionPath<&C::network>::emplace, &SectionPath<&C::network>::present},
    {"auth", false, &SectionPath<&C::auth>::emplace, &SectionPath<&C::auth>::present},
    {"storage", false, &SectionPath<&C::storage>::emplace, &SectionPath<&C::storage>::present},
    {"storage.client", false, &SectionPath<&C::storage, &S::client>::emplace,
     &SectionPath<&C::storage, &S::client>::present},
    {"storage.server", false, &SectionPath<&C::storage, &S::server>::emplace,
     &SectionPath<&C::storage, &S::server>::present},
    {"mcp", false, &SectionPath<&C::mcp>::emplace, &SectionPath<&C::mcp>::present},
    {"backpressure", false, &SectionPath<&C::backpressure>::emplace,
     &SectionPath<&C::backpressure>::present},
    // Absent: every record stays in memory only.
    {"persistence", true, &SectionPath<&C::persistence>::emplace,
     &SectionPath<&C::persistence>::present},
    {"limits", false, &SectionPath<&C::limits>::emplace, &SectionPath<&C::limits>::present},
};

// One row per key. The check ranks give the order the checks have always run in: the tag counts,
// the ring lengths, the channel sizes, the persistence directory, then the connection limits.
constexpr ConfigKey kKeys[] = {
    // network
    {.section = "network",
     .name = "listen_address",
     .access = KeyPath<&C::network, &NetworkConfig::listen_address>::access(),
     .default_value = std::string_view("127.0.0.1")},
    {.section = "network",
     .name = "port",
     .access = KeyPath<&C::network, &NetworkConfig::port>::access(),
     .default_value = std::uint64_t{3000}},
    {.section = "network",
     .name = "request_timeout_secs",
     .access = KeyPath<&C::network, &NetworkConfig::request_timeout_secs>::access(),
     .default_value = std::uint64_t{10},
     .resolved = &R::request_timeout_secs},
    // auth: no defaults; a present secret counts even when empty
    {.section = "auth",
     .name = "pinewren_secret",
     .access = KeyPath<&C::auth, &AuthConfig::pinewren_secret>::access(),
     .in_template = InTemplate::Placeholder,
     .placeholder = "pinewrenpass",
     .resolved = &R::pinewren_secret},
    {.section = "auth",
     .name = "mossgate_secret",
     .access = KeyPath<&C::auth, &AuthConfig::mossgate_secret>::access(),
     .in_template = InTemplate::Placeholder,
     .placeholder = "mossgatepw",
     .resolved = &R::mossgate_secret},
    {.section = "auth",
     .name = "mcp_secret",
     .access = KeyPath<&C::auth, &AuthConfig::mcp_secret>::access(),
     .in_template = InTemplate::Placeholder,
     .placeholder = "mcpwhorls",
     .resolved = &R::mcp_secret},
    // storage.client
    {.section = "storage.client",
     .name = "count",
     .access = KeyPath<&C::storage, &S::client, &Storage::count>::access(),
     .default_value = std::uint64_t{25},
     .check = KeyCheck::Positive,
     .check_rank = 1,
     .resolved = &R::client_count},
    {.section = "storage.client",
     .name = "buffer_length",
     .access = KeyPath<&C::storage, &S::client, &Storage::buffer_length>::access(),
     .default_value = std::uint64_t{691200},
     .check = KeyCheck::Positive,
     .check_rank = 3,
     .resolved = &R::client_buffer_length},
    {.section = "storage.client",
     .name = "idle_timeout",
     .access = KeyPath<&C::storage, &S::client, &Storage::idle_timeout>::access(),
     .default_value = std::uint64_t{86400},
     .resolved = &R::client_idle_timeout},
    // storage.server
    {.section = "storage.server",
     .name = "count",
     .access = KeyPath<&C::storage, &S::server, &Storage::count>::access(),
     .default_value = std::uint64_t{5},
     .check = KeyCheck::Positive,
     .check_rank = 2,
     .resolved = &R::server_count},
    {.section = "storage.server",
     .name = "buffer_length",
     .access = KeyPath<&C::storage, &S::server, &Storage::buffer_length>::access(),
     .default_value = std::uint64_t{691200},
     .check = KeyCheck::Positive,
     .check_rank = 4,
     .resolved = &R::server_buffer_length},
    {.section = "storage.server",
     .name = "idle_timeout",
     .access = KeyPath<&C::storage, &S::server, &Storage::idle_timeout>::access(),
     .default_value = std::uint64_t{86400},
     .resolved = &R::server_idle_timeout},
    // mcp
    {.section = "mcp",
     .name = "enabled",
     .access = KeyPath<&C::mcp, &McpConfig::enabled>::access(),
     .default_value = false,
     .resolved = &R::mcp_enabled},
    {.section = "mcp",
     .name = "listen_address",
     .access = KeyPath<&C::mcp, &McpConfig::listen_address>::access(),
     .default_value = std::string_view("127.0.0.1")},
    {.section = "mcp",
     .name = "port",
     .access = KeyPath<&C::mcp, &McpConfig::port>::access(),
     .default_value = std::uint64_t{3101}},
    {.section = "mcp",
     .name = "allow_collect",
     .access = KeyPath<&C::mcp, &McpConfig::allow_collect>::access(),
     .default_value = false,
     .resolved = &R::allow_collect},
    // backpressure
    {.section = "backpressure",
     .name = "handler_channel_size",
     .access = KeyPath<&C::backpressure, &BackpressureConfig::handler_channel_size>::access(),
     .default_value = std::uint64_t{8192},
     .check = KeyCheck::Positive,
     .check_rank = 5,
     .resolved = &R::handler_channel_size},
    {.section = "backpressure",
     .name = "actor_channel_size",
     .access = KeyPath<&C::backpressure, &BackpressureConfig::actor_channel_size>::access(),
     .default_value = std::uint64_t{256},
     .check = KeyCheck::Positive,
     .check_rank = 6,
     .resolved = &R::actor_channel_size},
    {.section = "backpressure",
     .name = "retry_after_secs",
     .access = KeyPath<&C::backpressure, &BackpressureConfig::retry_after_secs>::access(),
     .default_value = std::uint64_t{5},
     .resolved = &R::retry_after_secs},
    // persistence (left out of the template)
    {.section = "persistence",
     .name = "dir",
     .access = KeyPath<&C::persistence, &PersistenceConfig::dir>::access(),
     .check = KeyCheck::NotEmpty,
     .check_rank = 7,
     .in_template = InTemplate::Omitted,
     .resolved = &R::persistence_dir},
    {.section = "persistence",
     .name = "flush_interval_ms",
     .access = KeyPath<&C::persistence, &PersistenceConfig::flush_interval_ms>::access(),
     .default_value = std::uint64_t{1000},
     .max = 3600000,
     .in_template = InTemplate::Omitted,
     .resolved = &R::persistence_flush_interval_ms},
    // limits (left out of the template)
    {.section = "limits",
     .name = "api_connections",
     .access = KeyPath<&C::limits, &LimitsConfig::api_connections>::access(),
     .default_value = std::uint64_t{20000},
     .check = KeyCheck::Positive,
     .check_rank = 8,
     .in_template = InTemplate::Omitted,
     .resolved = &R::api_connections},
    {.section = "limits",
     .name = "mcp_connections",
     .access = KeyPath<&C::limits, &LimitsConfig::mcp_connections>::access(),
     .default_value = std::uint64_t{20000},
     .check = KeyCheck::Positive,
     .check_rank = 9,
     .in_template = InTemplate::Omitted,
     .resolved = &R::mcp_connections},
};

}  // namespace

// The span views a static table, so the rows outlive any caller that keeps it.
std::span<const ConfigKey> config_keys() { return kKeys; }

std::span<const ConfigSection> config_sections() { return kSections; }

// Examples: ("network.timeouts", "network") gives "timeouts"; ("storage.client", "") gives
// "storage"; ("storage.client.x", "storage") gives "client". ("storagex", "storage") gives nullopt
// because the byte after the prefix is not a dot, and ("network", "network") gives nullopt.
std::optional<std::string_view> subsection_under(std::string_view section, std::string_view path) {
  if (section == path) return std::nullopt;
  // An empty path means the top level, so no prefix is stripped and the first segment of section
  // is the answer.
  if (!path.empty()) {
    if (!section.starts_with(path) || section.size() <= path.size() ||
        section[path.size()] != '.') {
      return std::nullopt;
    }
    // Drops the prefix and its dot. The find below then cuts at the next dot, or keeps the rest
    // when there is none, since substr accepts npos.
    section.remove_prefix(path.size() + 1);
  }
  return section.substr(0, section.find('.'));
}

// Exact match over the nine section rows; a partial path such as "stor" gives nullptr.
const ConfigSection* find_config_section(std::string_view path) {
  for (const ConfigSection& s : kSections) {
    if (s.path == path) return &s;
  }
  return nullptr;
}

// A key passes when its section or value is absent, so a check only acts on a present value.
// Positive looks only at 64-bit integer keys and NotEmpty only at string keys; a key of another
// type passes. Example: storage.server.count = 0 gives "storage.server.count must be greater than
// 0".
std::optional<std::string> check_key(const ConfigKey& key, const Config& c) {
  switch (key.check) {
    case KeyCheck::None:
      return std::nullopt;
    case KeyCheck::Positive:
      if (const auto* a = std::get_if<KeyAccess<std::uint64_t>>(&key.access)) {
        const std::optional<std::uint64_t>* v = a->find(c);
        if (v != nullptr && *v && **v == 0) return key.path() + " must be greater than 0";
      }
      return std::nullopt;
    case KeyCheck::NotEmpty:
      if (const auto* a = std::get_if<KeyAccess<std::string>>(&key.access)) {
        const std::optional<std::string>* v = a->find(c);
        if (v != nullptr && *v && (*v)->empty()) return key.path() + " must not be empty";
      }
      return std::nullopt;
  }
  // Reached only for a KeyCheck value outside the named ones, which then passes.
  return std::nullopt;
}

std::optional<std::string> first_refusal(const Config& c) {
  // Sized to the whole table, since there are never more checked keys than keys; only the first n
  // entries are filled and used.
  std::array<const ConfigKey*, std::size(kKeys)> checked{};
  std::size_t n = 0;
  for (const ConfigKey& key : kKeys) {
    if (key.check != KeyCheck::None) checked[n++] = &key;
  }
  // std::sort is not stable, so only distinct ranks fix the order; the table gives the ranks 1 to
  // 9 once each. Example: with storage.client.count = 0 and handler_channel_size = 0 both failing,
  // rank 1 makes "storage.client.count must be greater than 0" the error.
  std::sort(checked.begin(), checked.begin() + static_cast<std::ptrdiff_t>(n),
            [](const ConfigKey* a, const ConfigKey* b) { return a->check_rank < b->check_rank; });
  // Stops at the first refusal, so a file with several bad values reports them one at a time.
  for (std::size_t i = 0; i < n; ++i) {
    if (auto refusal = check_key(*checked[i], c)) return refusal;
  }
  return std::nullopt;
}

std::string template_value(const ConfigKey& key) {
  if (key.in_template == InTemplate::Placeholder) return "\"" + std::string(key.placeholder) + "\"";
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string_view>) {
          return "\"" + std::string(v) + "\"";
        } else if constexpr (std::is_same_v<V, std::uint64_t>) {
          return std::to_string(v);
        } else if constexpr (std::is_same_v<V, bool>) {
          return v ? "true" : "false";
        } else {
          // Reached for a key with neither a default nor a placeholder, such as persistence.dir;
          // this function does not look at InTemplate::Omitted.
          return "null";
        }
      },
      key.default_value);
}

}  // namespace larkspur::cli
