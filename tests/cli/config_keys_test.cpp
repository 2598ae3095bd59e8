#include "cli/config_keys.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "cli/config.hpp"

namespace larkspur::cli {
namespace {

// `value` (JSON text) at `key`'s place in an otherwise empty configuration.
std::string document_with(const ConfigKey& key, std::string_view value) {
  std::string open, close;
  std::string_view path = key.section;
  while (!path.empty()) {
    const auto dot = path.find('.');
    open += "{\"" + std::string(path.substr(0, dot)) + "\": ";
    close += "}";
    path = dot == std::string_view::npos ? std::string_view{} : path.substr(dot + 1);
  }
  return open + "{\"" + std::string(key.name) + "\": " + std::string(value) + "}" + close;
}

bool is_string(const ConfigKey& key) {
  return std::holds_alternative<KeyAccess<std::string>>(key.access);
}
bool is_bool(const ConfigKey& key) { return std::holds_alternative<KeyAccess<bool>>(key.access); }
bool is_port(const ConfigKey& key) {
  return std::holds_alternative<KeyAccess<std::uint16_t>>(key.access);
}

// A value of the key's type other than its default, as JSON text.
std::string other_value(const ConfigKey& key) {
  if (is_string(key)) return "\"/var/lib/x\"";
  if (is_bool(key)) return std::get<bool>(key.default_value) ? "false" : "true";
  return std::to_string(std::get<std::uint64_t>(key.default_value) + 1);
}

TEST(ConfigKeys, RowsAreWellFormed) {
  std::set<std::string> paths;
  std::set<int> ranks;
  for (const ConfigKey& key : config_keys()) {
    SCOPED_TRACE(key.path());
    EXPECT_TRUE(paths.insert(key.path()).second) << "key listed twice";
    EXPECT_NE(find_config_section(key.section), nullptr) << "section without a ConfigSection row";
    // The default is of the key's type and within its range.
    if (!std::holds_alternative<std::monostate>(key.default_value)) {
      if (is_string(key)) {
        EXPECT_TRUE(std::holds_alternative<std::string_view>(key.default_value));
      } else if (is_bool(key)) {
        EXPECT_TRUE(std::holds_alternative<bool>(key.default_value));
      } else {
        ASSERT_TRUE(std::holds_alternative<std::uint64_t>(key.default_value));
        EXPECT_LE(std::get<std::uint64_t>(key.default_value), is_port(key) ? 65535 : key.max);
      }
    }
    // A check has a rank of its own; a key without one has none.
    if (key.check == KeyCheck::None) {
      EXPECT_EQ(key.check_rank, 0);
    } else {
      EXPECT_TRUE(ranks.insert(key.check_rank).second) << "rank " << key.check_rank << " twice";
    }
    EXPECT_EQ(key.in_template == InTemplate::Placeholder, !key.placeholder.empty());
  }
}

// Every default passes its own check, so a configuration of defaults always loads; the template
// (defaults and placeholders) does too.
TEST(ConfigKeys, DefaultsPassTheirChecks) {
  Config c;
  c.apply_defaults();
  for (const ConfigKey& key : config_keys()) {
    SCOPED_TRACE(key.path());
    EXPECT_EQ(check_key(key, c), std::nullopt);
  }
  EXPECT_EQ(first_refusal(c), std::nullopt);
  auto parsed = parse_config_text(config_template());
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  parsed->apply_defaults();
  EXPECT_EQ(first_refusal(parsed.value()), std::nullopt);
}

// The template holds every key not omitted, with its default or placeholder, and no other.
TEST(ConfigKeys, TemplateRendersEveryRow) {
  const std::string text = config_template();
  auto parsed = parse_config_text(text);
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  for (const ConfigKey& key : config_keys()) {
    SCOPED_TRACE(key.path());
    std::string line = "\"";
    line.append(key.name).append("\": ").append(template_value(key));
    std::visit(
        [&](const auto& access) {
          const auto* value = access.find(parsed.value());
          if (key.in_template == InTemplate::Omitted) {
            EXPECT_TRUE(value == nullptr || !value->has_value());
            return;
          }
          ASSERT_NE(value, nullptr);
          EXPECT_TRUE(value->has_value());
          EXPECT_NE(text.find(line), std::string::npos) << line;
        },
        key.access);
  }
  // Each written key's value reads back as the default, or as the placeholder for secrets.
  auto r = parsed->resolve();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->pinewren_secret, "pinewrenpass");
  EXPECT_EQ(placeholder_secrets(r.value()).size(), 3u);
}

// A value of each key, other than its default, reaches the resolved configuration.
TEST(ConfigKeys, EveryValueIsResolved) {
  for (const ConfigKey& key : config_keys()) {
    if (std::holds_alternative<std::monostate>(key.resolved)) continue;
    SCOPED_TRACE(key.path());
    const std::string value = other_value(key);
    auto parsed = parse_config_text(document_with(key, value));
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    auto r = parsed->resolve();
    ASSERT_TRUE(r.ok()) << r.error();
    std::visit(
        [&](auto member) {
          if constexpr (!std::is_same_v<decltype(member), std::monostate>) {
            const auto& got = r.value().*member;
            using Got = std::remove_cvref_t<decltype(got)>;
            if constexpr (std::is_same_v<Got, std::optional<std::string>>) {
              EXPECT_EQ(got, "/var/lib/x");
            } else if constexpr (std::is_same_v<Got, bool>) {
              EXPECT_EQ(got, value == "true");
            } else {
              EXPECT_EQ(std::to_string(got), value);
            }
          }
        },
        key.resolved);
  }
}

// Every key refuses a value of the wrong type, naming itself; one of each kind with its whole
// text.
TEST(ConfigKeys, WrongTypesAreRefused) {
  for (const ConfigKey& key : config_keys()) {
    SCOPED_TRACE(key.path());
    const std::string wrong = is_string(key) ? "[]" : "\"x\"";
    auto parsed = parse_config_text(document_with(key, wrong));
    ASSERT_FALSE(parsed.ok());
    const std::string prefix = "invalid value for '" + key.path() + "': expected ";
    EXPECT_TRUE(parsed.error().starts_with(prefix)) << parsed.error();
  }

  const struct {
    const char* name;
    const char* text;
    const char* error;
  } cases[] = {
      {"string", R"({"network": {"listen_address": 5}})",
       "invalid value for 'network.listen_address': expected a string, found integer 5"},
      {"boolean", R"({"mcp": {"enabled": "yes"}})",
       "invalid value for 'mcp.enabled': expected a boolean, found string \"yes\""},
      {"port", R"({"mcp": {"port": 65536}})",
       "invalid value for 'mcp.port': expected an integer from 0 to 65535, found integer 65536"},
      {"unsigned 64-bit integer", R"({"storage": {"server": {"idle_timeout": -1}}})",
       "invalid value for 'storage.server.idle_timeout': expected an unsigned 64-bit integer, "
       "found integer -1"},
      {"bounded integer", R"({"persistence": {"flush_interval_ms": 3600001}})",
       "invalid value for 'persistence.flush_interval_ms': expected an integer from 0 to "
       "3600000, found integer 3600001"},
      {"fraction", R"({"backpressure": {"retry_after_secs": 1.5}})",
       "invalid value for 'backpressure.retry_after_secs': expected an unsigned 64-bit integer, "
       "found floating-point number 1.5"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto parsed = parse_config_text(tc.text);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error(), tc.error);
  }
}

// Every checked key refuses the value its check rules out, with its own text, and accepts the
// next one.
TEST(ConfigKeys, ChecksRefuseWithTheirText) {
  int checked = 0;
  for (const ConfigKey& key : config_keys()) {
    if (key.check == KeyCheck::None) continue;
    SCOPED_TRACE(key.path());
    ++checked;
    const bool positive = key.check == KeyCheck::Positive;
    auto bad = parse_config_text(document_with(key, positive ? "0" : "\"\""));
    ASSERT_TRUE(bad.ok()) << bad.error();
    bad->apply_defaults();
    EXPECT_EQ(check_key(key, bad.value()),
              key.path() + (positive ? " must be greater than 0" : " must not be empty"));
    EXPECT_EQ(bad->resolve().error(), *check_key(key, bad.value()));

    auto good = parse_config_text(document_with(key, positive ? "1" : "\"d\""));
    ASSERT_TRUE(good.ok()) << good.error();
    good->apply_defaults();
    EXPECT_EQ(check_key(key, good.value()), std::nullopt);
  }
  EXPECT_EQ(checked, 9);
}

// Unknown keys are refused in every section, listing the section's members in table order.
TEST(ConfigKeys, UnknownKeysListTheSection) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"x": 1})",
       "unknown key 'x', expected one of 'network', 'auth', 'storage', 'mcp', 'backpressure', "
       "'persistence', 'limits'"},
      {R"({"storage": {"x": 1}})",
       "unknown key 'x' in 'storage', expected one of 'client', 'server'"},
      {R"({"storage": {"server": {"x": 1}}})",
       "unknown key 'x' in 'storage.server', expected one of 'count', 'buffer_length', "
       "'idle_timeout'"},
      {R"({"persistence": {"x": 1}})",
       "unknown key 'x' in 'persistence', expected one of 'dir', 'flush_interval_ms'"},
      {R"({"auth": {"x": 1}})",
       "unknown key 'x' in 'auth', expected one of 'pinewren_secret', 'mossgate_secret', "
       "'mcp_secret'"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    auto parsed = parse_config_text(tc.text);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error(), tc.error);
  }
}

// A section the file holds exists in the tree even when empty; apply_defaults() creates every
// section but the ones kept absent.
TEST(ConfigKeys, Sections) {
  Config c;
  c.apply_defaults();
  for (const ConfigSection& s : config_sections()) {
    SCOPED_TRACE(s.path);
    EXPECT_EQ(s.present(c), !s.kept_absent);
  }
  auto parsed = parse_config_text(R"({"persistence": {}, "storage": {}})");
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  EXPECT_TRUE(find_config_section("persistence")->present(parsed.value()));
  EXPECT_TRUE(find_config_section("storage")->present(parsed.value()));
  EXPECT_FALSE(find_config_section("storage.client")->present(parsed.value()));
  EXPECT_FALSE(find_config_section("network")->present(parsed.value()));
}

}  // namespace
}  // namespace larkspur::cli
