/*
 * Tests configuration handling end to end: reading the file, parsing JSON into a typed tree of
 * optional sections, filling in defaults, the ordered validation checks, and resolving into
 * ResolvedConfig with parsed listen addresses. The ConfigFiles fixture writes text into a
 * temporary directory and calls load_config on that path. A read failure is reported under a
 * "config file not found" prefix and a parse or type failure under "failed to parse config", both
 * naming the path; a failed validation check is returned as its bare message. resolve() runs the
 * same checks again on a tree built in code.
 */
#include "cli/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>

#include "support/temp_dir.hpp"
#include "util/json_text.hpp"

namespace larkspur::cli {
namespace {

// A scratch directory holding config files; removed with its contents.
class ConfigFiles : public ::testing::Test {
 protected:
  // Binary mode writes the bytes exactly as given, including the invalid UTF-8 used below; the
  // default name means repeated calls in one test overwrite the same file.
  std::string write(const std::string& contents, const std::string& name = "config.json") {
    std::string path = dir_ + "/" + name;
    std::ofstream f(path, std::ios::binary);
    f << contents;
    return path;
  }

  // load_config then resolve; the first error, or the resolved configuration.
  util::Result<ResolvedConfig> load_and_resolve(const std::string& contents) {
    // A load error is returned before resolve is tried, so only the first failure is reported.
    auto cfg = load_config(write(contents));
    if (!cfg) return util::Err{cfg.error()};
    return cfg->resolve();
  }

  // A configuration text load_config refuses: with `parse`, an error that starts "failed to parse
  // config '<path>': " and holds `message`; without, exactly `message`.
  struct Refused {
    const char* text;
    std::string message;
    // False for refusals that come from a validation check rather than from parsing, whose message
    // is compared whole.
    bool parse = true;
  };
  void expect_refused(const Refused& tc) {
    SCOPED_TRACE(tc.text);
    const std::string path = write(tc.text);
    auto cfg = load_config(path);
    ASSERT_FALSE(cfg.ok());
    if (tc.parse) {
      const std::string prefix = "failed to parse config '" + path + "': ";
      // Comparing a prefix-length substr also works when the error is shorter than the prefix.
      EXPECT_EQ(cfg.error().substr(0, prefix.size()), prefix) << cfg.error();
      EXPECT_NE(cfg.error().find(tc.message), std::string::npos) << cfg.error();
    } else {
      EXPECT_EQ(cfg.error(), tc.message);
    }
  }

  // tmp_ is declared before dir_, so it is constructed first and dir_ can read its path.
  test::TempDir tmp_{"larkspur-cli"};
  std::string dir_ = tmp_.path();
};

void expect_defaults(const ResolvedConfig& r) {
  EXPECT_EQ(r.http_addr.ip, "127.0.0.1");
  EXPECT_EQ(r.http_addr.port, 3000);
  EXPECT_EQ(r.http_addr_text(), "127.0.0.1:3000");
  EXPECT_EQ(r.request_timeout_secs, 10u);
  EXPECT_EQ(r.client_count, 25u);
  EXPECT_EQ(r.client_buffer_length, 691200u);
  EXPECT_EQ(r.client_idle_timeout, 86400u);
  EXPECT_EQ(r.server_count, 5u);
  EXPECT_EQ(r.server_buffer_length, 691200u);
  EXPECT_EQ(r.server_idle_timeout, 86400u);
  // MCP is off by default, so no MCP address is resolved.
  EXPECT_FALSE(r.mcp_enabled);
  EXPECT_FALSE(r.mcp_addr.has_value());
  EXPECT_FALSE(r.allow_collect);
  EXPECT_EQ(r.handler_channel_size, 8192u);
  EXPECT_EQ(r.actor_channel_size, 256u);
  EXPECT_EQ(r.retry_after_secs, 5u);
  // The limits section is absent from the template, yet both connection limits still default to
  // 20000.
  EXPECT_EQ(r.api_connections, 20000u);
  EXPECT_EQ(r.mcp_connections, 20000u);
}

void expect_no_secrets(const ResolvedConfig& r) {
  EXPECT_FALSE(r.pinewren_secret.has_value());
  EXPECT_FALSE(r.mossgate_secret.has_value());
  EXPECT_FALSE(r.mcp_secret.has_value());
}

// The exact expected template, trailing newline included; it contains placeholder secrets and
// leaves out the persistence and limits sections.
constexpr const char* kTemplate = R"({
  "network": {
    "listen_address": "127.0.0.1",
    "port": 3000,
    "request_timeout_secs": 10
  },
  "auth": {
    "pinewren_secret": "pinewrenpass",
    "mossgate_secret": "mossgatepw",
    "mcp_secret": "mcpwhorls"
  },
  "storage": {
    "client": {
      "count": 25,
      "buffer_length": 691200,
      "idle_timeout": 86400
    },
    "server": {
      "count": 5,
      "buffer_length": 691200,
      "idle_timeout": 86400
    }
  },
  "mcp": {
    "enabled": false,
    "listen_address": "127.0.0.1",
    "port": 3101,
    "allow_collect": false
  },
  "backpressure": {
    "handler_channel_size": 8192,
    "actor_channel_size": 256,
    "retry_after_secs": 5
  }
}
)";

