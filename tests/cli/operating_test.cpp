// The worker-thread count settled between --worker-threads and LARKSPUR_WORKER_THREADS, and the
// start-up checks of a configuration: API open to the network, template secrets.
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cli/args.hpp"
#include "cli/config.hpp"

namespace larkspur::cli {
namespace {

// Prepends the program name so the words become argv[1..]; a usage error is written to err, which
// is copied out only when err_text is given. The result is either the parsed Args or an exit code.
std::variant<Args, int> parse(std::vector<const char*> words, std::string* err_text = nullptr) {
  words.insert(words.begin(), "larkspur");
  std::ostringstream out, err;
  auto r = parse_args(static_cast<int>(words.size()), words.data(), out, err);
  if (err_text) *err_text = err.str();
  return r;
}

TEST(WorkerThreads, CommandLineWinsOverEnvironment) {
  struct Case {
    const char* name;
    std::vector<const char*> words;
    const char* env;
    std::optional<int> threads;  // nullopt: the environment value is refused
  };
  // The flag wins even over an invalid environment value ("0"). An empty environment string falls
  // back to 1, as an unset one does. Accepted values run from 1 to 64, so "65" and "2x" are
  // refused only when no flag is given.
  const Case cases[] = {
      {"neither", {}, nullptr, 1},
      {"empty environment", {}, "", 1},
      {"environment only", {}, "4", 4},
      {"environment at the top", {}, "64", 64},
      {"flag only", {"--worker-threads", "3"}, nullptr, 3},
      {"flag with equals", {"--worker-threads=64"}, nullptr, 64},
      {"flag over environment", {"--worker-threads", "2"}, "8", 2},
      {"flag over a bad environment value", {"--worker-threads", "1"}, "0", 1},
      {"bad environment value, no flag", {}, "0", std::nullopt},
      {"environment over the top", {}, "65", std::nullopt},
      {"environment not a number", {}, "2x", std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // The command line itself always parses here; the environment is judged later, so a bad
    // environment value never makes parse_args fail.
    auto parsed = parse(tc.words);
    ASSERT_TRUE(std::holds_alternative<Args>(parsed));
    // The environment text is passed in directly, with nullptr meaning unset, so no real
    // environment variable is read or changed by these cases.
    auto threads = worker_threads(std::get<Args>(parsed), tc.env);
    if (tc.threads) {
      // gtest evaluates the streamed threads.error() only when the assertion fails.
      ASSERT_TRUE(threads) << threads.error();
      EXPECT_EQ(threads.value(), *tc.threads);
    } else {
      ASSERT_FALSE(threads);
      EXPECT_EQ(threads.error(), "LARKSPUR_WORKER_THREADS must be a number from 1 to 64");
    }
  }
}

TEST(WorkerThreads, FlagOutOfRangeIsAUsageError) {
  // Each value is refused by parse_args itself, with exit code 2 and the usage text on err. This
  // includes the empty string, a leading space and a decimal, so the parser accepts only a bare
  // integer in range.
  for (const char* value : {"0", "65", "-1", "2x", "", " 2", "1.5"}) {
    SCOPED_TRACE(value);
    std::string err;
    auto parsed = parse({"--worker-threads", value}, &err);
    ASSERT_TRUE(std::holds_alternative<int>(parsed));
    EXPECT_EQ(std::get<int>(parsed), 2);
    EXPECT_EQ(err,
              "error: --worker-threads must be a number from 1 to 64\n\n"
              "Usage: larkspur [OPTIONS]\n\nFor more information, try '--help'.\n");
  }
  std::string err;
  // A flag with no value after it also ends with exit code 2; its error text is not checked here.
  auto missing = parse({"--worker-threads"}, &err);
  ASSERT_TRUE(std::holds_alternative<int>(missing));
  EXPECT_EQ(std::get<int>(missing), 2);
}

TEST(WorkerThreads, HelpNamesFlagAndEnvironment) {
  std::ostringstream out, err;
  const char* argv[] = {"larkspur", "--help"};
  // --help is answered with exit code 0, and the help text goes to out rather than err.
  ASSERT_EQ(std::get<int>(parse_args(2, argv, out, err)), 0);
  EXPECT_NE(out.str().find("--worker-threads <N>"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("LARKSPUR_WORKER_THREADS"), std::string::npos) << out.str();
}

// Both the parse and the resolve report failure through EXPECT_TRUE, so the caller's SCOPED_TRACE
// names the case whose JSON failed.
ResolvedConfig resolved(const std::string& json) {
  auto parsed = parse_config_text(json);
  EXPECT_TRUE(parsed) << parsed.error();
  auto r = parsed.value().resolve();
  EXPECT_TRUE(r) << r.error();
  return r.value();
}

TEST(Exposure, OpenApiOnlyWithoutSecretsAwayFromLoopback) {
  struct Case {
    const char* name;
    const char* json;
    bool http_exposed;
    bool mcp_exposed;
  };
  // A listener counts as exposed only away from loopback and with no secret set. Loopback covers
  // all of 127/8, [::1] and the v4-mapped loopback address. Either the reader or the writer secret
  // is enough to clear the HTTP API. MCP is judged separately: it must be enabled, off loopback
  // and without mcp_secret.
  const Case cases[] = {
      {"defaults", "{}", false, false},
      {"loopback range", R"({"network":{"listen_address":"127.1.2.3"}})", false, false},
      {"v6 loopback", R"({"network":{"listen_address":"[::1]"}})", false, false},
      {"mapped loopback", R"({"network":{"listen_address":"[::ffff:127.0.0.1]"}})", false, false},
      {"any address", R"({"network":{"listen_address":"0.0.0.0"}})", true, false},
      {"v6 any address", R"({"network":{"listen_address":"[::]"}})", true, false},
      {"public address", R"({"network":{"listen_address":"192.0.2.7"}})", true, false},
      {"reader secret only",
       R"({"network":{"listen_address":"0.0.0.0"},"auth":{"mossgate_secret":"s3"}})", false, false},
      {"writer secret only",
       R"({"network":{"listen_address":"0.0.0.0"},"auth":{"pinewren_secret":"s3"}})", false, false},
      {"mcp on any address", R"({"mcp":{"enabled":true,"listen_address":"0.0.0.0"}})", false, true},
      {"mcp with its secret",
       R"({"mcp":{"enabled":true,"listen_address":"0.0.0.0"},"auth":{"mcp_secret":"s3"}})", false,
       false},
      {"mcp disabled on any address", R"({"mcp":{"enabled":false,"listen_address":"0.0.0.0"}})",
       false, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const ResolvedConfig c = resolved(tc.json);
    EXPECT_EQ(http_api_exposed(c), tc.http_exposed);
    EXPECT_EQ(mcp_exposed(c), tc.mcp_exposed);
  }
}

TEST(Exposure, TemplateSecretsAreFoundUnderAnyKey) {
  // The template itself: every secret is a placeholder.
  auto from_template = parse_config_text(config_template());
  ASSERT_TRUE(from_template);
  // The placeholders come back as dotted key paths, in the order pinewren, mossgate, mcp.
  const auto all = placeholder_secrets(from_template.value().resolve().value());
  EXPECT_EQ(all, (std::vector<std::string_view>{"auth.pinewren_secret", "auth.mossgate_secret",
                                                "auth.mcp_secret"}));

  // A placeholder copied to another key counts; own secrets, prefixes and empty ones do not.
  const auto mixed = placeholder_secrets(resolved(
      R"({"auth":{"pinewren_secret":"mcpwhorls","mossgate_secret":"mossgatepw2","mcp_secret":""}})"));
  // Only the pinewren entry is reported; the empty mcp_secret is never treated as a placeholder.
  EXPECT_EQ(mixed, (std::vector<std::string_view>{"auth.pinewren_secret"}));
  // The defaults set no secrets, so nothing is reported.
  EXPECT_TRUE(placeholder_secrets(resolved("{}")).empty());
}

}  // namespace
}  // namespace larkspur::cli
