#include "json/syntax.hpp"

#include <bitset>
#include <cstddef>
#include <cstdint>

#include "util/hex.hpp"
#include "util/json_text.hpp"

namespace larkspur::json {

namespace {

// A single left-to-right pass over the text. Nesting is tracked on a fixed bit stack, never on
// the call stack, so no input can drive it into deep recursion.
class Scanner {
 public:
  Scanner(std::string_view text, std::string* plain_numbers)
      : s_(text), plain_numbers_(plain_numbers) {}

  // False on the first fault; message() describes it.
  bool scan_document();
  std::string message() const;

 private:
  bool at_end() const { return p_ >= s_.size(); }
  char peek() const { return s_[p_]; }
  void skip_ws() {
    while (p_ < s_.size() &&
           (s_[p_] == ' ' || s_[p_] == '\n' || s_[p_] == '\r' || s_[p_] == '\t')) {
      ++p_;
    }
  }
  bool fail(const char* what) {
    error_ = what;
    return false;
  }
  bool fail_at(std::size_t pos, const char* what) {
    p_ = pos;
    return fail(what);
  }
  bool fail_unexpected(const char* what) {
    return at_end() ? fail("unexpected end of input") : fail(what);
  }

  bool scan_string();
  bool scan_hex4(unsigned& cp);
  bool scan_number();
  bool scan_literal();
  bool scan_member_name();
  bool scan_value();

