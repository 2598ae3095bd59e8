// The lead bytes of UTF-8 (RFC 3629, table 3-7 of the Unicode standard): how long a sequence a
// byte starts and the range its second byte must fall in, which is what rules out overlong forms,
// surrogates and code points beyond U+10FFFF. Every UTF-8 check of the service reads this one
// table. Pure functions; safe for concurrent use.
#pragma once

#include <cstddef>

namespace larkspur::util {

struct Utf8Lead {
  std::size_t length;  // bytes in the sequence: 1 for ASCII, 2 to 4, 0 for no lead byte
  unsigned char lo;    // the range of the second byte (length >= 2); later bytes are 0x80-0xBF
  unsigned char hi;
};

// What the byte `c` starts: {1} for ASCII, {0} for a continuation byte or one that never occurs
// in UTF-8 (0xC0, 0xC1, 0xF5-0xFF).
constexpr Utf8Lead utf8_lead(unsigned char c) {
  if (c < 0x80) return {1, 0, 0};
  if (c >= 0xC2 && c <= 0xDF) return {2, 0x80, 0xBF};
  if (c == 0xE0) return {3, 0xA0, 0xBF};  // no overlong three-byte forms
  if (c == 0xED) return {3, 0x80, 0x9F};  // no surrogates
  if (c >= 0xE1 && c <= 0xEF) return {3, 0x80, 0xBF};
  if (c == 0xF0) return {4, 0x90, 0xBF};  // no overlong four-byte forms
  if (c == 0xF4) return {4, 0x80, 0x8F};  // nothing beyond U+10FFFF
  if (c >= 0xF1 && c <= 0xF3) return {4, 0x80, 0xBF};
  return {0, 0, 0};
}

}  // namespace larkspur::util
