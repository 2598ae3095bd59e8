// The key table of the configuration file: one row per key saying where it sits in the Config
// tree, its type, its default, its check, how the template writes it and which ResolvedConfig
// member receives it. The reader, apply_defaults(), the validation, resolve() and
// config_template() all walk this table; ConfigSection rows name the sections. Constant data;
// safe to read from any thread.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "cli/config.hpp"

namespace larkspur::cli {

// The check a key's value passes once defaults are applied; an absent value passes. The error
// names the key by its dotted path.
enum class KeyCheck : std::uint8_t {
  None,
  Positive,  // "<path> must be greater than 0"
  NotEmpty,  // "<path> must not be empty"
};

// How config_template() writes a key.
enum class InTemplate : std::uint8_t {
  Default,      // the default value
  Placeholder,  // ConfigKey::placeholder, which placeholder_secrets() then refuses to trust
  Omitted,      // not at all
};

// A default as written in the table: text, an integer (ports too) or a flag; monostate for none.
using KeyValue = std::variant<std::monostate, std::string_view, std::uint64_t, bool>;

// Where a key of type T lives in the Config tree.
template <class T>
struct KeyAccess {
  // The key's member, creating the sections on its way.
  std::optional<T>& (*slot)(Config&);
  // The key's member, or nullptr when a section on its way is absent.
  const std::optional<T>* (*find)(const Config&);
};

// The ResolvedConfig member that receives a key's value, or monostate when resolve() uses the
// value itself (listen addresses and ports form the socket addresses).
using ResolvedMember = std::variant<std::monostate, std::optional<std::string> ResolvedConfig::*,
                                    std::uint64_t ResolvedConfig::*, bool ResolvedConfig::*>;

struct ConfigKey {
  std::string_view section;  // dotted path of the enclosing section: "network", "storage.client"
  std::string_view name;     // the key in its section: "port"
  // The member (std::string, bool, std::uint16_t for ports, std::uint64_t for other integers).
  std::variant<KeyAccess<std::string>, KeyAccess<bool>, KeyAccess<std::uint16_t>,
               KeyAccess<std::uint64_t>>
      access;
  KeyValue default_value;  // monostate: the key stays absent unless the file gives it
  // Integers from 0 up to this are accepted ("an unsigned 64-bit integer" for the full range,
  // "an integer from 0 to <max>" otherwise). Ports accept up to 65535 whatever this says.
  std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  KeyCheck check = KeyCheck::None;
  // Checks run by ascending rank, the first failure is the error; keys without a check leave it 0.
  int check_rank = 0;
  InTemplate in_template = InTemplate::Default;
  std::string_view placeholder;  // InTemplate::Placeholder: the text written
  ResolvedMember resolved;

  // "storage.client.count".
  std::string path() const { return std::string(section) + "." + std::string(name); }
};

// A section of the Config tree, so the reader can create it when the file holds it (even empty)
// and apply_defaults() can create those that always exist after it.
struct ConfigSection {
  std::string_view path;  // "network", "storage", "storage.client"
  bool kept_absent;       // apply_defaults() leaves it absent when the file has not got it
  void (*emplace)(Config&);
  bool (*present)(const Config&);
};

// Every key, in the order of the file: sections in the order the reader checks them and the
// template writes them, keys in their section's order.
std::span<const ConfigKey> config_keys();

// Every section, parents before their subsections.
std::span<const ConfigSection> config_sections();

// The section at `path`, or nullptr.
const ConfigSection* find_config_section(std::string_view path);

// The subsection of the section at `path` ("" for the top level) that `section` lies in, e.g.
// "timeouts" for "network.timeouts" under "network"; nullopt when `section` is `path` itself or
// lies outside it.
std::optional<std::string_view> subsection_under(std::string_view section, std::string_view path);

// The refusal of `key`'s value in `c` by its check (see KeyCheck), or nullopt when it passes.
std::optional<std::string> check_key(const ConfigKey& key, const Config& c);

// The first refusal among all keys' checks, taken by ascending check_rank, or nullopt.
// REQUIRES: defaults applied (an absent value passes its check).
std::optional<std::string> first_refusal(const Config& c);

// The text config_template() writes as `key`'s value: a quoted string, a number or a flag.
std::string template_value(const ConfigKey& key);

// ---- Access by member path ----
// KeyPath<&Config::storage, &StorageSection::client, &StorageConfig::count> reaches a key
// through its sections; SectionPath<&Config::storage, &StorageSection::client> a section.

namespace config_path {

template <class Member>
struct Optional;
template <class Owner, class T>
struct Optional<std::optional<T> Owner::*> {
  using type = T;
};

// The member `Path...` names in `obj`, creating absent sections on the way.
template <auto First, auto... Rest, class Obj>
auto& walk(Obj& obj) {
  if constexpr (sizeof...(Rest) == 0) {
    return obj.*First;
  } else {
    auto& section = obj.*First;
    if (!section) section.emplace();
    return walk<Rest...>(*section);
  }
}

// The member `Path...` names in `obj`, or nullptr when a section on the way is absent.
template <class Leaf, auto First, auto... Rest, class Obj>
const Leaf* peek(const Obj& obj) {
  if constexpr (sizeof...(Rest) == 0) {
    return &(obj.*First);
  } else {
    const auto& section = obj.*First;
    return section ? peek<Leaf, Rest...>(*section) : nullptr;
  }
}

}  // namespace config_path

template <auto... Path>
struct KeyPath {
  using Value = typename config_path::Optional<
      std::tuple_element_t<sizeof...(Path) - 1, std::tuple<decltype(Path)...>>>::type;
  static std::optional<Value>& slot(Config& c) { return config_path::walk<Path...>(c); }
  static const std::optional<Value>* find(const Config& c) {
    return config_path::peek<std::optional<Value>, Path...>(c);
  }
  static constexpr KeyAccess<Value> access() { return {&slot, &find}; }
};

template <auto... Path>
struct SectionPath {
  static void emplace(Config& c) {
    auto& section = config_path::walk<Path...>(c);
    if (!section) section.emplace();
  }
  static bool present(const Config& c) {
    using Member = std::tuple_element_t<sizeof...(Path) - 1, std::tuple<decltype(Path)...>>;
    using Section = typename config_path::Optional<Member>::type;
    const std::optional<Section>* s = config_path::peek<std::optional<Section>, Path...>(c);
    return s != nullptr && s->has_value();
  }
};

}  // namespace larkspur::cli
