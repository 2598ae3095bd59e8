/*
 * Table-driven tests of the strict base64 decoder and of the encoder. Each decode case pairs an
 * input with its bytes, or with nullopt when the decoder must refuse it. The refused cases cover
 * missing or misplaced padding, bad lengths, whitespace, the url-safe alphabet and bytes outside
 * the alphabet. The round-trip test then feeds every encoder output back through the strict
 * decoder.
 */
#include "util/base64.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using larkspur::util::decode_base64_strict;
using larkspur::util::encode_base64;

namespace {

TEST(Base64, DecodeTable) {
  using namespace std::string_literals;
  const struct {
    const char* name;
    std::string input;
    // The "non-canonical" cases set nonzero bits in the positions that padding discards, so they
    // are refused even though their first bytes could be read.
    std::optional<std::string> expected;  // nullopt: rejected
  } cases[] = {
      {"empty", "", ""s},
      {"one byte", "Zg==", "f"s},
      {"two bytes", "Zm8=", "fo"s},
      {"three bytes", "Zm9v", "foo"s},
      {"six bytes", "Zm9vYmFy", "foobar"s},
      {"credentials", "cGtjVYutVW53kyJgrtC7", "pinewren:s3cr3t"s},
      {"plus and slash", "+/+/", "\xfb\xff\xbf"s},
      {"binary with nul", "AP8A", "\x00\xff\x00"s},
      {"missing padding", "Zg", std::nullopt},
      {"short padding", "Zg=", std::nullopt},
      {"length not multiple of four", "Zm9vY", std::nullopt},
      {"non-canonical one byte", "Zh==", std::nullopt},
      {"non-canonical two bytes", "Zm9=", std::nullopt},
      {"padding in the middle", "Zg==Zg==", std::nullopt},
      {"padding then data", "Zg=a", std::nullopt},
      {"padding only", "====", std::nullopt},
      {"three padding characters", "Z===", std::nullopt},
      {"padding in first half of group", "=m9v", std::nullopt},
      {"trailing newline", "Zm9v\n", std::nullopt},
      {"leading space", " Zm9", std::nullopt},
      {"inner space", "Zm9v Zm9", std::nullopt},
      {"url-safe minus", "Zm-v", std::nullopt},
      {"url-safe underscore", "Zm_v", std::nullopt},
      {"non-ascii byte", "Zm9\xc3", std::nullopt},
      {"nul byte", "Zm9\0"s, std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Comparing optionals checks both things at once: a refused input must give nullopt, and an
    // accepted one must give exactly the expected bytes.
    EXPECT_EQ(decode_base64_strict(tc.input), tc.expected);
  }
}

TEST(Base64, EncodeRoundTripsEveryLengthAndByte) {
  std::string bytes;
  // This covers lengths 0 to 299, so every length remainder modulo 3 occurs. Because 37 is odd,
  // i*37+11 modulo 256 takes each byte value once in any 256 consecutive i.
  for (int i = 0; i < 300; ++i) {
    const std::string text = encode_base64(bytes);
    // The encoder always pads, so a correct encoding never has a length outside a multiple of
    // four.
    ASSERT_EQ(text.size() % 4, 0u);
    ASSERT_EQ(decode_base64_strict(text), bytes) << text;
    // The byte is appended after encoding, so the first pass encodes the empty string.
    bytes.push_back(static_cast<char>(i * 37 + 11));
  }
  // Six bytes need no padding, five need one '=' and four need two.
  EXPECT_EQ(encode_base64("foobar"), "Zm9vYmFy");
  EXPECT_EQ(encode_base64("fooba"), "Zm9vYmE=");
  EXPECT_EQ(encode_base64("foob"), "Zm9vYg==");
}

}  // namespace
