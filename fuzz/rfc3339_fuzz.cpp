// Fuzz target: arbitrary bytes as an RFC 3339 timestamp. Parsing must never crash; an accepted
// instant is written by format_timestamp in a form that parses back to the same nanoseconds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "util/time.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using larkspur::util::TimestampParse;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = larkspur::util::parse_timestamp(text);
  if (parsed.status != TimestampParse::Ok) return 0;

  const std::string formatted = larkspur::util::format_timestamp(parsed.nanos);
  if (formatted.size() != 30 || formatted.back() != 'Z') std::abort();
  const auto again = larkspur::util::parse_timestamp(formatted);
  if (again.status != TimestampParse::Ok || again.nanos != parsed.nanos) std::abort();
  if (larkspur::util::format_timestamp(again.nanos) != formatted) std::abort();
  return 0;
}
