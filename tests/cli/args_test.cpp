/*
 * Tests the command-line parser by passing it argv arrays built from word lists, with string
 * streams standing in for stdout and stderr. parse_args returns either the parsed Args or an exit
 * code. Accepted lines write nothing, usage errors exit 2 and print usage to stderr, and --version
 * and --help exit 0 after writing to stdout.
 */
#include "cli/args.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace larkspur::cli {
namespace {

// Holds either the parsed Args or the exit code, plus everything written to each stream.
struct Parsed {
  std::variant<Args, int> result;
  std::string out;
  std::string err;
};

// argv holds pointers into `words`, which stays alive until the function returns, so the pointers
// are valid during the call.
Parsed run(std::vector<std::string> words) {
  // argv[0] is the program name, so the words begin at argv[1].
  std::vector<const char*> argv{"larkspur"};
  for (const auto& w : words) argv.push_back(w.c_str());
  std::ostringstream out, err;
  auto r = parse_args(static_cast<int>(argv.size()), argv.data(), out, err);
  return {std::move(r), out.str(), err.str()};
}

// --config without a value, or followed by an option, gives an empty path, which is distinct from
// nullopt when the flag is absent.
TEST(ParseArgs, AcceptedCommandLines) {
  struct Case {
    const char* name;
    std::vector<std::string> words;
    std::optional<std::string> config;
    LogFormat format;
  };
  const Case cases[] = {
      {"nothing", {}, std::nullopt, LogFormat::Pretty},
      {"config without value", {"--config"}, "", LogFormat::Pretty},
      {"config empty string", {"--config", ""}, "", LogFormat::Pretty},
      {"config equals empty", {"--config="}, "", LogFormat::Pretty},
      {"config path", {"--config", "x.json"}, "x.json", LogFormat::Pretty},
      {"config equals path", {"--config=x.json"}, "x.json", LogFormat::Pretty},
      {"json format", {"--log-format", "json"}, std::nullopt, LogFormat::Json},
      {"pretty format", {"--log-format=pretty"}, std::nullopt, LogFormat::Pretty},
      {"config then format", {"--config", "--log-format", "json"}, "", LogFormat::Json},
      {"path and format",
       {"--config", "a.json", "--log-format", "json"},
       "a.json",
       LogFormat::Json},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Parsed p = run(tc.words);
    // On failure, streaming p.err shows the parser's message.
    ASSERT_TRUE(std::holds_alternative<Args>(p.result)) << p.err;
    const Args& a = std::get<Args>(p.result);
    EXPECT_EQ(a.config, tc.config);
    EXPECT_EQ(a.log_format, tc.format);
    // An accepted command line writes nothing to either stream.
    EXPECT_EQ(p.out, "");
    EXPECT_EQ(p.err, "");
  }
}

// Format values must be lower case, a second positional word after --config's value is refused,
// and unknown long or short options are usage errors.
TEST(ParseArgs, UsageErrorsExitWithTwo) {
  struct Case {
    const char* name;
    std::vector<std::string> words;
  };
  const Case cases[] = {
      {"unknown format", {"--log-format", "xml"}},
      {"format in upper case", {"--log-format", "JSON"}},
      {"format without value", {"--log-format"}},
      {"stray argument", {"stray"}},
      {"second value for config", {"--config", "a.json", "b.json"}},
      {"unknown option", {"--verbose"}},
      {"unknown short option", {"-x"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Parsed p = run(tc.words);
    ASSERT_TRUE(std::holds_alternative<int>(p.result));
    EXPECT_EQ(std::get<int>(p.result), 2);
    EXPECT_EQ(p.out, "");
    // Only the usage marker is required in stderr, not the whole text.
    EXPECT_NE(p.err.find("Usage: larkspur"), std::string::npos) << p.err;
  }
}

TEST(ParseArgs, VersionPrintsNameAndVersion) {
  for (const char* flag : {"-V", "--version"}) {
    SCOPED_TRACE(flag);
    Parsed p = run({flag});
    ASSERT_TRUE(std::holds_alternative<int>(p.result));
    EXPECT_EQ(std::get<int>(p.result), 0);
    // The exact text includes the trailing newline.
    EXPECT_EQ(p.out, "larkspur 0.22.0-z6o422r\n");
    EXPECT_EQ(p.err, "");
  }
}

TEST(ParseArgs, HelpListsOptionsAndFormatValues) {
  for (const char* flag : {"-h", "--help"}) {
    SCOPED_TRACE(flag);
    Parsed p = run({flag});
    ASSERT_TRUE(std::holds_alternative<int>(p.result));
    EXPECT_EQ(std::get<int>(p.result), 0);
    EXPECT_EQ(p.err, "");
    for (const char* text : {
             "Larkspur statistics collector",
             "--config [<CONFIG>]",
             "Path to JSON config file (no arg = print template and exit)",
             "--log-format <LOG_FORMAT>",
             R"(Log output format: "pretty" (human-readable) or "json" (structured))",
             "pretty: Human-readable log output (default)",
             "json:   Structured JSON log output for log aggregation systems",
             "-V,--version",
         }) {
      // Each fragment is searched for anywhere in stdout, so the help layout can change without
      // breaking the test.
      EXPECT_NE(p.out.find(text), std::string::npos) << text << "\n" << p.out;
    }
  }
}

}  // namespace
}  // namespace larkspur::cli
