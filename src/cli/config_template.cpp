// The configuration template printed by `--config` without a value, written from the key table:
// each key's default or placeholder secret, in table order, sections nested; and the check that
// finds those placeholders in a configuration.
#include <algorithm>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "cli/config.hpp"
#include "cli/config_keys.hpp"

namespace larkspur::cli {

namespace {

// Writes the keys of the section at `path` and its subsections, in table order, one per line at
// `indent`, with the commas JSON needs between members.
void write_section(std::string& t, std::string_view path, int indent) {
  // The members to write: a key's row, or the name of a subsection (row null).
  std::vector<std::pair<std::string_view, const ConfigKey*>> members;
  for (const ConfigKey& key : config_keys()) {
    if (key.in_template == InTemplate::Omitted) continue;
    if (key.section == path) {
      members.emplace_back(key.name, &key);
      continue;
    }
    const auto under = subsection_under(key.section, path);
    if (!under) continue;
    const std::string_view sub = *under;
    const bool listed = std::any_of(members.begin(), members.end(), [sub](const auto& m) {
      return m.second == nullptr && m.first == sub;
    });
    if (!listed) members.emplace_back(sub, nullptr);
  }
  for (std::size_t i = 0; i < members.size(); ++i) {
    const auto& [name, key] = members[i];
    const bool last = i + 1 == members.size();
    t.append(static_cast<std::size_t>(indent), ' ');
    t += "\"" + std::string(name) + "\": ";
    if (key != nullptr) {
      t += template_value(*key);
    } else {
      t += "{\n";
      const std::string sub_path =
          path.empty() ? std::string(name) : std::string(path) + "." + std::string(name);
      write_section(t, sub_path, indent + 2);
      t.append(static_cast<std::size_t>(indent), ' ');
      t += "}";
    }
    if (!last) t += ",";
    t += "\n";
  }
}

// `key`'s dotted path, as a view that lives as long as the program.
std::string_view key_path_text(const ConfigKey& key) {
  static const std::vector<std::string> paths = [] {
    std::vector<std::string> p;
    for (const ConfigKey& k : config_keys()) p.push_back(k.path());
    return p;
  }();
  return paths[static_cast<std::size_t>(&key - config_keys().data())];
}

}  // namespace

std::string config_template() {
  std::string t = "{\n";
  write_section(t, "", 2);
  t += "}\n";
  return t;
}

std::vector<std::string_view> placeholder_secrets(const ResolvedConfig& config) {
  std::vector<std::string_view> keys;
  for (const ConfigKey& key : config_keys()) {
    if (key.in_template != InTemplate::Placeholder) continue;
    const auto member = std::get<std::optional<std::string> ResolvedConfig::*>(key.resolved);
    const std::optional<std::string>& secret = config.*member;
    const bool guessable =
        secret && std::any_of(config_keys().begin(), config_keys().end(), [&](const ConfigKey& k) {
          return k.in_template == InTemplate::Placeholder && k.placeholder == *secret;
        });
    if (guessable) keys.push_back(key_path_text(key));
  }
  return keys;
}

void print_config_template() { std::cout << config_template() << std::flush; }

}  // namespace larkspur::cli