TEST(ConfigTemplate, IsByteExact) { EXPECT_EQ(config_template(), kTemplate); }

// gtest's internal capture redirects the process stdout until GetCapturedStdout returns the
// captured text.
TEST(ConfigTemplate, PrintWritesTemplateToStdout) {
  ::testing::internal::CaptureStdout();
  print_config_template();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), kTemplate);
}

// The template's placeholder secrets load as ordinary secret values.
TEST_F(ConfigFiles, TemplateLoadsAsDefaultsWithPlaceholderSecrets) {
  auto r = load_and_resolve(config_template());
  ASSERT_TRUE(r.ok()) << r.error();
  expect_defaults(r.value());
  EXPECT_EQ(r->pinewren_secret, "pinewrenpass");
  EXPECT_EQ(r->mossgate_secret, "mossgatepw");
  EXPECT_EQ(r->mcp_secret, "mcpwhorls");
}

// A tree with defaults applied and no file behind it resolves without any secrets.
TEST(Config, NoSectionsResolvesToDefaults) {
  Config c;
  c.apply_defaults();
  auto r = c.resolve();
  ASSERT_TRUE(r.ok()) << r.error();
  expect_defaults(r.value());
  expect_no_secrets(r.value());
}

TEST_F(ConfigFiles, EmptyAndNullSectionsGiveDefaults) {
  // An empty object, null sections, null keys and empty sections all mean absent, so each row
  // resolves to the defaults.
  const char* cases[] = {
      "{}",
      R"({"network": null, "auth": null, "storage": null, "mcp": null, "backpressure": null})",
      R"({"network": {"listen_address": null, "port": null, "request_timeout_secs": null},
          "auth": {"pinewren_secret": null, "mossgate_secret": null, "mcp_secret": null},
          "storage": {"client": null, "server": {"count": null}},
          "mcp": {"enabled": null, "listen_address": null, "port": null, "allow_collect": null},
          "backpressure": {"handler_channel_size": null}})",
      R"({"network": {}, "auth": {}, "storage": {}, "mcp": {}, "backpressure": {}})",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    auto r = load_and_resolve(text);
    ASSERT_TRUE(r.ok()) << r.error();
    expect_defaults(r.value());
    expect_no_secrets(r.value());
  }
}

TEST_F(ConfigFiles, PartialSectionsKeepOtherDefaults) {
  auto r = load_and_resolve(R"({"storage": {"client": {"count": 3}}})");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->client_count, 3u);
  EXPECT_EQ(r->client_buffer_length, 691200u);
  EXPECT_EQ(r->client_idle_timeout, 86400u);
  EXPECT_EQ(r->server_count, 5u);
  EXPECT_EQ(r->server_buffer_length, 691200u);
  EXPECT_EQ(r->server_idle_timeout, 86400u);
  EXPECT_EQ(r->http_addr_text(), "127.0.0.1:3000");

  // The loaded tree already has defaults filled in (mcp.port is 3101 though the file has no mcp
  // section), but unset secrets stay empty optionals.
  auto cfg = load_config(write(R"({"network": {"port": 8080}, "auth": {"mcp_secret": ""}})"));
  ASSERT_TRUE(cfg.ok()) << cfg.error();
  EXPECT_EQ(cfg->network->listen_address, "127.0.0.1");
  EXPECT_EQ(cfg->network->port, 8080);
  EXPECT_EQ(cfg->network->request_timeout_secs, 10u);
  EXPECT_EQ(cfg->mcp->port, 3101);
  ASSERT_TRUE(cfg->auth.has_value());
  EXPECT_FALSE(cfg->auth->pinewren_secret.has_value());
  // A present secret counts even when empty.
  EXPECT_EQ(cfg->auth->mcp_secret, "");
}

