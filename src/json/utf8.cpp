#include "json/utf8.hpp"

#include "util/json_text.hpp"

namespace larkspur::json {

std::string utf8_error_detail(std::string_view body) {
  std::size_t i = 0;
  while (i < body.size()) {
    if (static_cast<unsigned char>(body[i]) < 0x80) {
      ++i;
      continue;
    }
    if (std::size_t n = util::utf8_sequence_length(body, i); n != 0) {
      i += n;
      continue;
    }
    // The length of the longest prefix of a character at i, or the end of the body inside one.
    const auto c = static_cast<unsigned char>(body[i]);
    std::size_t width = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      width = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      width = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      width = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    std::size_t bad = 1;
    for (std::size_t k = 1; k < width; ++k) {
      if (i + k >= body.size()) {
        return "incomplete utf-8 byte sequence from index " + std::to_string(i);
      }
      const auto d = static_cast<unsigned char>(body[i + k]);
      const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (d < l || d > h) break;
      ++bad;
    }
    return "invalid utf-8 sequence of " + std::to_string(bad) + " bytes from index " +
           std::to_string(i);
  }
  return {};
}

}  // namespace larkspur::json
