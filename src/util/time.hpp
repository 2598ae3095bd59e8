// RFC 3339 timestamps as signed 64-bit nanoseconds since the Unix epoch (UTC).
// Pure functions; safe for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace larkspur::util {

enum class TimestampParse {
  Ok,          // `nanos` holds the instant
  Invalid,     // not an RFC 3339 date-time
  OutOfRange,  // a valid date-time outside the signed 64-bit nanosecond range
};

struct ParsedTimestamp {
  TimestampParse status;
  std::int64_t nanos;  // valid when status == Ok
};

// Parses an RFC 3339 date-time with a Z or +-hh:mm offset and optional fractional seconds, and
// converts it to UTC nanoseconds with overflow detected.
ParsedTimestamp parse_timestamp(std::string_view text);

// YYYY-MM-DDTHH:MM:SS.fffffffffZ, always nine fractional digits (flooring division, so instants
// before 1970 come out right).
std::string format_timestamp(std::int64_t nanos);
void append_timestamp(std::string& out, std::int64_t nanos);

// The wall clock now, nanoseconds since the Unix epoch.
inline std::int64_t wall_clock_nanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Log text of a duration in seconds, trailing zeros dropped: "86400s", "22.5s", "0.02s".
std::string duration_text(std::chrono::nanoseconds d);
// Log text of a monotonic instant: its seconds on the monotonic clock, "Instant(1234.500000000s)".
std::string instant_text(std::chrono::steady_clock::time_point t);

}  // namespace larkspur::util
