/*
 * Writes JSON text and checks UTF-8. utf8_sequence_length measures one multi-byte sequence using
 * the limits that utf8_lead gives for its first byte. is_valid_utf8, to_valid_utf8 and
 * append_json_string walk a string with it, and either reject or replace bytes that start no valid
 * sequence. json_bracket_at_depth scans raw JSON for a bracket by nesting depth, and the integer
 * appenders format decimal digits in a stack buffer.
 */
#include "util/json_text.hpp"

#include <charconv>

#include "util/hex.hpp"
#include "util/utf8.hpp"

namespace larkspur::util {

std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  const Utf8Lead lead = utf8_lead(static_cast<unsigned char>(s[i]));
  // A length of 0 means the lead byte starts no sequence; these are returned without checking
  // further bytes.
  if (lead.length <= 1) return lead.length;
  if (i + lead.length > s.size()) return 0;
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  // The second byte has its own range from the lead, and every later byte must be a plain
  // continuation byte, 0x80 to 0xBF.
  if (b(i + 1) < lead.lo || b(i + 1) > lead.hi) return 0;
  for (std::size_t k = 2; k < lead.length; ++k) {
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  }
  return lead.length;
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t n = utf8_sequence_length(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::optional<std::size_t> json_bracket_at_depth(std::string_view text, int level) {
  int depth = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    switch (text[i]) {
      case '"':  // skip the string, escapes included
        // A backslash skips the next character so an escaped quote does not end the string; an
        // unterminated string runs to the end and yields nullopt.
        for (++i; i < text.size() && text[i] != '"'; ++i) {
          if (text[i] == '\\') ++i;
        }
        break;
      case '[':
      case '{':
        // For {"a":[1]} with level 2, '{' makes depth 1, the string is skipped, and '[' at index 5
        // is returned.
        if (++depth == level) return i;
        break;
      case ']':
      case '}':
        --depth;
        break;
      default:
        break;
    }
  }
  return std::nullopt;
}

std::string to_valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = utf8_sequence_length(s, i);
    // Only the one bad byte is replaced, so scanning resumes at the next byte and the valid
    // sequences that follow are kept.
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

void append_json_string(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // Consecutive printable ASCII bytes are copied in a single append instead of one at a time.
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      std::size_t j = i + 1;
      while (j < s.size()) {
        const unsigned char d = static_cast<unsigned char>(s[j]);
        if (d < 0x20 || d >= 0x80 || d == '"' || d == '\\') break;
        ++j;
      }
      out.append(s.data() + i, j - i);
      i = j;
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          append_hex_byte(out, c);
      }
      ++i;
      continue;
    }
    std::size_t n = utf8_sequence_length(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.data() + i, n);
      i += n;
    }
  }
  out.push_back('"');
}

void append_uint(std::string& out, std::uint64_t v) {
  // Twenty characters hold the longest value, 18446744073709551615.
  char buf[20];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void append_int(std::string& out, std::int64_t v) {
  char buf[21];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

}  // namespace larkspur::util
