// The configuration file of larkspur: the Config tree read from JSON (every section and key
// optional), its defaults, validation, and ResolvedConfig, the checked values handed to the
// entry point. Plain value types and pure functions (load_config reads one file); no shared
// state, safe to use from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace larkspur::cli {

// Defaults filled in by Config::apply_defaults and written by config_template().
namespace defaults {
inline constexpr std::string_view kListenAddress = "127.0.0.1";
inline constexpr std::uint16_t kPort = 3000;
inline constexpr std::uint64_t kRequestTimeoutSecs = 10;
inline constexpr std::uint64_t kClientCount = 25;
inline constexpr std::uint64_t kClientBufferLength = 691200;
inline constexpr std::uint64_t kClientIdleTimeout = 86400;
inline constexpr std::uint64_t kServerCount = 5;
inline constexpr std::uint64_t kServerBufferLength = 691200;
inline constexpr std::uint64_t kServerIdleTimeout = 86400;
inline constexpr bool kMcpEnabled = false;
inline constexpr std::string_view kMcpListenAddress = kListenAddress;
inline constexpr std::uint16_t kMcpPort = 3101;
inline constexpr bool kMcpAllowCollect = false;
inline constexpr std::uint64_t kHandlerChannelSize = 8192;
inline constexpr std::uint64_t kActorChannelSize = 256;
inline constexpr std::uint64_t kRetryAfterSecs = 5;
inline constexpr std::uint64_t kFlushIntervalMs = 1000;
inline constexpr std::uint64_t kMaxFlushIntervalMs = 3600000;
// Section `limits` (not in the template): the most open connections per listener.
inline constexpr std::uint64_t kApiConnections = 20000;
inline constexpr std::uint64_t kMcpConnections = 20000;
}  // namespace defaults

// Section `network`.
struct NetworkConfig {
  std::optional<std::string> listen_address;          // Default: "127.0.0.1"
  std::optional<std::uint16_t> port;                  // Default: 3000
  std::optional<std::uint64_t> request_timeout_secs;  // Default: 10; 0 disables the time-out
};

// Section `auth`. The secrets have no default: an absent secret stays absent; a present one
// counts as configured even when empty.
struct AuthConfig {
  std::optional<std::string> pinewren_secret;
  std::optional<std::string> mossgate_secret;
  std::optional<std::string> mcp_secret;
};

// Sections `storage.client` and `storage.server` (same keys, different defaults).
struct ClientStorageConfig {
  std::optional<std::uint64_t> count;          // Default: 25; must be > 0
  std::optional<std::uint64_t> buffer_length;  // Default: 691200; must be > 0
  std::optional<std::uint64_t> idle_timeout;   // Default: 86400 (seconds); 0 = never retire
};
struct ServerStorageConfig {
  std::optional<std::uint64_t> count;          // Default: 5; must be > 0
  std::optional<std::uint64_t> buffer_length;  // Default: 691200; must be > 0
  std::optional<std::uint64_t> idle_timeout;   // Default: 86400 (seconds); 0 = never retire
};

// Section `storage`.
struct StorageConfig {
  std::optional<ClientStorageConfig> client;
  std::optional<ServerStorageConfig> server;
};

// Section `mcp`.
struct McpConfig {
  std::optional<bool> enabled;                // Default: false
  std::optional<std::string> listen_address;  // Default: "127.0.0.1"; checked only when enabled
  std::optional<std::uint16_t> port;          // Default: 3101
  std::optional<bool> allow_collect;          // Default: false
};

// Section `backpressure`.
struct BackpressureConfig {
  std::optional<std::uint64_t> handler_channel_size;  // Default: 8192; must be > 0
  std::optional<std::uint64_t> actor_channel_size;    // Default: 256; must be > 0
  std::optional<std::uint64_t> retry_after_secs;      // Default: 5
};

// Section `persistence`: absent (or `dir` null) keeps every record in memory only.
struct PersistenceConfig {
  std::optional<std::string> dir;                  // No default; must not be empty
  std::optional<std::uint64_t> flush_interval_ms;  // Default: 1000; 0 to 3600000
};

// Section `limits`: the most connections each listener holds open at once; a connection accepted
// beyond is closed unanswered. Left out of the configuration template.
struct LimitsConfig {
  std::optional<std::uint64_t> api_connections;  // Default: 20000; must be > 0
  std::optional<std::uint64_t> mcp_connections;  // Default: 20000; must be > 0
};

// An IP address and port, as the listeners bind them. `ip` is the address in canonical text
// form without brackets ("127.0.0.1", "::1").
struct SocketAddress {
  std::string ip;
  std::uint16_t port = 0;
  bool is_v6 = false;

  // "127.0.0.1:3000" or "[::1]:3000".
  std::string to_string() const;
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
  std::uint64_t persistence_flush_interval_ms = defaults::kFlushIntervalMs;
  std::uint64_t api_connections = defaults::kApiConnections;
  std::uint64_t mcp_connections = defaults::kMcpConnections;

  bool mcp_enabled = false;
  bool allow_collect = false;

  std::string http_addr_text() const { return http_addr.to_string(); }
};

// The configuration tree as read. A section or key that is absent (or JSON null) is nullopt
// until apply_defaults() fills it.
struct Config {
  std::optional<NetworkConfig> network;
  std::optional<AuthConfig> auth;
  std::optional<StorageConfig> storage;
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

// Parses "{ipv4}:{port}" or "[{ipv6}]:{port}"; host names are not looked up. The error is
// "invalid socket address syntax".
util::Result<SocketAddress> parse_socket_address(std::string_view text);

// True for addresses that only this host reaches: 127.0.0.0/8 and ::1 (also 127.x.y.z written as
// an IPv4-mapped IPv6 address). The unspecified addresses (0.0.0.0, ::) are not loopback.
bool is_loopback(const SocketAddress& address);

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
