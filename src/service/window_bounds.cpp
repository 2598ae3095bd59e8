/*
 * Turns textual window bounds into storage bounds. A text of the form minus, digits, unit becomes
 * a relative bound; any other text must parse as a timestamp. parse_window parses from, then to.
 * For anchor "now" it resolves both against the given clock through storage::resolve_window and
 * returns them as absolute bounds.
 */
#include "service/window_bounds.hpp"

#include <cstdint>
#include <limits>

#include "util/time.hpp"

namespace larkspur::service {

namespace {

constexpr std::int64_t kMaxNanos = std::numeric_limits<std::int64_t>::max();

// Nanoseconds per unit letter, or 0 when it is not one.
std::int64_t unit_nanos(char unit) {
  switch (unit) {
    case 's':
      return 1'000'000'000;
    case 'm':
      return 60'000'000'000;
    case 'h':
      return 3'600'000'000'000;
    case 'd':
      return 86'400'000'000'000;
    default:
      return 0;
  }
}

// "-<digits><unit>" as nanoseconds back (saturated), or nullopt.
std::optional<std::int64_t> relative_nanos(std::string_view text) {
  // Needs at least the sign, one digit and a unit letter, so "-s" is refused.
  if (text.size() < 3 || text.front() != '-') return std::nullopt;
  const std::int64_t unit = unit_nanos(text.back());
  if (unit == 0) return std::nullopt;
  std::int64_t n = 0;
  // Reads only the characters between the sign and the unit: "-90m" reads 90, giving 90 ×
  // 60'000'000'000 = 5'400'000'000'000 ns.
  for (char c : text.substr(1, text.size() - 2)) {
    if (c < '0' || c > '9') return std::nullopt;
    // Clamps before n * 10 + digit could pass the int64 maximum. Once clamped, n stays above the
    // limit, so every later digit clamps too.
    if (n > (kMaxNanos - (c - '0')) / 10) {
      n = kMaxNanos;  // keeps reading: the rest must still be digits
    } else {
      n = n * 10 + (c - '0');
    }
  }
  std::int64_t nanos = 0;
  // A count that fits but whose product with the unit does not, such as "-200000d", also
  // saturates.
  if (__builtin_mul_overflow(n, unit, &nanos)) return kMaxNanos;
  return nanos;
}

}  // namespace

util::Result<storage::WindowBound> parse_window_bound(std::string_view name,
                                                      std::string_view text) {
  // Tried first, so a relative text never reaches the timestamp parser.
  if (auto back = relative_nanos(text)) {
    return storage::WindowBound{storage::WindowBound::Kind::Relative, *back};
  }
  const util::ParsedTimestamp t = util::parse_timestamp(text);
  if (t.status == util::TimestampParse::Ok) {
    return storage::WindowBound{storage::WindowBound::Kind::Absolute, t.nanos};
  }
  return util::Err{"invalid " + std::string(name) + ": '" + std::string(text) + "'"};
}

util::Result<storage::Window> parse_window(const std::optional<std::string>& from,
                                           const std::optional<std::string>& to,
                                           const std::optional<std::string>& anchor,
                                           std::int64_t now) {
  storage::Window w;
  if (from) {
    auto b = parse_window_bound("from", *from);
    if (!b) return util::Err{b.error()};
    w.from = b.value();
  }
  if (to) {
    auto b = parse_window_bound("to", *to);
    if (!b) return util::Err{b.error()};
    w.to = b.value();
  }
  // With the default anchor, relative bounds stay relative for the tag's owner to resolve.
  if (!anchor || *anchor == "newest") return w;
  if (*anchor != "now") return util::Err{"invalid anchor: '" + *anchor + "'"};
  const storage::TimeRange range = storage::resolve_window(w, now);
  storage::Window at_now;
  // from is rewritten only when it was given, but to is taken from the resolved range whenever
  // that range has one.
  if (w.from) at_now.from = storage::WindowBound{storage::WindowBound::Kind::Absolute, range.from};
  if (range.to) at_now.to = storage::WindowBound{storage::WindowBound::Kind::Absolute, *range.to};
  return at_now;
}

}  // namespace larkspur::service
