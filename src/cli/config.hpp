// The configuration file of larkspur: the Config tree read from JSON (every section and key
// optional), its defaults, validation, and ResolvedConfig, the checked values handed to the
// entry point. Each key's type, default, check, template text and resolved value are one row of
// the key table (cli/config_keys.hpp): a new key is a member of its section struct here and its
// row there. Plain value types and pure functions (load_config reads one file); no shared state,
// safe to use from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/socket_address.hpp"
#include "util/result.hpp"

namespace larkspur::cli {

// Section `network`.
struct NetworkConfig {
  std::optional<std::string> listen_address;
  std::optional<std::uint16_t> port;
  std::optional<std::uint64_t> request_timeout_secs;  // 0 disables the time-out
};

// Section `auth`. The secrets have no default: an absent secret stays absent; a present one
// counts as configured even when empty.
struct AuthConfig {
  std::optional<std::string> pinewren_secret;
  std::optional<std::string> mossgate_secret;
  std::optional<std::string> mcp_secret;
};

// Sections `storage.client` and `storage.server`: the tags and rings of one stats type. Same keys,
// different defaults.
struct StorageConfig {
  std::optional<std::uint64_t> count;  // the most tags
  std::optional<std::uint64_t> buffer_length;
  std::optional<std::uint64_t> idle_timeout;  // seconds; 0 = never retire
};

// Section `storage`.
struct StorageSection {
  std::optional<StorageConfig> client;
  std::optional<StorageConfig> server;
};

// Section `mcp`.
struct McpConfig {
  std::optional<bool> enabled;
  std::optional<std::string> listen_address;  // checked only when enabled
  std::optional<std::uint16_t> port;
  std::optional<bool> allow_collect;
};

// Section `backpressure`.
struct BackpressureConfig {
  std::optional<std::uint64_t> handler_channel_size;
  std::optional<std::uint64_t> actor_channel_size;
  std::optional<std::uint64_t> retry_after_secs;
};

// Section `persistence`: absent (or `dir` null) keeps every record in memory only.
struct PersistenceConfig {
  std::optional<std::string> dir;
  std::optional<std::uint64_t> flush_interval_ms;
};

// Section `limits`: the most connections each listener holds open at once; a connection accepted
// beyond is closed unanswered. Left out of the configuration template.
struct LimitsConfig {
  std::optional<std::uint64_t> api_connections;
  std::optional<std::uint64_t> mcp_connections;
};

// The configuration after defaults and checks; every value present except the secrets.
struct ResolvedConfig {
  std::optional<std::string> pinewren_secret;
  std::optional<std::string> mossgate_secret;
  std::optional<std::string> mcp_secret;

  SocketAddress http_addr;                // network.listen_address + network.port
  std::optional<SocketAddress> mcp_addr;  // present exactly when mcp_enabled

  std::uint64_t request_timeout_secs = 0;  // 0: no request time-out
  std::uint64_t client_count = 0;
  std::uint64_t client_buffer_length = 0;
  std::uint64_t client_idle_timeout = 0;  // seconds; 0: never retire
  std::uint64_t server_count = 0;
  std::uint64_t server_buffer_length = 0;
  std::uint64_t server_idle_timeout = 0;  // seconds; 0: never retire
  std::uint64_t handler_channel_size = 0;
  std::uint64_t actor_channel_size = 0;
  std::uint64_t retry_after_secs = 0;
  std::optional<std::string> persistence_dir;  // present: records are persisted there
  std::uint64_t persistence_flush_interval_ms = 0;
  std::uint64_t api_connections = 0;
  std::uint64_t mcp_connections = 0;

  bool mcp_enabled = false;
  bool allow_collect = false;

  std::string http_addr_text() const { return http_addr.to_string(); }
};

// The configuration tree as read. A section or key that is absent (or JSON null) is nullopt
// until apply_defaults() fills it.
struct Config {
  std::optional<NetworkConfig> network;
  std::optional<AuthConfig> auth;
  std::optional<StorageSection> storage;
  std::optional<McpConfig> mcp;
  std::optional<BackpressureConfig> backpressure;
  std::optional<PersistenceConfig> persistence;  // stays absent when absent
  std::optional<LimitsConfig> limits;

  // Fills every absent section and key with its default (secrets stay absent).
  void apply_defaults();

  // Checks the values and forms the socket addresses. Works on a copy with defaults applied,
  // so it may also be called on a tree that was not default-filled. Errors, first failure
  // only: the six "... must be greater than 0" messages, "persistence.dir must not be empty",
  // "limits.api_connections must be greater than 0", "limits.mcp_connections must be greater
  // than 0",
  // "invalid listen address '...': ...", "invalid MCP listen address '...': ..." (only when
  // mcp.enabled).
  util::Result<ResolvedConfig> resolve() const;
};

// Reads, parses, default-fills and validates the file at `path`. Errors:
// "config file not found '{path}': {error}", "failed to parse config '{path}': {error}" and the
// six "... must be greater than 0" messages, then "persistence.dir must not be empty", then
// "limits.api_connections must be greater than 0" and "limits.mcp_connections must be greater
// than 0".
util::Result<Config> load_config(const std::string& path);

// Parses configuration text (the parse step of load_config, without defaults or checks).
// The error is the bare description, without the "failed to parse config" prefix.
util::Result<Config> parse_config_text(std::string_view text);

// True when the HTTP API answers anyone who can reach it: no `pinewren_secret` nor
// `mossgate_secret` is configured and the API is bound to an address other than loopback.
bool http_api_exposed(const ResolvedConfig& config);

// True when the MCP server is enabled without `mcp_secret` on an address other than loopback.
bool mcp_exposed(const ResolvedConfig& config);

// The keys ("auth.pinewren_secret", "auth.mossgate_secret", "auth.mcp_secret", in that order) whose
// configured secret equals the placeholder config_template() writes for it or for another key.
std::vector<std::string_view> placeholder_secrets(const ResolvedConfig& config);

// The configuration template: 35 lines with the defaults and placeholder secrets.
std::string config_template();

// Writes config_template() to standard output.
void print_config_template();

}  // namespace larkspur::cli
