#include "cli/config.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <nlohmann/json.hpp>
#include <unordered_set>
#include <vector>

#include "util/json_text.hpp"

namespace larkspur::cli {

namespace {

using Json = nlohmann::ordered_json;

// A failure message, or nullopt on success.
using Error = std::optional<std::string>;

std::string in_quotes(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('\'');
  out += s;
  out.push_back('\'');
  return out;
}

std::string qualified(std::string_view section, std::string_view key) {
  if (section.empty()) return std::string(key);
  return std::string(section) + "." + std::string(key);
}

// ---- Reading the file ----

util::Result<std::string> read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return util::Err{std::strerror(errno)};
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return util::Err{std::strerror(e)};
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!util::is_valid_utf8(text)) return util::Err{"stream did not contain valid UTF-8"};
  return text;
}

// ---- Duplicate keys and nesting depth ----

// Thrown from the parse callback to abandon parsing at the first refused element.
struct Refused {
  std::string message;
};

// Where the opening bracket of nesting level `level` (the top-level value being level 1) lies in
// `text`, as "line L, column C" counted the way the JSON reader counts (bytes, from 1). Only
// called once the reader has accepted the text up to that bracket, so a plain scan of brackets
// outside strings finds it.
std::string bracket_position(std::string_view text, int level) {
  const auto bracket = util::json_bracket_at_depth(text, level);
  const std::size_t at = bracket.value_or(text.size());
  const std::string_view before = text.substr(0, at);
  const std::size_t line =
      1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t newline = before.rfind('\n');
  const std::size_t line_start = newline == std::string_view::npos ? 0 : newline + 1;
  const std::size_t column = at - line_start + (bracket ? 1 : 0);
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

// Parse callback state: the key sets of the objects currently open, with their dotted paths.
// Refuses a key given twice in one object and nesting deeper than util::kMaxJsonDepth.
class ParseCheck {
 public:
  explicit ParseCheck(std::string_view text) : text_(text) {}

  // `depth` counts the containers enclosing the event's element.
  bool operator()(int depth, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
      case Json::parse_event_t::array_start: {
        if (depth >= util::kMaxJsonDepth) {
          throw Refused{"parse error at " + bracket_position(text_, depth + 1) +
                        ": syntax error while parsing value - nesting deeper than " +
                        std::to_string(util::kMaxJsonDepth) + " levels"};
        }
        std::string path;
        if (!frames_.empty()) {
          const Frame& top = frames_.back();
          path = top.is_object ? qualified(top.path, last_key_) : top.path + "[]";
        }
        frames_.push_back({std::move(path), event == Json::parse_event_t::object_start, {}});
        break;
      }
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
        if (!frames_.empty()) frames_.pop_back();
        break;
      case Json::parse_event_t::key: {
        std::string key = parsed.get<std::string>();
        Frame& top = frames_.back();
        if (!top.keys.insert(key).second) {
          std::string msg = "duplicate key " + in_quotes(key);
          if (!top.path.empty()) msg += " in " + in_quotes(top.path);
          throw Refused{std::move(msg)};
        }
        last_key_ = std::move(key);
        break;
      }
      case Json::parse_event_t::value:
        break;
    }
    return true;
  }

 private:
  struct Frame {
    std::string path;
    bool is_object;
    std::unordered_set<std::string> keys;
  };
  std::string_view text_;
  std::vector<Frame> frames_;
  std::string last_key_;
};

// nlohmann messages start with "[json.exception.parse_error.101] "; the rest carries the
// line and column.
std::string strip_exception_id(std::string_view what) {
  if (!what.empty() && what.front() == '[') {
    auto close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return std::string(what);
}

// ---- Typed reading ----

std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean " + v.dump();
    case Json::value_t::string:
      return "string " + v.dump();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer " + v.dump();
    case Json::value_t::number_float:
      return "floating-point number " + v.dump();
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::binary:
      return "binary";
    case Json::value_t::discarded:
      return "discarded value";
  }
  return "value";
}

std::string invalid(std::string_view section, std::string_view key, std::string_view expected,
                    const Json& found) {
  return "invalid value for " + in_quotes(qualified(section, key)) + ": expected " +
         std::string(expected) + ", found " + describe(found);
}

