// Reading the configuration file: the text (valid UTF-8), its JSON (no duplicate keys, nesting
// bounded) and the typed Config tree, section by section and key by key as the key table lists
// them, each refusal worded after the key it concerns.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <span>
#include <unordered_set>
#include <vector>

#include "cli/config.hpp"
#include "cli/config_keys.hpp"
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
                 std::span<const std::string_view> allowed) {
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

// The members the object at `path` may hold ("" for the top level): its keys and the names of
// its subsections, in table order.
std::vector<std::string_view> members_of(std::string_view path) {
  std::vector<std::string_view> members;
  auto add = [&members](std::string_view m) {
    if (std::find(members.begin(), members.end(), m) == members.end()) members.push_back(m);
  };
  for (const ConfigKey& key : config_keys()) {
    if (key.section == path) {
      add(key.name);
    } else if (const auto sub = subsection_under(key.section, path)) {
      add(*sub);
    }
  }
  return members;
}

// The row of key `name` in section `path`, or nullptr when `name` is a subsection.
const ConfigKey* key_row(std::string_view path, std::string_view name) {
  for (const ConfigKey& key : config_keys()) {
    if (key.section == path && key.name == name) return &key;
  }
  return nullptr;
}

Error read_key(const Json& obj, const ConfigKey& key, Config& c) {
  return std::visit(
      [&](const auto& access) -> Error {
        auto& slot = access.slot(c);
        using T = typename std::decay_t<decltype(slot)>::value_type;
        if constexpr (std::is_same_v<T, std::string>) {
          return read_string(obj, key.section, key.name, slot);
        } else if constexpr (std::is_same_v<T, bool>) {
          return read_bool(obj, key.section, key.name, slot);
        } else if constexpr (std::is_same_v<T, std::uint16_t>) {
          std::optional<std::uint64_t> n;
          if (auto e =
                  read_uint(obj, key.section, key.name, 65535, "an integer from 0 to 65535", n)) {
            return e;
          }
          if (n) slot = static_cast<std::uint16_t>(*n);
          return std::nullopt;
        } else {
          const std::string expected = key.max == std::numeric_limits<std::uint64_t>::max()
                                           ? "an unsigned 64-bit integer"
                                           : "an integer from 0 to " + std::to_string(key.max);
          return read_uint(obj, key.section, key.name, key.max, expected, slot);
        }
      },
      key.access);
}

// Reads the object at `path` ("" for the top level) into `c`: refuses unknown keys, then reads
// each key and subsection in table order, creating a subsection the file holds (even empty).
Error read_section(const Json& obj, std::string_view path, Config& c) {
  const std::vector<std::string_view> members = members_of(path);
  if (auto e = check_keys(obj, path, members)) return e;
  for (std::string_view name : members) {
    if (const ConfigKey* key = key_row(path, name)) {
      if (auto e = read_key(obj, *key, c)) return e;
      continue;
    }
    const Json* sub = nullptr;
    if (auto e = find_section(obj, path, name, sub)) return e;
    if (sub == nullptr) continue;
    const std::string sub_path = qualified(path, name);
    find_config_section(sub_path)->emplace(c);
    if (auto e = read_section(*sub, sub_path, c)) return e;
  }
  return std::nullopt;
}

}  // namespace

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
  if (!root.is_object()) return util::Err{"expected a JSON object, found " + describe(root)};
  Config c;
  if (auto e = read_section(root, "", c)) return util::Err{std::move(*e)};
  return c;
}

util::Result<Config> load_config(const std::string& path) {
  auto text = read_file(path);
  if (!text) return util::Err{"config file not found '" + path + "': " + text.error()};
  auto parsed = parse_config_text(text.value());
  if (!parsed) return util::Err{"failed to parse config '" + path + "': " + parsed.error()};
  Config c = std::move(parsed.value());
  c.apply_defaults();
  if (auto e = first_refusal(c)) return util::Err{std::move(*e)};
  return c;
}

}  // namespace larkspur::cli