TEST_F(ConfigFiles, AllValuesAreCopied) {
  // Zero is accepted for the port, request timeout, idle timeout and retry delay, since these keys
  // have no greater-than-zero check.
  auto r = load_and_resolve(R"({
    "network": {"listen_address": "0.0.0.0", "port": 0, "request_timeout_secs": 0},
    "auth": {"pinewren_secret": "p", "mossgate_secret": "m", "mcp_secret": "x"},
    "storage": {"client": {"count": 1, "buffer_length": 2, "idle_timeout": 0},
                "server": {"count": 4, "buffer_length": 5, "idle_timeout": 6}},
    "mcp": {"enabled": true, "listen_address": "10.0.0.1", "port": 65535, "allow_collect": true},
    "backpressure": {"handler_channel_size": 7, "actor_channel_size": 8,
                     "retry_after_secs": 0}})");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->http_addr_text(), "0.0.0.0:0");
  EXPECT_EQ(r->request_timeout_secs, 0u);
  EXPECT_EQ(r->pinewren_secret, "p");
  EXPECT_EQ(r->mossgate_secret, "m");
  EXPECT_EQ(r->mcp_secret, "x");
  EXPECT_EQ(r->client_count, 1u);
  EXPECT_EQ(r->client_buffer_length, 2u);
  EXPECT_EQ(r->client_idle_timeout, 0u);
  EXPECT_EQ(r->server_count, 4u);
  EXPECT_EQ(r->server_buffer_length, 5u);
  EXPECT_EQ(r->server_idle_timeout, 6u);
  EXPECT_TRUE(r->mcp_enabled);
  ASSERT_TRUE(r->mcp_addr.has_value());
  // to_string joins the address and port, giving the same text as http_addr_text.
  EXPECT_EQ(r->mcp_addr->to_string(), "10.0.0.1:65535");
  EXPECT_TRUE(r->allow_collect);
  EXPECT_EQ(r->handler_channel_size, 7u);
  EXPECT_EQ(r->actor_channel_size, 8u);
  EXPECT_EQ(r->retry_after_secs, 0u);
}

// Validation runs in load_config, in a fixed order, first failure only.
TEST_F(ConfigFiles, ZeroLimitsAreRejectedInOrder) {
  struct Case {
    const char* name;
    const char* text;
    const char* message;
  };
  // Together the rows fix the check order as client count, server count, client buffer, server
  // buffer, handler channel, actor channel; each two-zero row reports only the earlier one.
  const Case cases[] = {
      {"client count", R"({"storage": {"client": {"count": 0}}})",
       "storage.client.count must be greater than 0"},
      {"both counts", R"({"storage": {"client": {"count": 0}, "server": {"count": 0}}})",
       "storage.client.count must be greater than 0"},
      {"server count before buffers",
       R"({"storage": {"server": {"count": 0}, "client": {"buffer_length": 0}}})",
       "storage.server.count must be greater than 0"},
      {"client buffer", R"({"storage": {"client": {"buffer_length": 0}}})",
       "storage.client.buffer_length must be greater than 0"},
      {"server buffer before channels",
       R"({"storage": {"server": {"buffer_length": 0}},
           "backpressure": {"handler_channel_size": 0}})",
       "storage.server.buffer_length must be greater than 0"},
      {"handler channel before actor channel",
       R"({"backpressure": {"handler_channel_size": 0, "actor_channel_size": 0}})",
       "backpressure.handler_channel_size must be greater than 0"},
      {"actor channel", R"({"backpressure": {"actor_channel_size": 0}})",
       "backpressure.actor_channel_size must be greater than 0"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto cfg = load_config(write(tc.text));
    ASSERT_FALSE(cfg.ok());
    EXPECT_EQ(cfg.error(), tc.message);
  }
}