// The value of `key` in `obj`, or nullptr when absent or null.
const Json* member(const Json& obj, std::string_view key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

Error check_keys(const Json& obj, std::string_view section,
                 std::initializer_list<std::string_view> allowed) {
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    bool known = false;
    for (auto a : allowed) known = known || it.key() == a;
    if (known) continue;
    std::string msg = "unknown key " + in_quotes(it.key());
    if (!section.empty()) msg += " in " + in_quotes(section);
    msg += ", expected one of ";
    bool first = true;
    for (auto a : allowed) {
      if (!first) msg += ", ";
      first = false;
      msg += in_quotes(a);
    }
    return msg;
  }
  return std::nullopt;
}

Error read_string(const Json& obj, std::string_view section, std::string_view key,
                  std::optional<std::string>& out) {
  const Json* v = member(obj, key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_string()) return invalid(section, key, "a string", *v);
  out = v->get<std::string>();
  return std::nullopt;
}

Error read_bool(const Json& obj, std::string_view section, std::string_view key,
                std::optional<bool>& out) {
  const Json* v = member(obj, key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_boolean()) return invalid(section, key, "a boolean", *v);
  out = v->get<bool>();
  return std::nullopt;
}

// Accepts integer literals from 0 to `max`; "-0" reads as 0. Fractions (even 5.0), exponents
// and integers beyond 2^64-1 are read by nlohmann as floating point and so are refused.
Error read_uint(const Json& obj, std::string_view section, std::string_view key, std::uint64_t max,
                std::string_view expected, std::optional<std::uint64_t>& out) {
  const Json* v = member(obj, key);
  if (v == nullptr) return std::nullopt;
  std::uint64_t n;
  if (v->is_number_unsigned()) {
    n = v->get<std::uint64_t>();
  } else if (v->is_number_integer() && v->get<std::int64_t>() == 0) {
    n = 0;
  } else {
    return invalid(section, key, expected, *v);
  }
  if (n > max) return invalid(section, key, expected, *v);
  out = n;
  return std::nullopt;
}

Error read_u64(const Json& obj, std::string_view section, std::string_view key,
               std::optional<std::uint64_t>& out) {
  return read_uint(obj, section, key, std::numeric_limits<std::uint64_t>::max(),
                   "an unsigned 64-bit integer", out);
}

Error read_port(const Json& obj, std::string_view section, std::string_view key,
                std::optional<std::uint16_t>& out) {
  std::optional<std::uint64_t> n;
  if (auto e = read_uint(obj, section, key, 65535, "an integer from 0 to 65535", n)) return e;
  if (n) out = static_cast<std::uint16_t>(*n);
  return std::nullopt;
}

// Finds section `key` of `parent`: nullptr when absent or null, an error when not an object.
Error find_section(const Json& parent, std::string_view parent_path, std::string_view key,
                   const Json*& out) {
  out = member(parent, key);
  if (out != nullptr && !out->is_object()) {
    return "invalid type for " + in_quotes(qualified(parent_path, key)) +
           ": expected an object, found " + describe(*out);
  }
  return std::nullopt;
}

Error read_network(const Json& obj, NetworkConfig& c) {
  constexpr std::string_view s = "network";
  if (auto e = check_keys(obj, s, {"listen_address", "port", "request_timeout_secs"})) return e;
  if (auto e = read_string(obj, s, "listen_address", c.listen_address)) return e;
  if (auto e = read_port(obj, s, "port", c.port)) return e;
  return read_u64(obj, s, "request_timeout_secs", c.request_timeout_secs);
}

Error read_auth(const Json& obj, AuthConfig& c) {
  constexpr std::string_view s = "auth";
  if (auto e = check_keys(obj, s, {"pinewren_secret", "mossgate_secret", "mcp_secret"})) return e;
  if (auto e = read_string(obj, s, "pinewren_secret", c.pinewren_secret)) return e;
  if (auto e = read_string(obj, s, "mossgate_secret", c.mossgate_secret)) return e;
  return read_string(obj, s, "mcp_secret", c.mcp_secret);
}

