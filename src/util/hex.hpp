// Hexadecimal digits: lower-case writing (escapes, request IDs, file names) and reading either
// case. Pure functions; safe for concurrent use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace larkspur::util {

// The sixteen digits, lower case.
inline constexpr std::string_view kHexDigits = "0123456789abcdef";

// The lower-case digit of the low four bits of `v`.
constexpr char hex_digit(unsigned v) { return kHexDigits[v & 0xF]; }

// The value of the digit `c` (0-9, a-f, A-F), or -1 when `c` is not a hexadecimal digit.
constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Appends the two lower-case digits of `byte`, high digit first.
inline void append_hex_byte(std::string& out, unsigned char byte) {
  out.push_back(hex_digit(byte >> 4));
  out.push_back(hex_digit(byte));
}

// Appends the low `width` digits of `v` (at most 16), lower case, zero-padded, high digit first.
inline void append_hex(std::string& out, std::uint64_t v, int width) {
  for (int shift = 4 * (width - 1); shift >= 0; shift -= 4) {
    out.push_back(hex_digit(static_cast<unsigned>(v >> shift)));
  }
}

// Every byte of `bytes` as two lower-case digits: twice as long as `bytes`.
inline std::string hex_encode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) append_hex_byte(out, static_cast<unsigned char>(c));
  return out;
}

}  // namespace larkspur::util