// Both fields are zero, but the server count comes before the actor channel in check order, so
// only its message is returned.
TEST(Config, ResolveRepeatsValidation) {
  Config c;
  c.apply_defaults();
  c.storage->server->count = 0;
  c.backpressure->actor_channel_size = 0;
  auto r = c.resolve();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "storage.server.count must be greater than 0");
}

TEST_F(ConfigFiles, UnreadableFiles) {
  const std::string missing = dir_ + "/missing.json";
  const std::string bad_utf8 = write("{\"auth\": {\"mcp_secret\": \"\xff\xfe\"}}", "bad.json");
  struct Case {
    const char* name;
    std::string path;
    const char* detail;
  };
  // A directory and invalid UTF-8 are read failures too, so they get the "not found" prefix
  // followed by the system's or the decoder's detail.
  const Case cases[] = {
      {"missing", missing, "No such file or directory"},
      {"directory", dir_, "Is a directory"},
      {"invalid utf-8", bad_utf8, "UTF-8"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto cfg = load_config(tc.path);
    ASSERT_FALSE(cfg.ok());
    const std::string prefix = "config file not found '" + tc.path + "': ";
    EXPECT_EQ(cfg.error().substr(0, prefix.size()), prefix) << cfg.error();
    EXPECT_NE(cfg.error().find(tc.detail), std::string::npos) << cfg.error();
  }

  // Root can read a file whatever its mode bits are, so the permission case can only run as
  // another user.
  if (::geteuid() != 0) {  // root reads regardless of mode bits
    const std::string locked = write("{}", "locked.json");
    ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
    auto cfg = load_config(locked);
    ASSERT_FALSE(cfg.ok());
    EXPECT_EQ(cfg.error(), "config file not found '" + locked + "': Permission denied");
  }
}

// Parse failures: the message is "failed to parse config '{path}': " + a description that
// contains every listed fragment.
TEST_F(ConfigFiles, ParseFailures) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> fragments;
  };
  // In the depth row, `{"network": ` is 12 characters and the top object is level 1, so the 128th
  // bracket opens level 129 at column 12 + 128 = 140.
  const Case cases[] = {
      {"syntax error", "{\n  \"network\": {\n    \"port\": ,\n  }\n}", {"line 3, column"}},
      {"trailing comma", R"({"network": {"port": 1,}})", {"line 1, column"}},
      {"empty file", "", {"line 1, column"}},
      {"trailing garbage", "{} x", {"line 1, column"}},
      {"top level array", "[]", {"object"}},
      {"top level string", R"("x")", {"object"}},
      {"section not an object", R"({"network": 5})", {"network", "object"}},
      {"storage subsection not an object",
       R"({"storage": {"client": []}})",
       {"storage.client", "object"}},
      {"port as string", R"({"network": {"port": "3000"}})", {"network.port"}},
      {"address as number", R"({"network": {"listen_address": 127}})", {"network.listen_address"}},
      {"secret as number", R"({"auth": {"mcp_secret": 5}})", {"auth.mcp_secret"}},
      {"flag as string", R"({"mcp": {"enabled": "yes"}})", {"mcp.enabled"}},
      {"flag as number", R"({"mcp": {"allow_collect": 1}})", {"mcp.allow_collect"}},
      {"count as boolean", R"({"storage": {"server": {"count": true}}})", {"storage.server.count"}},
      {"unknown top-level key",
       R"({"netwrk": {}})",
       {"'netwrk'", "'network'", "'auth'", "'storage'", "'mcp'", "'backpressure'"}},
      {"misspelt network key",
       R"({"network": {"prot": 3000}})",
       {"'prot'", "'listen_address'", "'port'", "'request_timeout_secs'"}},
      {"unknown storage key", R"({"storage": {"clients": {}}})", {"'clients'", "'client'"}},
      {"unknown storage.client key",
       R"({"storage": {"client": {"cnt": 1}}})",
       {"'cnt'", "'count'", "'buffer_length'", "'idle_timeout'"}},
      {"unknown auth key", R"({"auth": {"admin_secret": "x"}})", {"'admin_secret'"}},
      {"unknown mcp key", R"({"mcp": {"enable": true}})", {"'enable'", "'enabled'"}},
      {"unknown backpressure key",
       R"({"backpressure": {"retry": 1}})",
       {"'retry'", "'retry_after_secs'"}},
      {"unknown key with null value", R"({"network": {"host": null}})", {"'host'"}},
      {"duplicate top-level key", R"({"network": {}, "network": {}})", {"duplicate", "'network'"}},
      {"duplicate network key", R"({"network": {"port": 1, "port": 2}})", {"duplicate", "'port'"}},
      {"duplicate nested key",
       R"({"storage": {"client": {"count": 1, "count": 1}}})",
       {"duplicate", "'count'"}},
      {"duplicate with null",
       R"({"mcp": {"enabled": null, "enabled": true}})",
       {"duplicate", "'enabled'"}},
      {"nesting too deep",
       R"({"network": )" + std::string(200, '[') + std::string(200, ']') + "}",
       {"line 1, column 140", "nesting deeper than 128 levels"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string path = write(tc.text);
    auto cfg = load_config(path);
    ASSERT_FALSE(cfg.ok());
    const std::string prefix = "failed to parse config '" + path + "': ";
    EXPECT_EQ(cfg.error().substr(0, prefix.size()), prefix) << cfg.error();
    // The rows list fragments rather than whole messages, so only these words are fixed.
    for (const auto& f : tc.fragments) {
      EXPECT_NE(cfg.error().find(f), std::string::npos) << f << " in: " << cfg.error();
    }
  }
}

// The optional persistence section: absent or a null dir leaves persistence off; the interval
// defaults to 1000 ms; types, ranges, keys and an empty dir are refused like everything else.
TEST_F(ConfigFiles, PersistenceSection) {
  struct Accepted {
    const char* text;
    std::optional<std::string> dir;
    std::uint64_t flush_interval_ms;
  };
  // A null dir leaves persistence off even with an interval given, and both interval bounds, 0 and
  // 3600000, are accepted.
  const Accepted accepted[] = {
      {"{}", std::nullopt, 1000},
      {R"({"persistence": null})", std::nullopt, 1000},
      {R"({"persistence": {}})", std::nullopt, 1000},
      {R"({"persistence": {"dir": null, "flush_interval_ms": 5}})", std::nullopt, 5},
      {R"({"persistence": {"dir": "/var/lib/larkspur"}})", "/var/lib/larkspur", 1000},
      {R"({"persistence": {"dir": "d", "flush_interval_ms": 0}})", "d", 0},
      {R"({"persistence": {"dir": "d", "flush_interval_ms": 3600000}})", "d", 3600000},
      {R"({"persistence": {"dir": "d", "flush_interval_ms": null}})", "d", 1000},
  };
  for (const auto& tc : accepted) {
    SCOPED_TRACE(tc.text);
    auto r = load_and_resolve(tc.text);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->persistence_dir, tc.dir);
    EXPECT_EQ(r->persistence_flush_interval_ms, tc.flush_interval_ms);
  }

  // An empty dir parses fine and fails a later validation check, so that row compares the bare
  // message.
  const Refused refused[] = {
      {R"({"persistence": 5})",
       "invalid type for 'persistence': expected an object, found integer 5"},
      {R"({"persistence": {"path": "d"}})",
       "unknown key 'path' in 'persistence', expected one of 'dir', 'flush_interval_ms'"},
      {R"({"persistence": {"dir": 7}})",
       "invalid value for 'persistence.dir': expected a string, found integer 7"},
      {R"({"persistence": {"dir": "d", "flush_interval_ms": -1}})",
       "invalid value for 'persistence.flush_interval_ms': expected an integer from 0 to 3600000, "
       "found integer -1"},
      {R"({"persistence": {"dir": "d", "flush_interval_ms": 3600001}})",
       "invalid value for 'persistence.flush_interval_ms': expected an integer from 0 to 3600000, "
       "found integer 3600001"},
      {R"({"persistence": {"dir": "d", "flush_interval_ms": "1000"}})",
       "invalid value for 'persistence.flush_interval_ms': expected an integer from 0 to 3600000, "
       "found string \"1000\""},
      {R"({"persistence": {"dir": "a", "dir": "b"}})", "duplicate"},
      {R"({"persistence": {"dir": ""}})", "persistence.dir must not be empty", false},
  };
  for (const auto& tc : refused) expect_refused(tc);
}

