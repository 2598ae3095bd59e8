#include "json/utf8.hpp"

#include "util/json_text.hpp"
#include "util/utf8.hpp"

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
    const util::Utf8Lead lead = util::utf8_lead(static_cast<unsigned char>(body[i]));
    std::size_t bad = 1;
    for (std::size_t k = 1; k < lead.length; ++k) {
      if (i + k >= body.size()) {
        return "incomplete utf-8 byte sequence from index " + std::to_string(i);
      }
      const auto d = static_cast<unsigned char>(body[i + k]);
      const unsigned char l = k == 1 ? lead.lo : 0x80, h = k == 1 ? lead.hi : 0xBF;
      if (d < l || d > h) break;
      ++bad;
    }
    return "invalid utf-8 sequence of " + std::to_string(bad) + " bytes from index " +
           std::to_string(i);
  }
  return {};
}

}  // namespace larkspur::json
