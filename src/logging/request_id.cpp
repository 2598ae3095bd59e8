#include "logging/request_id.hpp"

#include <chrono>

namespace larkspur::logging {

std::uint64_t request_id_seed() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms < 0) return 0;
  return static_cast<std::uint64_t>(ms) & kRequestIdMask;
}

std::string format_request_id(std::uint64_t v) {
  static constexpr char kHex[] = "0123456789abcdef";
  v &= kRequestIdMask;
  std::string out(10, '0');
  for (int i = 9; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = kHex[v & 0xF];
    v >>= 4;
  }
  return out;
}

}  // namespace larkspur::logging
