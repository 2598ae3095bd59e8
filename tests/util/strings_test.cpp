/*
 * Table tests of the ASCII string helpers. trim strips the C-locale whitespace set from both ends.
 * trim_ows strips only spaces and tabs, so line breaks, vertical tab and form feed survive it.
 * ascii_lower changes only A to Z, and NUL and bytes above 127 count as neither whitespace nor
 * letters.
 */
#include "util/strings.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace larkspur::util {
namespace {

TEST(Strings, TrimTable) {
  const struct {
    const char* name;
    std::string_view input;
    std::string_view trimmed;      // trim()
    // trim_ows differs from trim only in its set: the "only whitespace" case leaves "\r\n\v\f"
    // because it strips space and tab alone.
    std::string_view trimmed_ows;  // trim_ows()
  } cases[] = {
      {"empty", "", "", ""},
      {"nothing to trim", "a b", "a b", "a b"},
      {"spaces and tabs", " \t a b\t ", "a b", "a b"},
      {"only whitespace", " \t\r\n\v\f", "", "\r\n\v\f"},
      {"line breaks are not optional whitespace", "\r\nvalue\r\n", "value", "\r\nvalue\r\n"},
      {"vertical tab and form feed", "\v\fx\f\v", "x", "\v\fx\f\v"},
      {"inner whitespace kept", "a \t\n b", "a \t\n b", "a \t\n b"},
      {"nul is not whitespace", std::string_view("\0x\0", 3), std::string_view("\0x\0", 3),
       std::string_view("\0x\0", 3)},
      {"non-ASCII bytes are not whitespace", "\xa0x\x85", "\xa0x\x85", "\xa0x\x85"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(trim(tc.input), tc.trimmed);
    EXPECT_EQ(trim_ows(tc.input), tc.trimmed_ows);
  }
}

TEST(Strings, WhitespaceIsTheCLocaleSet) {
  for (int c = 0; c < 256; ++c) {
    SCOPED_TRACE(c);
    // The C-locale set is the space plus the codes from tab (9) to carriage return (13).
    const bool expected = c == ' ' || (c >= '\t' && c <= '\r');
    EXPECT_EQ(is_ascii_space(static_cast<char>(c)), expected);
  }
}

TEST(Strings, AsciiLowerTable) {
  const struct {
    std::string_view input;
    // '@' and '[' sit just outside A to Z, and '`' and '{' just outside a to z, so they catch
    // off-by-one range checks.
    std::string lowered;
  } cases[] = {
      {"", ""},
      {"INFO", "info"},
      {"larkspur::HTTP=Debug", "larkspur::http=debug"},
      {"@[`{", "@[`{"},                            // the neighbours of A-Z and a-z stay
      {"\xc3\x89t\xc3\xa9", "\xc3\x89t\xc3\xa9"},  // bytes beyond ASCII stay
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.input);
    EXPECT_EQ(ascii_lower(tc.input), tc.lowered);
  }
}

}  // namespace
}  // namespace larkspur::util