template <class TagStorage>
Error read_tag_storage(const Json& obj, std::string_view s, TagStorage& c) {
  if (auto e = check_keys(obj, s, {"count", "buffer_length", "idle_timeout"})) return e;
  if (auto e = read_u64(obj, s, "count", c.count)) return e;
  if (auto e = read_u64(obj, s, "buffer_length", c.buffer_length)) return e;
  return read_u64(obj, s, "idle_timeout", c.idle_timeout);
}

Error read_storage(const Json& obj, StorageConfig& c) {
  constexpr std::string_view s = "storage";
  if (auto e = check_keys(obj, s, {"client", "server"})) return e;
  const Json* sub = nullptr;
  if (auto e = find_section(obj, s, "client", sub)) return e;
  if (sub != nullptr) {
    if (auto e = read_tag_storage(*sub, "storage.client", c.client.emplace())) return e;
  }
  if (auto e = find_section(obj, s, "server", sub)) return e;
  if (sub != nullptr) {
    if (auto e = read_tag_storage(*sub, "storage.server", c.server.emplace())) return e;
  }
  return std::nullopt;
}

Error read_mcp(const Json& obj, McpConfig& c) {
  constexpr std::string_view s = "mcp";
  if (auto e = check_keys(obj, s, {"enabled", "listen_address", "port", "allow_collect"})) {
    return e;
  }
  if (auto e = read_bool(obj, s, "enabled", c.enabled)) return e;
  if (auto e = read_string(obj, s, "listen_address", c.listen_address)) return e;
  if (auto e = read_port(obj, s, "port", c.port)) return e;
  return read_bool(obj, s, "allow_collect", c.allow_collect);
}

Error read_backpressure(const Json& obj, BackpressureConfig& c) {
  constexpr std::string_view s = "backpressure";
  if (auto e =
          check_keys(obj, s, {"handler_channel_size", "actor_channel_size", "retry_after_secs"})) {
    return e;
  }
  if (auto e = read_u64(obj, s, "handler_channel_size", c.handler_channel_size)) return e;
  if (auto e = read_u64(obj, s, "actor_channel_size", c.actor_channel_size)) return e;
  return read_u64(obj, s, "retry_after_secs", c.retry_after_secs);
}

Error read_persistence(const Json& obj, PersistenceConfig& c) {
  constexpr std::string_view s = "persistence";
  if (auto e = check_keys(obj, s, {"dir", "flush_interval_ms"})) return e;
  if (auto e = read_string(obj, s, "dir", c.dir)) return e;
  return read_uint(obj, s, "flush_interval_ms", defaults::kMaxFlushIntervalMs,
                   "an integer from 0 to 3600000", c.flush_interval_ms);
}

Error read_limits(const Json& obj, LimitsConfig& c) {
  constexpr std::string_view s = "limits";
  if (auto e = check_keys(obj, s, {"api_connections", "mcp_connections"})) return e;
  if (auto e = read_u64(obj, s, "api_connections", c.api_connections)) return e;
  return read_u64(obj, s, "mcp_connections", c.mcp_connections);
}

Error read_config(const Json& root, Config& c) {
  if (!root.is_object()) return "expected a JSON object, found " + describe(root);
  if (auto e = check_keys(
          root, "",
          {"network", "auth", "storage", "mcp", "backpressure", "persistence", "limits"})) {
    return e;
  }
  const Json* sec = nullptr;
  if (auto e = find_section(root, "", "network", sec)) return e;
  if (sec != nullptr) {
    if (auto e = read_network(*sec, c.network.emplace())) return e;
  }
  if (auto e = find_section(root, "", "auth", sec)) return e;
  if (sec != nullptr) {
    if (auto e = read_auth(*sec, c.auth.emplace())) return e;
  }
  if (auto e = find_section(root, "", "storage", sec)) return e;
  if (sec != nullptr) {
    if (auto e = read_storage(*sec, c.storage.emplace())) return e;
  }
  if (auto e = find_section(root, "", "mcp", sec)) return e;
  if (sec != nullptr) {
    if (auto e = read_mcp(*sec, c.mcp.emplace())) return e;
  }
  if (auto e = find_section(root, "", "backpressure", sec)) return e;
  if (sec != nullptr) {
    if (auto e = read_backpressure(*sec, c.backpressure.emplace())) return e;
  }
  if (auto e = find_section(root, "", "persistence", sec)) return e;
  if (sec != nullptr) {
    if (auto e = read_persistence(*sec, c.persistence.emplace())) return e;
  }
  if (auto e = find_section(root, "", "limits", sec)) return e;
  if (sec != nullptr) {
    if (auto e = read_limits(*sec, c.limits.emplace())) return e;
  }
  return std::nullopt;
}

