// The time-window parameters `from` and `to` of the window queries (range, summary, overview): an
// RFC 3339 date-time, read as payload timestamps are, or a duration back from the tag's newest
// record (or from now, with `anchor` "now"), `-<n><unit>` with n a decimal integer and unit one
// of s, m, h, d (lower case).
// Pure functions; safe for concurrent use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "storage/window.hpp"
#include "util/result.hpp"

namespace larkspur::service {

// `text` as the bound `name` ("from" or "to"); otherwise "invalid <name>: '<text>'". A relative
// duration too long for 64-bit nanoseconds reaches back as far as they go.
util::Result<storage::WindowBound> parse_window_bound(std::string_view name, std::string_view text);

// Both bounds, each only when given; the first failure (from, then to, then anchor). `anchor`:
// absent or "newest", relative bounds count back from the tag's newest record (resolved by its
// owner); "now", they count back from `now` (the wall clock, ns since the epoch), made absolute
// here, and a relative `from` without `to` ends the window at `now` (inclusive); otherwise
// "invalid anchor: '<text>'".
util::Result<storage::Window> parse_window(const std::optional<std::string>& from,
                                           const std::optional<std::string>& to,
                                           const std::optional<std::string>& anchor,
                                           std::int64_t now);

}  // namespace larkspur::service