  std::string_view s_;
  std::string* plain_numbers_;
  std::size_t p_ = 0;
  const char* error_ = nullptr;
};

std::string Scanner::message() const {
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < p_ && i < s_.size(); ++i) {
    if (s_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  std::string out = error_ ? error_ : "invalid JSON";
  out += " at line ";
  util::append_uint(out, line);
  out += " column ";
  util::append_uint(out, p_ - line_start + 1);
  return out;
}

bool Scanner::scan_hex4(unsigned& cp) {
  if (s_.size() - p_ < 4) return fail_at(s_.size(), "unexpected end of input");
  unsigned v = 0;
  for (int i = 0; i < 4; ++i) {
    const int d = util::hex_value(s_[p_]);
    if (d < 0) return fail("invalid \\u escape");
    v = v << 4 | static_cast<unsigned>(d);
    ++p_;
  }
  cp = v;
  return true;
}

// REQUIRES: peek() == '"'. Leaves p_ after the closing quote.
bool Scanner::scan_string() {
  ++p_;
  while (true) {
    if (at_end()) return fail("unexpected end of input");
    const auto c = static_cast<unsigned char>(s_[p_]);
    if (c == '"') {
      ++p_;
      return true;
    }
    if (c < 0x20) return fail("control character in string");
    if (c >= 0x80) {
      const std::size_t n = util::utf8_sequence_length(s_, p_);
      if (n == 0) return fail("invalid UTF-8 in string");
      p_ += n;
      continue;
    }
    if (c != '\\') {
      ++p_;
      continue;
    }
    const std::size_t esc = p_;
    ++p_;
    if (at_end()) return fail("unexpected end of input");
    switch (s_[p_]) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        ++p_;
        break;
      case 'u': {
        ++p_;
        unsigned cp;
        if (!scan_hex4(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_at(esc, "unpaired surrogate in \\u escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          unsigned low;
          if (s_.size() - p_ < 2 || s_[p_] != '\\' || s_[p_ + 1] != 'u') {
            return fail_at(esc, "unpaired surrogate in \\u escape");
          }
          p_ += 2;
          if (!scan_hex4(low)) return false;
          if (low < 0xDC00 || low > 0xDFFF) {
            return fail_at(esc, "unpaired surrogate in \\u escape");
          }
        }
        break;
      }
      default:
        return fail("invalid escape in string");
    }
  }
}

// REQUIRES: peek() is '-' or a digit.
bool Scanner::scan_number() {
  const std::size_t start = p_;
  bool plain = true;
  if (s_[p_] == '-') {
    plain = false;
    ++p_;
  }
  if (at_end()) return fail("unexpected end of input");
  if (s_[p_] == '0') {
    ++p_;
  } else if (s_[p_] >= '1' && s_[p_] <= '9') {
    while (p_ < s_.size() && s_[p_] >= '0' && s_[p_] <= '9') ++p_;
  } else {
    return fail_at(start, "invalid number");
  }
  if (p_ < s_.size() && s_[p_] == '.') {
    plain = false;
    ++p_;
    const std::size_t digits = p_;
    while (p_ < s_.size() && s_[p_] >= '0' && s_[p_] <= '9') ++p_;
    if (p_ == digits) return fail_unexpected("invalid number");
  }
  if (p_ < s_.size() && (s_[p_] == 'e' || s_[p_] == 'E')) {
    plain = false;
    ++p_;
    if (p_ < s_.size() && (s_[p_] == '+' || s_[p_] == '-')) ++p_;
    const std::size_t digits = p_;
    while (p_ < s_.size() && s_[p_] >= '0' && s_[p_] <= '9') ++p_;
    if (p_ == digits) return fail_unexpected("invalid number");
  }
  if (plain_numbers_ == nullptr) return true;
  if (plain) {
    std::uint64_t v = 0;
    for (std::size_t i = start; i < p_ && plain; ++i) {
      const auto d = static_cast<std::uint64_t>(s_[i] - '0');
      plain =
          !__builtin_mul_overflow(v, std::uint64_t{10}, &v) && !__builtin_add_overflow(v, d, &v);
    }
  }
  if (!plain) {
    // Every number has at least one digit, so a minus sign has room to be followed by one.
    std::string& out = *plain_numbers_;
    out[start] = '-';
    out[start + 1] = '1';
    for (std::size_t i = start + 2; i < p_; ++i) out[i] = ' ';
  }
  return true;
}

bool Scanner::scan_literal() {
  const std::string_view rest = s_.substr(p_);
  for (std::string_view lit : {"true", "false", "null"}) {
    if (rest.substr(0, lit.size()) == lit) {
      p_ += lit.size();
      return true;
    }
  }
  // Report the end of input when the text is a cut-off literal.
  for (std::string_view lit : {"true", "false", "null"}) {
    if (rest.size() < lit.size() && lit.substr(0, rest.size()) == rest) {
      return fail_at(s_.size(), "unexpected end of input");
    }
  }
  return fail("expected value");
}

// At a member name (after '{' or ','); reads `"name"` and the ':' after it, leaving p_ at the
// value.
bool Scanner::scan_member_name() {
  skip_ws();
  if (at_end() || peek() != '"') return fail_unexpected("expected string as object key");
  if (!scan_string()) return false;
  skip_ws();
  if (at_end() || peek() != ':') return fail_unexpected("expected ':' after object key");
  ++p_;
  skip_ws();
  return true;
}

// The refusal of text nested deeper than the limit, e.g. "nesting deeper than 128 levels".
const char* too_deep_message() {
  static const std::string message =
      "nesting deeper than " + std::to_string(util::kMaxJsonDepth) + " levels";
  return message.c_str();
}

// Scans one value of any kind at p_ (whitespace before it already skipped), with everything
// nested in it.
bool Scanner::scan_value() {
  constexpr std::size_t kMaxOpen = util::kMaxJsonDepth;
  std::bitset<kMaxOpen> is_object;  // per open container: object (1) or array (0)
  std::size_t open = 0;
  while (true) {
    // Expecting a value.
    if (at_end()) return fail("unexpected end of input");
    switch (peek()) {
      case '{':
      case '[': {
        // Refused at the bracket that would open one level too many, even an empty one.
        if (open == kMaxOpen) return fail(too_deep_message());
        const bool object = peek() == '{';
        ++p_;
        skip_ws();
        if (!at_end() && peek() == (object ? '}' : ']')) {
          ++p_;
          break;
        }
        is_object[open++] = object;
        if (object && !scan_member_name()) return false;
        skip_ws();
        continue;
      }
      case '"':
        if (!scan_string()) return false;
        break;
      case 't':
      case 'f':
      case 'n':
        if (!scan_literal()) return false;
        break;
      default:
        if (peek() == '-' || (peek() >= '0' && peek() <= '9')) {
          if (!scan_number()) return false;
        } else {
          return fail("expected value");
        }
    }
    // After a value: close containers or move to the next element.
    while (true) {
      if (open == 0) return true;
      skip_ws();
      if (at_end()) return fail("unexpected end of input");
      const bool in_object = is_object[open - 1];
      const char c = peek();
      if (c == ',') {
        ++p_;
        if (in_object && !scan_member_name()) return false;
        skip_ws();
        break;
      }
      if (c == (in_object ? '}' : ']')) {
        ++p_;
        --open;
        continue;
      }
      return fail(in_object ? "expected ',' or '}' after object member"
                            : "expected ',' or ']' after array element");
    }
  }
}

bool Scanner::scan_document() {
  skip_ws();
  if (at_end()) return fail("unexpected end of input");
  if (peek() != '{') return fail("expected a JSON object");
  if (!scan_value()) return false;
  skip_ws();
  if (!at_end()) return fail("trailing characters after the JSON object");
  return true;
}

}  // namespace

std::optional<std::string> find_object_syntax_error(std::string_view text) {
  Scanner scanner(text, nullptr);
  if (scanner.scan_document()) return std::nullopt;
  return scanner.message();
}

std::optional<std::string> find_object_syntax_error(std::string_view text,
                                                    std::string& plain_numbers) {
  plain_numbers.assign(text);
  Scanner scanner(text, &plain_numbers);
  if (scanner.scan_document()) return std::nullopt;
  return scanner.message();
}

}  // namespace larkspur::json