// The limits section (connections open at once per listener), which the template leaves out:
// 20000 each by default, any value above 0, refused like the other sections otherwise.
TEST_F(ConfigFiles, LimitsSection) {
  // Neither the section name nor its keys appear anywhere in the template text.
  EXPECT_EQ(config_template().find("limits"), std::string::npos);
  EXPECT_EQ(config_template().find("connections"), std::string::npos);

  struct Accepted {
    const char* text;
    std::uint64_t api, mcp;
  };
  const Accepted accepted[] = {
      {"{}", 20000, 20000},
      {R"({"limits": null})", 20000, 20000},
      {R"({"limits": {}})", 20000, 20000},
      {R"({"limits": {"api_connections": 2}})", 2, 20000},
      {R"({"limits": {"mcp_connections": 1, "api_connections": null}})", 20000, 1},
      {R"({"limits": {"api_connections": 60000, "mcp_connections": 300}})", 60000, 300},
  };
  for (const auto& tc : accepted) {
    SCOPED_TRACE(tc.text);
    auto r = load_and_resolve(tc.text);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->api_connections, tc.api);
    EXPECT_EQ(r->mcp_connections, tc.mcp);
  }

  // A zero limit loses to the earlier storage check, and api_connections is checked before
  // mcp_connections.
  const Refused refused[] = {
      {R"({"limits": []})", "invalid type for 'limits': expected an object, found array"},
      {R"({"limits": {"connections": 5}})",
       "unknown key 'connections' in 'limits', expected one of 'api_connections', "
       "'mcp_connections'"},
      {R"({"limits": {"api_connections": -1}})",
       "invalid value for 'limits.api_connections': expected an unsigned 64-bit integer, found "
       "integer -1"},
      {R"({"limits": {"mcp_connections": "10"}})",
       "invalid value for 'limits.mcp_connections': expected an unsigned 64-bit integer, found "
       "string \"10\""},
      {R"({"limits": {"api_connections": 0}})", "limits.api_connections must be greater than 0",
       false},
      {R"({"limits": {"mcp_connections": 0}})", "limits.mcp_connections must be greater than 0",
       false},
      // The fixed checks come first.
      {R"({"limits": {"api_connections": 0}, "storage": {"client": {"count": 0}}})",
       "storage.client.count must be greater than 0", false},
      {R"({"limits": {"api_connections": 0, "mcp_connections": 0}})",
       "limits.api_connections must be greater than 0", false},
  };
  for (const auto& tc : refused) expect_refused(tc);

  // resolve() repeats the check on a tree it was handed directly.
  Config c;
  // emplace() creates the section with no values set, so only mcp_connections is zero and resolve
  // reports that key.
  c.limits.emplace().mcp_connections = 0;
  auto r = c.resolve();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "limits.mcp_connections must be greater than 0");
}

