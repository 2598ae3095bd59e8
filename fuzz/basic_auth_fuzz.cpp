// Fuzz target: the input is split at its first two '\n' bytes into an Authorization header value,
// an expected user and an expected password. The check on the raw header must not crash; the
// canonical header for the expected credentials must be accepted, and one for a different
// password refused.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "auth/basic_auth.hpp"
#include "util/base64.hpp"
#include "util/json_text.hpp"

namespace {

std::string_view take_line(std::string_view& rest) {
  auto nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
  return line;
}

std::string basic_header(std::string_view user, std::string_view password) {
  std::string credentials(user);
  credentials += ':';
  credentials += password;
  return "Basic " + larkspur::util::encode_base64(credentials);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string_view header = take_line(rest);
  const std::string_view user = take_line(rest);
  const std::string_view password = rest;

  using larkspur::auth::check_basic_credentials;
  (void)check_basic_credentials(header, user, password);
  (void)larkspur::auth::is_visible_header_value(header);

  // Decoded credentials are compared as text with invalid UTF-8 replaced, and the user name ends
  // at the first ':', so only such credentials can match themselves.
  if (user.find(':') == std::string_view::npos && larkspur::util::is_valid_utf8(user) &&
      larkspur::util::is_valid_utf8(password)) {
    if (!check_basic_credentials(basic_header(user, password), user, password)) std::abort();
  }
  std::string other(password);
  other += 'x';
  if (check_basic_credentials(basic_header(user, other), user, password)) std::abort();
  return 0;
}
