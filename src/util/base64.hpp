// Base64 with the standard alphabet of RFC 4648 (A-Z a-z 0-9 + /, '=' padding), as used by
// HTTP Basic authentication. Pure functions; safe for concurrent use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace larkspur::util {

// Decodes `text` strictly: the length must be a multiple of four, padding is required, '=' may
// appear only as the last one or two characters, no whitespace or other characters anywhere, and
// the unused low bits of the last data character must be zero (only the canonical encoding of a
// byte string is accepted). Returns the decoded bytes, or nullopt when `text` is not such an
// encoding. The empty text decodes to the empty string.
std::optional<std::string> decode_base64_strict(std::string_view text);

// Encodes `bytes` with padding; decode_base64_strict(encode_base64(b)) == b.
std::string encode_base64(std::string_view bytes);

}  // namespace larkspur::util
