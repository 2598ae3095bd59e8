#include "logging/line_throttle.hpp"

namespace larkspur::logging {

LineThrottle::LineThrottle(Clock::duration interval)
    : interval_ns_(std::chrono::duration_cast<std::chrono::nanoseconds>(interval).count()) {}

LineThrottle::Admission LineThrottle::admit(Clock::time_point now) {
  const std::int64_t t =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  std::int64_t open_at = open_at_ns_.load(std::memory_order_relaxed);
  // Of the threads that find the window open, the one that moves it on writes the line. A count
  // added by a thread that lost the race after this exchange goes to the next line: none is lost.
  if (t >= open_at &&
      open_at_ns_.compare_exchange_strong(open_at, t + interval_ns_, std::memory_order_relaxed)) {
    return {true, suppressed_.exchange(0, std::memory_order_relaxed)};
  }
  suppressed_.fetch_add(1, std::memory_order_relaxed);
  return {false, 0};
}

}  // namespace larkspur::logging
