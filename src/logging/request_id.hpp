// Request IDs: a shared 40-bit counter, seeded from the start-up wall clock, written as
// 10 lower-case hex digits. next() is one atomic fetch-and-add; safe from any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

namespace larkspur::logging {

inline constexpr std::uint64_t kRequestIdMask = (std::uint64_t{1} << 40) - 1;

// Start-up wall clock in milliseconds, low 40 bits; 0 before the epoch.
std::uint64_t request_id_seed();

// `v` mod 2^40 as exactly 10 lower-case hex digits.
std::string format_request_id(std::uint64_t v);

class RequestCounter {
 public:
  explicit RequestCounter(std::uint64_t seed) : next_(seed) {}
  // Takes the current value and advances the counter; returns the formatted ID.
  std::string next() { return format_request_id(next_.fetch_add(1, std::memory_order_relaxed)); }

 private:
  std::atomic<std::uint64_t> next_;
};

}  // namespace larkspur::logging