// Nesting beyond util::kMaxJsonDepth levels (the top-level value being the first) is refused
// while parsing, at the bracket that opens one level too many; up to the limit the text parses
// and the typed reading answers.
TEST(ParseConfigText, NestingLimit) {
  constexpr int kMax = util::kMaxJsonDepth;
  // For arrays(n), the outermost bracket is level 1, so the nth '[' sits at column n; at n = kMax
  // + 1 the refusal lands at column kMax + 1.
  auto arrays = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  // `levels` objects, each holding the next under key "a".
  auto objects = [](int levels) {
    std::string open, close;
    for (int i = 1; i < levels; ++i) {
      open += R"({"a":)";
      close += '}';
    }
    return open + "{}" + close;
  };
  // Builds the exact message for a refusal at the given line and column.
  auto too_deep = [](int line, int column) {
    return "parse error at line " + std::to_string(line) + ", column " + std::to_string(column) +
           ": syntax error while parsing value - nesting deeper than 128 levels";
  };
  // Brackets, quotes and backslashes inside strings do not count.
  const std::string tricky_secret = R"({"auth": {"mcp_secret": "[{\"[{\\"}, "x": )";
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  // The section row is at column 21 + kMax - 1 because its prefix is 21 characters and holds two
  // object levels; the million-level rows are refused at the same column as kMax + 1, so the rest
  // of the input is never read.
  const Case cases[] = {
      {"arrays up to the limit", arrays(kMax), "expected a JSON object, found array"},
      {"objects up to the limit", objects(kMax),
       "unknown key 'a', expected one of 'network', 'auth', 'storage', 'mcp', 'backpressure', "
       "'persistence', 'limits'"},
      {"arrays one level too deep", arrays(kMax + 1), too_deep(1, kMax + 1)},
      {"objects one level too deep", objects(kMax + 1), too_deep(1, 5 * kMax + 1)},
      {"an empty object one level too deep", std::string(kMax, '[') + "{}" + std::string(kMax, ']'),
       too_deep(1, kMax + 1)},
      {"inside a section", R"({"network": {"port": )" + arrays(kMax - 1) + "}}",
       too_deep(1, 21 + kMax - 1)},
      {"on a later line", "{\n  \"network\":\n   " + arrays(kMax) + "}", too_deep(3, 3 + kMax)},
      {"after strings holding brackets", tricky_secret + arrays(kMax) + "}",
       too_deep(1, static_cast<int>(tricky_secret.size()) + kMax)},
      {"a million levels, unterminated", std::string(1'000'000, '['), too_deep(1, kMax + 1)},
      {"a million levels, closed", arrays(1'000'000), too_deep(1, kMax + 1)},
      {"a syntax error before the limit wins", "[[tru" + arrays(kMax),
       "parse error at line 1, column 6: syntax error while parsing value - invalid literal; "
       "last read: '[[tru['"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = parse_config_text(tc.text);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error(), tc.message);
  }
}

