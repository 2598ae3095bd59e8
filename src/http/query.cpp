/*
 * Parses query strings into ordered name/value pairs and reads typed fields from them.
 * Query::parse splits the text at '&' and then at '=', passing each part through form_decode,
 * which percent-decodes with '+' as a space and then repairs invalid UTF-8. get scans the pairs in
 * order, and query_u64 and query_text turn a missing or bad field into a description that
 * query_error_response wraps in a 400 answer.
 */
#include "http/query.hpp"

#include <cstdint>

#include "util/hex.hpp"
#include "util/json_text.hpp"

namespace larkspur::http {

using util::hex_value;

std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      // The byte is the high digit times 16 plus the low one: "%2F" gives 2*16+15 = 47, and i then
      // skips both digits.
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      // A '%' without two hex digits after it, such as a trailing "%4", lands here and is kept as
      // written, with the next characters copied one by one.
      out.push_back(c);
    }
  }
  return out;
}

std::string form_decode(std::string_view text) {
  std::string out = percent_decode(text, true);
  // Only an invalid result goes through to_valid_utf8; valid text is returned as decoded.
  if (util::is_valid_utf8(out)) return out;
  return util::to_valid_utf8(out);
}

Query Query::parse(std::string_view query) {
  Query q;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    // Without a further '&', the rest is the last pair and the loop ends after it.
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    // Skips the empty pairs made by "a=1&&b=2" or by a trailing '&'.
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos) {
      q.pairs_.emplace_back(form_decode(pair), std::string{});
    } else {
      // The split is at the first '=' only, so "a=b=c" gives name "a" and value "b=c".
      q.pairs_.emplace_back(form_decode(pair.substr(0, eq)), form_decode(pair.substr(eq + 1)));
    }
  }
  return q;
}

std::optional<std::string_view> Query::get(std::string_view name) const {
  for (const auto& [k, v] : pairs_) {
    // The scan follows insertion order, so for "x=1&x=2" the value is "1".
    if (k == name) return std::string_view(v);
  }
  return std::nullopt;
}

util::Result<std::uint64_t> query_u64(const Query& q, std::string_view name,
                                      std::optional<std::uint64_t> default_value) {
  const auto text = q.get(name);
  if (!text) {
    if (default_value) return *default_value;
    return util::Err{"missing field `" + std::string(name) + "`"};
  }
  auto fail = [name](std::string_view what) {
    return util::Err{std::string(name) + ": " + std::string(what)};
  };
  std::string_view digits = *text;
  if (digits.empty()) return fail("cannot parse integer from empty string");
  // A lone "+" is left empty and is reported as an invalid digit, not as an empty string.
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return fail("invalid digit found in string");
  std::uint64_t v = 0;
  for (char c : digits) {  // digit by digit, so the first problem met is the one reported
    if (c < '0' || c > '9') return fail("invalid digit found in string");
    const auto d = static_cast<std::uint64_t>(c - '0');
    // This checks before multiplying: with v = 1844674407370955161, a next digit of 5 still fits
    // and gives the maximum, but 6 fails.
    if (v > (UINT64_MAX - d) / 10) return fail("number too large to fit in target type");
    v = v * 10 + d;
  }
  return v;
}

util::Result<std::string> query_text(const Query& q, std::string_view name) {
  const auto text = q.get(name);
  if (!text) return util::Err{"missing field `" + std::string(name) + "`"};
  return std::string(*text);
}

Response query_error_response(std::string_view description) {
  return Response::text(400, "Failed to deserialize query string: " + std::string(description));
}

}  // namespace larkspur::http
