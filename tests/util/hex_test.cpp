/*
 * Table tests of the hex helpers. Whole-string encoding must match byte-by-byte appending onto an
 * existing prefix. Fixed-width appending zero-pads and keeps only the low digits. The digit tests
 * check the mapping between characters and nibble values in both directions.
 */
#include "util/hex.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace larkspur::util {
namespace {

TEST(Hex, EncodeTable) {
  using namespace std::string_view_literals;
  // Each case is checked twice, once through hex_encode and once through append_hex_byte, so the
  // two paths must agree.
  const struct {
    const char* name;
    std::string_view bytes;
    std::string encoded;
  } cases[] = {
      {"empty", "", ""},
      {"text", "tag-1", "7461672d31"},
      {"every nibble", "\x01\x23\x45\x67\x89\xab\xcd\xef"sv, "0123456789abcdef"},
      {"nul and high bytes", "\x00\xff\x80\x7f"sv, "00ff807f"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(hex_encode(tc.bytes), tc.encoded);
    // The prefix "x" shows that appending keeps what the string already holds.
    std::string appended = "x";
    // The cast to unsigned char keeps high bytes such as 0xff from being passed as negative
    // values.
    for (char c : tc.bytes) append_hex_byte(appended, static_cast<unsigned char>(c));
    EXPECT_EQ(appended, "x" + tc.encoded);
  }
}

// append_hex writes exactly width lowercase digits. For example, 0x1ffffffffff at width 10 loses
// its leading 1, and 0 at width 10 becomes ten zeros.
TEST(Hex, FixedWidthTable) {
  const struct {
    std::uint64_t value;
    int width;
    std::string text;
  } cases[] = {
      {0, 1, "0"},
      {0, 10, "0000000000"},
      {0xabc, 10, "0000000abc"},
      {0xffffffffff, 10, "ffffffffff"},
      {0x1ffffffffff, 10, "ffffffffff"},  // only the low `width` digits
      {0x0123456789abcdef, 16, "0123456789abcdef"},
      {~std::uint64_t{0}, 16, "ffffffffffffffff"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    std::string out = "id=";
    append_hex(out, tc.value, tc.width);
    EXPECT_EQ(out, "id=" + tc.text);
  }
}

TEST(Hex, DigitValues) {
  // Every byte value is tried: decimal digits and both letter cases map to 0 to 15, and anything
  // else must give -1.
  for (int c = 0; c < 256; ++c) {
    SCOPED_TRACE(c);
    int expected = -1;
    if (c >= '0' && c <= '9') expected = c - '0';
    if (c >= 'a' && c <= 'f') expected = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') expected = c - 'A' + 10;
    EXPECT_EQ(hex_value(static_cast<char>(c)), expected);
  }
  for (unsigned v = 0; v < 16; ++v) {
    EXPECT_EQ(hex_value(hex_digit(v)), static_cast<int>(v));
    // For example, hex_digit(17) must equal hex_digit(1).
    EXPECT_EQ(hex_digit(v + 16), hex_digit(v));  // only the low four bits count
  }
}

}  // namespace
}  // namespace larkspur::util