// Duplicates are checked within one object only, so "port" and "count" can each appear in two
// different sections.
TEST(ParseConfigText, SameKeyInDifferentObjectsIsAccepted) {
  auto c = parse_config_text(R"({"network": {"port": 1}, "mcp": {"port": 2},
      "storage": {"client": {"count": 3}, "server": {"count": 4}}})");
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c->network->port, 1);
  EXPECT_EQ(c->mcp->port, 2);
  EXPECT_EQ(c->storage->client->count, 3u);
  EXPECT_EQ(c->storage->server->count, 4u);
}

TEST(ParseConfigText, Numbers) {
  struct Case {
    const char* name;
    const char* text;
    bool ok;
  };
  // Only plain integers are accepted, so 5.0 and exponent forms are refused even when whole; the
  // u64 maximum parses and one more does not.
  const Case cases[] = {
      {"port max", R"({"network": {"port": 65535}})", true},
      {"port zero", R"({"mcp": {"port": 0}})", true},
      {"port too large", R"({"network": {"port": 65536}})", false},
      {"mcp port too large", R"({"mcp": {"port": 70000}})", false},
      {"negative port", R"({"network": {"port": -1}})", false},
      {"negative count", R"({"storage": {"client": {"count": -5}}})", false},
      {"fraction", R"({"storage": {"client": {"count": 5.5}}})", false},
      {"whole fraction", R"({"storage": {"client": {"count": 5.0}}})", false},
      {"exponent", R"({"backpressure": {"retry_after_secs": 1e3}})", false},
      {"port exponent", R"({"network": {"port": 3E3}})", false},
      {"u64 max", R"({"network": {"request_timeout_secs": 18446744073709551615}})", true},
      {"2^64", R"({"network": {"request_timeout_secs": 18446744073709551616}})", false},
      {"huge", R"({"storage": {"server": {"idle_timeout": 1000000000000000000000000}}})", false},
      {"number as string", R"({"backpressure": {"actor_channel_size": "8"}})", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = parse_config_text(tc.text);
    EXPECT_EQ(c.ok(), tc.ok) << (c.ok() ? "" : c.error());
  }
  auto c = parse_config_text(R"({"network": {"request_timeout_secs": 18446744073709551615}})");
  ASSERT_TRUE(c.ok());
  // The maximum value is kept exactly, with no rounding through floating point.
  EXPECT_EQ(c->network->request_timeout_secs, 18446744073709551615u);
}

TEST_F(ConfigFiles, ListenAddresses) {
  struct Case {
    const char* name;
    const char* text;
    const char* http;   // expected http_addr_text(), or nullptr on failure
    const char* mcp;    // expected MCP address text, or nullptr when absent
    const char* error;  // expected message on failure
  };
  // Only IP literals are accepted, IPv6 must be bracketed, and addresses are normalised when
  // printed; errors quote the joined "address:port" text, and the MCP address is checked only when
  // MCP is enabled, after the HTTP address.
  const Case cases[] = {
      {"ipv4", R"({"network": {"listen_address": "10.1.2.3", "port": 80}})", "10.1.2.3:80", nullptr,
       nullptr},
      {"bracketed ipv6", R"({"network": {"listen_address": "[::1]"}})", "[::1]:3000", nullptr,
       nullptr},
      {"bracketed full ipv6", R"({"network": {"listen_address": "[2001:db8:0:0:0:0:0:1]"}})",
       "[2001:db8::1]:3000", nullptr, nullptr},
      {"host name", R"({"network": {"listen_address": "localhost"}})", nullptr, nullptr,
       "invalid listen address 'localhost:3000': invalid socket address syntax"},
      {"unbracketed ipv6", R"({"network": {"listen_address": "::1", "port": 8080}})", nullptr,
       nullptr, "invalid listen address '::1:8080': invalid socket address syntax"},
      {"address with port", R"({"network": {"listen_address": "127.0.0.1:80"}})", nullptr, nullptr,
       "invalid listen address '127.0.0.1:80:3000': invalid socket address syntax"},
      {"short ipv4", R"({"network": {"listen_address": "127.1"}})", nullptr, nullptr,
       "invalid listen address '127.1:3000': invalid socket address syntax"},
      {"empty address", R"({"network": {"listen_address": ""}})", nullptr, nullptr,
       "invalid listen address ':3000': invalid socket address syntax"},
      {"bracketed ipv4", R"({"network": {"listen_address": "[127.0.0.1]"}})", nullptr, nullptr,
       "invalid listen address '[127.0.0.1]:3000': invalid socket address syntax"},
      {"bad mcp address while disabled", R"({"mcp": {"listen_address": "mcp.example"}})",
       "127.0.0.1:3000", nullptr, nullptr},
      {"bad mcp address when enabled",
       R"({"mcp": {"enabled": true, "listen_address": "mcp.example"}})", nullptr, nullptr,
       "invalid MCP listen address 'mcp.example:3101': invalid socket address syntax"},
      {"http address checked before mcp",
       R"({"network": {"listen_address": "a"}, "mcp": {"enabled": true, "listen_address": "b"}})",
       nullptr, nullptr, "invalid listen address 'a:3000': invalid socket address syntax"},
      {"mcp enabled on defaults", R"({"mcp": {"enabled": true}})", "127.0.0.1:3000",
       "127.0.0.1:3101", nullptr},
      {"mcp on ipv6", R"({"mcp": {"enabled": true, "listen_address": "[::]", "port": 4000}})",
       "127.0.0.1:3000", "[::]:4000", nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = load_and_resolve(tc.text);
    if (tc.http == nullptr) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), tc.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->http_addr_text(), tc.http);
    EXPECT_EQ(r->mcp_enabled, tc.mcp != nullptr);
    ASSERT_EQ(r->mcp_addr.has_value(), tc.mcp != nullptr);
    if (tc.mcp != nullptr) {
      EXPECT_EQ(r->mcp_addr->to_string(), tc.mcp);
    }
  }
}

TEST(ParseSocketAddress, SplitsAddressAndPort) {
  auto v4 = parse_socket_address("192.168.0.1:65535");
  ASSERT_TRUE(v4.ok());
  EXPECT_EQ(v4->ip, "192.168.0.1");
  EXPECT_EQ(v4->port, 65535);
  EXPECT_FALSE(v4->is_v6);

  // The brackets are removed from the stored ip, and is_v6 records which form was used.
  auto v6 = parse_socket_address("[::ffff:10.0.0.1]:1");
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ(v6->ip, "::ffff:10.0.0.1");
  EXPECT_EQ(v6->port, 1);
  EXPECT_TRUE(v6->is_v6);

  // A port is required, must fit in 16 bits and must follow the colon directly, IPv6 needs
  // brackets with the colon right after them, and an IPv4 octet with a leading zero is refused.
  for (const char* bad : {"1.2.3.4", "1.2.3.4:", "1.2.3.4:65536", "1.2.3.4:x", "[::1]", "[::1]3000",
                          "::1", "1.2.3.4: 80", "01.2.3.4:80"}) {
    SCOPED_TRACE(bad);
    auto r = parse_socket_address(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "invalid socket address syntax");
  }
}

}  // namespace
}  // namespace larkspur::cli
