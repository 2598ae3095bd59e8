/*
 * Tests that json_bracket_at_depth returns the index of the first bracket opening the given level,
 * with string contents skipped. Brackets are counted even in text that is not JSON. In "x[y{z",
 * the '[' at index 1 opens level 1 and the '{' at index 3 opens level 2.
 */
#include "util/json_text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using larkspur::util::json_bracket_at_depth;

// The bracket that opens a given nesting level, strings and their escapes skipped.
TEST(JsonBracketAtDepth, FindsTheBracketOpeningTheLevel) {
  const struct {
    const char* name;
    std::string text;
    int level;
    std::optional<std::size_t> at;
  } cases[] = {
      {"top level", R"({"a":1})", 1, 0},
      {"second level array", R"({"a":[1]})", 2, 5},
      {"never that deep", R"({"a":[1]})", 3, std::nullopt},
      {"brackets in strings", R"({"a":"[[{"})", 2, std::nullopt},
      {"escaped quote in string", R"({"a":"\"[[","b":[[]]})", 3, 17},
      {"closed levels are left", "[[],[]]", 3, std::nullopt},
      {"not JSON at all", "x[y{z", 2, 3},
      {"unterminated string", R"([")", 2, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json_bracket_at_depth(c.text, c.level), c.at);
  }
  // Level n opens at index n-1 when the input is all '[', so level 129 is at 128. The million
  // brackets show that input far deeper than the level asked for is still answered.
  const std::string deep(1'000'000, '[');
  EXPECT_EQ(json_bracket_at_depth(deep, 129), std::optional<std::size_t>(128));
}

}  // namespace
