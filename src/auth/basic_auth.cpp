/*
 * Checks HTTP Basic credentials and reads request headers as text. has_basic_credentials takes the
 * Authorization value from header_text, which treats a missing header and one with unusable bytes
 * alike. check_basic_credentials then removes the "Basic " prefix, strictly decodes the trimmed
 * Base64, passes it through to_valid_utf8 and splits it at a colon. It compares both halves with
 * constant_time_equal and logs failures at DEBUG inside the given spans.
 */
#include "auth/basic_auth.hpp"

#include "util/base64.hpp"
#include "util/json_text.hpp"
#include "util/strings.hpp"

namespace larkspur::auth {

namespace {

constexpr std::string_view kTarget = "larkspur::auth";

}  // namespace

bool is_visible_header_value(std::string_view value) {
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    // Only a tab is accepted among control bytes; DEL (0x7F) and every byte above it are refused.
    if (!((c >= 0x20 && c <= 0x7E) || c == '\t')) return false;
  }
  return true;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  // Different lengths return at once, which is why the timing depends only on the sizes.
  if (a.size() != b.size()) return false;
  // The volatile accumulator keeps the compiler from stopping at the first difference.
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff = static_cast<unsigned char>(
        diff | (static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i])));
  }
  return diff == 0;
}

bool check_basic_credentials(std::string_view header_value, std::string_view expected_user,
                             std::string_view expected_password,
                             const logging::SpanContext* spans) {
  constexpr std::string_view kScheme = "Basic ";
  // The prefix match is case-sensitive, and a refusal here writes no log line.
  if (header_value.size() < kScheme.size() || header_value.substr(0, kScheme.size()) != kScheme) {
    return false;
  }
  auto decoded = util::decode_base64_strict(util::trim(header_value.substr(kScheme.size())));
  if (!decoded) {
    LK_DEBUG_IN(spans, kTarget, "Auth failed: invalid base64 in Authorization header");
    return false;
  }
  const std::string text = util::to_valid_utf8(*decoded);
  // The first colon splits the text, so "u:a:b" gives user "u" and password "a:b".
  const auto colon = text.find(':');
  if (colon == std::string::npos) {
    LK_DEBUG_IN(spans, kTarget, "Auth failed: missing colon in credentials");
    return false;
  }
  const bool user_ok = constant_time_equal(std::string_view(text).substr(0, colon), expected_user);
  const bool pass_ok =
      constant_time_equal(std::string_view(text).substr(colon + 1), expected_password);
  // The two results are combined with a bitwise and, so neither comparison's outcome decides
  // whether the other is used.
  const bool ok = user_ok & pass_ok;
  if (!ok) LK_DEBUG_IN(spans, kTarget, "Auth failed: credentials mismatch");
  return ok;
}

std::optional<std::string_view> header_text(const http::Request& request, std::string_view name) {
  auto it = request.find(name);
  if (it == request.end()) return std::nullopt;
  const std::string_view value = it->value();
  if (!is_visible_header_value(value)) return std::nullopt;
  return value;
}

bool has_basic_credentials(const http::Request& request, std::string_view expected_user,
                           std::string_view expected_password, const logging::SpanContext* spans) {
  const auto value = header_text(request, "Authorization");
  return value && check_basic_credentials(*value, expected_user, expected_password, spans);
}

}  // namespace larkspur::auth
