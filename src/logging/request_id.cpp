/*
 * Seeds the request ID counter from the wall clock and writes any value as exactly ten hex digits
 * of its low 40 bits.
 */
#include "logging/request_id.hpp"

#include <chrono>

#include "util/hex.hpp"

namespace larkspur::logging {

std::uint64_t request_id_seed() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // A clock reading before the epoch seeds zero.
  if (ms < 0) return 0;
  return static_cast<std::uint64_t>(ms) & kRequestIdMask;
}

std::string format_request_id(std::uint64_t v) {
  std::string out;
  util::append_hex(out, v & kRequestIdMask, 10);
  return out;
}

}  // namespace larkspur::logging
