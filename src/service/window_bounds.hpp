// The time-window parameters `from` and `to` of the window queries (range, summary): an RFC 3339
// date-time, read as payload timestamps are, or a duration back from the tag's newest record,
// `-<n><unit>` with n a decimal integer and unit one of s, m, h, d (lower case).
// Pure functions; safe for concurrent use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "storage/window.hpp"
#include "util/result.hpp"

namespace larkspur::service {

// `text` as the bound `name` ("from" or "to"); otherwise "invalid <name>: '<text>'". A relative
// duration too long for 64-bit nanoseconds reaches back as far as they go.
util::Result<storage::WindowBound> parse_window_bound(std::string_view name, std::string_view text);

// Both bounds, each only when given; the first failure (from, then to).
util::Result<storage::Window> parse_window(const std::optional<std::string>& from,
                                           const std::optional<std::string>& to);

}  // namespace larkspur::service
