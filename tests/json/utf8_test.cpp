#include "json/utf8.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "util/json_text.hpp"

namespace larkspur::json {
namespace {

std::string invalid(int bytes, int index) {
  return "invalid utf-8 sequence of " + std::to_string(bytes) + " bytes from index " +
         std::to_string(index);
}
std::string incomplete(int index) {
  return "incomplete utf-8 byte sequence from index " + std::to_string(index);
}

TEST(Utf8ErrorDetail, Table) {
  struct Case {
    const char* name;
    std::string body;
    std::string detail;  // empty: valid
  };
  const Case cases[] = {
      // Valid text.
      {"empty", "", ""},
      {"ASCII with controls", std::string("{\"a\":1}\0\x7f", 9), ""},
      {"two, three and four bytes", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", ""},
      {"the ends of the ranges", "\xc2\x80\xdf\xbf\xe0\xa0\x80\xed\x9f\xbf\xf4\x8f\xbf\xbf", ""},

      // A byte that starts no character: one byte.
      {"lone continuation byte", "ab\x80", invalid(1, 2)},
      {"C0 and C1 never start a character", "\xc0\xaf", invalid(1, 0)},
      {"F5 and above never start a character", "x\xf5\x80\x80\x80", invalid(1, 1)},
      {"FF", "\xff", invalid(1, 0)},

      // A lead byte whose next byte is out of its range: one byte.
      {"two-byte lead, ASCII after", "\xc3\x28", invalid(1, 0)},
      {"E0 needs A0 to BF next (overlong)", "\xe0\x80\x80", invalid(1, 0)},
      {"ED needs 80 to 9F next (surrogates)", "\xed\xa0\x80", invalid(1, 0)},
      {"F0 needs 90 to BF next (overlong)", "\xf0\x80\x80\x80", invalid(1, 0)},
      {"F4 needs 80 to 8F next (beyond U+10FFFF)", "\xf4\x90\x80\x80", invalid(1, 0)},

      // A valid start cut short by a byte that cannot continue it: the valid prefix.
      {"three-byte character cut after two", "\xe2\x82\x28", invalid(2, 0)},
      {"four-byte character cut after two",
       "\xf0\x9f"
       "x",
       invalid(2, 0)},
      {"four-byte character cut after three", "\xf0\x9f\x98\x28", invalid(3, 0)},
      {"index in bytes, after a valid character", "\xc3\xa9\xff", invalid(1, 2)},

      // The body ends inside a character.
      {"two-byte lead at the end", "a\xc3", incomplete(1)},
      {"three-byte character missing its last byte", "\xe2\x82", incomplete(0)},
      {"four-byte character missing its last byte", "ok\xf0\x9f\x98", incomplete(2)},
      {"a byte out of range wins over the end", "\xe2\x28", invalid(1, 0)},

      // Only the first fault is described.
      {"first of two faults", "\xff\xc3", invalid(1, 0)},
      {"invalid sequence before an incomplete one", "a\x80\xe2\x82", invalid(1, 1)},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(utf8_error_detail(tc.body), tc.detail);
  }
}

// The detail is empty exactly for valid UTF-8, and names the first byte at which a valid prefix
// of the body cannot be extended (random bodies, fixed seed).
TEST(Utf8ErrorDetail, AgreesWithTheValidityCheck) {
  std::mt19937 rng(12);
  const std::string alphabet = "a\x80\xbf\xc2\xc3\xdf\xe0\xe2\xed\xef\xf0\xf4\xf5\xff\x9f\xa0\x90";
  for (int n = 0; n < 20'000; ++n) {
    std::string body;
    for (int len = static_cast<int>(rng() % 8); len > 0; --len) {
      body += alphabet[rng() % alphabet.size()];
    }
    const std::string detail = utf8_error_detail(body);
    ASSERT_EQ(detail.empty(), util::is_valid_utf8(body)) << testing::PrintToString(body);
    if (detail.empty()) continue;
    const std::size_t index = std::stoul(detail.substr(detail.rfind(' ') + 1));
    EXPECT_TRUE(util::is_valid_utf8(body.substr(0, index))) << testing::PrintToString(body);
    EXPECT_EQ(util::utf8_sequence_length(body, index), 0u) << testing::PrintToString(body);
  }
}

}  // namespace
}  // namespace larkspur::json