// ---- Validation ----

// The six positivity checks, in their fixed order, then a non-empty persistence.dir, then the
// connection limits. REQUIRES: defaults applied.
Error validate(const Config& c) {
  if (*c.storage->client->count == 0) return "storage.client.count must be greater than 0";
  if (*c.storage->server->count == 0) return "storage.server.count must be greater than 0";
  if (*c.storage->client->buffer_length == 0) {
    return "storage.client.buffer_length must be greater than 0";
  }
  if (*c.storage->server->buffer_length == 0) {
    return "storage.server.buffer_length must be greater than 0";
  }
  if (*c.backpressure->handler_channel_size == 0) {
    return "backpressure.handler_channel_size must be greater than 0";
  }
  if (*c.backpressure->actor_channel_size == 0) {
    return "backpressure.actor_channel_size must be greater than 0";
  }
  if (c.persistence && c.persistence->dir && c.persistence->dir->empty()) {
    return "persistence.dir must not be empty";
  }
  if (*c.limits->api_connections == 0) return "limits.api_connections must be greater than 0";
  if (*c.limits->mcp_connections == 0) return "limits.mcp_connections must be greater than 0";
  return std::nullopt;
}

template <class T, class U>
void fill(std::optional<T>& slot, const U& value) {
  if (!slot) slot = T(value);
}

}  // namespace

std::string SocketAddress::to_string() const {
  std::string out = is_v6 ? "[" + ip + "]" : ip;
  out.push_back(':');
  out += std::to_string(port);
  return out;
}

util::Result<SocketAddress> parse_socket_address(std::string_view text) {
  const util::Err bad{"invalid socket address syntax"};
  std::string host;
  std::string_view port_text;
  SocketAddress addr;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return bad;
    }
    host = std::string(text.substr(1, close - 1));
    port_text = text.substr(close + 2);
    addr.is_v6 = true;
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return bad;
    host = std::string(text.substr(0, colon));
    port_text = text.substr(colon + 1);
  }
  if (host.find('\0') != std::string::npos) return bad;

  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() ||
      port > 65535) {
    return bad;
  }
  addr.port = static_cast<std::uint16_t>(port);

  const int family = addr.is_v6 ? AF_INET6 : AF_INET;
  unsigned char raw[sizeof(in6_addr)];
  if (::inet_pton(family, host.c_str(), raw) != 1) return bad;
  char canonical[INET6_ADDRSTRLEN];
  if (::inet_ntop(family, raw, canonical, sizeof canonical) == nullptr) return bad;
  addr.ip = canonical;
  return addr;
}

