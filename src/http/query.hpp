// Query-string reading for handlers: form decoding and typed fields whose failures read like the
// deserialiser's own descriptions ("missing field `tag`", "limit: invalid digit found in string").
// Pure values and functions; safe for concurrent use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/response.hpp"
#include "util/result.hpp"

namespace larkspur::http {

class Query {
 public:
  // Splits at '&', then each pair at its first '=' (a pair without '=' has the empty value);
  // names and values are form-decoded: '+' is a space, %XX a byte (a malformed escape stays as
  // written), and bytes that are not valid UTF-8 become U+FFFD. Empty pairs are skipped.
  static Query parse(std::string_view query);

  // The value of the FIRST pair named `name`; later pairs of the same name are ignored. The view
  // points into this Query: keep the Query alive while using it.
  std::optional<std::string_view> get(std::string_view name) const;

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// Percent-decoding: %XX becomes the byte (a malformed escape stays as written) and, when
// `plus_is_space`, '+' a space. The result may hold any bytes.
std::string percent_decode(std::string_view text, bool plus_is_space);

// Form decoding of one name or value, as Query::parse does it: percent_decode with '+' as a
// space, then each byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string form_decode(std::string_view text);

// An unsigned 64-bit field: decimal digits with an optional leading '+'. A missing field takes
// `default_value`, or fails when there is none. Errors (the description):
//   "missing field `seq`", "limit: cannot parse integer from empty string",
//   "limit: invalid digit found in string", "seq: number too large to fit in target type".
util::Result<std::uint64_t> query_u64(const Query& q, std::string_view name,
                                      std::optional<std::uint64_t> default_value);

// A required text field; missing => "missing field `type`".
util::Result<std::string> query_text(const Query& q, std::string_view name);

// 400, text "Failed to deserialize query string: " + description.
Response query_error_response(std::string_view description);

}  // namespace larkspur::http
