/*
 * Tests how a filter directive list decides whether an event at a level from a target passes. A
 * list is comma-separated entries: a bare level sets the default for unnamed targets, and
 * target=level sets a level for a target and the names under it. Level words are case-insensitive
 * and blanks around entries are ignored. Filter::parse returns an empty optional for a bad list,
 * while Filter::from_env falls back to an info filter whenever the value is missing or does not
 * parse.
 */
#include "logging/filter.hpp"

#include <gtest/gtest.h>

namespace larkspur::logging {
namespace {

// One question put to a parsed filter, with the answer it must give.
struct Probe {
  Level level;
  const char* target;
  bool enabled;
};

TEST(Filter, DirectiveTable) {
  struct Case {
    const char* directives;
    std::vector<Probe> probes;
  };
  // Without a bare level, unnamed targets pass nothing, so "larkspur=debug" refuses even Error
  // from tower_http. A target matches its own name and names below it after "::", never a longer
  // word: "larkspurx" is unnamed. The most specific target wins, so larkspur::storage=off silences
  // the dispatcher under it though larkspur=debug is broader.
  const Case cases[] = {
      {"info",
       {{Level::Error, "larkspur", true},
        {Level::Info, "tower_http::trace", true},
        {Level::Debug, "larkspur", false}}},
      {"DEBUG",
       {{Level::Debug, "larkspur::service", true}, {Level::Trace, "larkspur::service", false}}},
      {"off", {{Level::Error, "larkspur", false}, {Level::Info, "other", false}}},
      {"larkspur=debug",
       {{Level::Debug, "larkspur", true},
        {Level::Debug, "larkspur::service", true},
        {Level::Debug, "larkspur::storage::dispatcher", true},
        {Level::Trace, "larkspur", false},
        {Level::Debug, "larkspurx", false},
        {Level::Error, "larkspurx", false},
        {Level::Error, "tower_http", false}}},
      {"warn,larkspur::service=trace",
       {{Level::Trace, "larkspur::service", true},
        {Level::Info, "larkspur", false},
        {Level::Warn, "larkspur", true},
        {Level::Info, "larkspur::servicex", false}}},
      {"larkspur=debug,larkspur::storage=off,info",
       {{Level::Debug, "larkspur::auth", true},
        {Level::Error, "larkspur::storage::dispatcher", false},
        {Level::Info, "hyper", true},
        {Level::Debug, "hyper", false}}},
      // A later directive for the same target replaces the earlier one.
      {"larkspur=trace,larkspur=error",
       {{Level::Error, "larkspur", true}, {Level::Warn, "larkspur", false}}},
      {" larkspur = debug , ",
       {{Level::Debug, "larkspur::handlers", true}, {Level::Info, "other", false}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.directives);
    auto f = Filter::parse(tc.directives);
    // Every list in the table must parse; a failure here means the rejection rules are too strict.
    ASSERT_TRUE(f.has_value());
    for (const auto& p : tc.probes) {
      SCOPED_TRACE(std::string(level_name(p.level)) + " " + p.target);
      EXPECT_EQ(f->enabled(p.level, p.target), p.enabled);
    }
  }
}

TEST(Filter, InvalidDirectiveListsAreRejected) {
  // Rejected: nothing but blanks and commas, an unknown level word, a target without a level or a
  // level without a target, a blank inside a target, and two '='. One bad entry rejects the whole
  // list, as "info,nonsense" shows.
  for (const char* text : {"", " , ", "verbose", "larkspur=loud", "larkspur=", "=debug",
                           "info,nonsense", "lark spur=debug", "larkspur=debug=trace"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(Filter::parse(text).has_value());
  }
}

TEST(Filter, FromEnvFallsBackToInfo) {
  // The null pointer plays the unset variable; empty and unparsable text must give the same info
  // filter.
  for (const char* value : {static_cast<const char*>(nullptr), "", "not a filter"}) {
    SCOPED_TRACE(value == nullptr ? "(unset)" : value);
    Filter f = Filter::from_env(value);
    EXPECT_TRUE(f.enabled(Level::Info, "larkspur"));
    EXPECT_TRUE(f.enabled(Level::Error, "anything"));
    EXPECT_FALSE(f.enabled(Level::Debug, "larkspur"));
    // max_level is the most verbose level the filter can let through for any target, Info here and
    // Debug for "larkspur=debug" below.
    EXPECT_EQ(f.max_level(), Level::Info);
  }
  Filter debug = Filter::from_env("larkspur=debug");
  EXPECT_TRUE(debug.enabled(Level::Debug, "larkspur::mcp_server"));
  EXPECT_FALSE(debug.enabled(Level::Info, "tower_http"));
  EXPECT_EQ(debug.max_level(), Level::Debug);
}

TEST(Filter, DefaultIsInfoAndOffNeverPasses) {
  Filter f;
  EXPECT_TRUE(f.enabled(Level::Warn, "larkspur"));
  EXPECT_FALSE(f.enabled(Level::Trace, "larkspur"));
  // Even "trace", which passes everything else, refuses an event whose level is Off.
  EXPECT_FALSE(Filter::parse("trace")->enabled(Level::Off, "larkspur"));
}

}  // namespace
}  // namespace larkspur::logging