bool is_loopback(const SocketAddress& address) {
  if (!address.is_v6) {
    in_addr v4{};
    return ::inet_pton(AF_INET, address.ip.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, address.ip.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

bool http_api_exposed(const ResolvedConfig& config) {
  return !config.pinewren_secret && !config.mossgate_secret && !is_loopback(config.http_addr);
}

bool mcp_exposed(const ResolvedConfig& config) {
  return config.mcp_addr && !config.mcp_secret && !is_loopback(*config.mcp_addr);
}

void Config::apply_defaults() {
  NetworkConfig& net = network ? *network : network.emplace();
  fill(net.listen_address, defaults::kListenAddress);
  fill(net.port, defaults::kPort);
  fill(net.request_timeout_secs, defaults::kRequestTimeoutSecs);

  if (!auth) auth.emplace();

  StorageConfig& st = storage ? *storage : storage.emplace();
  ClientStorageConfig& cl = st.client ? *st.client : st.client.emplace();
  fill(cl.count, defaults::kClientCount);
  fill(cl.buffer_length, defaults::kClientBufferLength);
  fill(cl.idle_timeout, defaults::kClientIdleTimeout);
  ServerStorageConfig& sv = st.server ? *st.server : st.server.emplace();
  fill(sv.count, defaults::kServerCount);
  fill(sv.buffer_length, defaults::kServerBufferLength);
  fill(sv.idle_timeout, defaults::kServerIdleTimeout);

  McpConfig& m = mcp ? *mcp : mcp.emplace();
  fill(m.enabled, defaults::kMcpEnabled);
  fill(m.listen_address, defaults::kMcpListenAddress);
  fill(m.port, defaults::kMcpPort);
  fill(m.allow_collect, defaults::kMcpAllowCollect);

  BackpressureConfig& bp = backpressure ? *backpressure : backpressure.emplace();
  fill(bp.handler_channel_size, defaults::kHandlerChannelSize);
  fill(bp.actor_channel_size, defaults::kActorChannelSize);
  fill(bp.retry_after_secs, defaults::kRetryAfterSecs);

  if (persistence) fill(persistence->flush_interval_ms, defaults::kFlushIntervalMs);

  LimitsConfig& lim = limits ? *limits : limits.emplace();
  fill(lim.api_connections, defaults::kApiConnections);
  fill(lim.mcp_connections, defaults::kMcpConnections);
}

util::Result<ResolvedConfig> Config::resolve() const {
  Config c = *this;
  c.apply_defaults();
  if (auto e = validate(c)) return util::Err{std::move(*e)};

  const NetworkConfig& net = *c.network;
  const std::string http_text = *net.listen_address + ":" + std::to_string(*net.port);
  auto http = parse_socket_address(http_text);
  if (!http) return util::Err{"invalid listen address '" + http_text + "': " + http.error()};

  ResolvedConfig r;
  r.http_addr = std::move(http.value());
  const McpConfig& m = *c.mcp;
  r.mcp_enabled = *m.enabled;
  if (r.mcp_enabled) {
    const std::string mcp_text = *m.listen_address + ":" + std::to_string(*m.port);
    auto addr = parse_socket_address(mcp_text);
    if (!addr) return util::Err{"invalid MCP listen address '" + mcp_text + "': " + addr.error()};
    r.mcp_addr = std::move(addr.value());
  }
  r.allow_collect = *m.allow_collect;

  r.pinewren_secret = c.auth->pinewren_secret;
  r.mossgate_secret = c.auth->mossgate_secret;
  r.mcp_secret = c.auth->mcp_secret;

  r.request_timeout_secs = *net.request_timeout_secs;
  r.client_count = *c.storage->client->count;
  r.client_buffer_length = *c.storage->client->buffer_length;
  r.client_idle_timeout = *c.storage->client->idle_timeout;
  r.server_count = *c.storage->server->count;
  r.server_buffer_length = *c.storage->server->buffer_length;
  r.server_idle_timeout = *c.storage->server->idle_timeout;
  r.handler_channel_size = *c.backpressure->handler_channel_size;
  r.actor_channel_size = *c.backpressure->actor_channel_size;
  r.retry_after_secs = *c.backpressure->retry_after_secs;
  if (c.persistence) {
    r.persistence_dir = c.persistence->dir;
    r.persistence_flush_interval_ms = *c.persistence->flush_interval_ms;
  }
  r.api_connections = *c.limits->api_connections;
  r.mcp_connections = *c.limits->mcp_connections;
  return r;
}

util::Result<Config> parse_config_text(std::string_view text) {
  Json root;
  try {
    ParseCheck check(text);
    root = Json::parse(text, [&check](int depth, Json::parse_event_t event, Json& parsed) {
      return check(depth, event, parsed);
    });
  } catch (const Refused& e) {
    return util::Err{e.message};
  } catch (const Json::exception& e) {
    return util::Err{strip_exception_id(e.what())};
  }
  Config c;
  if (auto e = read_config(root, c)) return util::Err{std::move(*e)};
  return c;
}

util::Result<Config> load_config(const std::string& path) {
  auto text = read_file(path);
  if (!text) return util::Err{"config file not found '" + path + "': " + text.error()};
  auto parsed = parse_config_text(text.value());
  if (!parsed) return util::Err{"failed to parse config '" + path + "': " + parsed.error()};
  Config c = std::move(parsed.value());
  c.apply_defaults();
  if (auto e = validate(c)) return util::Err{std::move(*e)};
  return c;
}

}  // namespace larkspur::cli
