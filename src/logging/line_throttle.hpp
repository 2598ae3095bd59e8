// LineThrottle: keeps one kind of repeated log line (say, one route's 503 failures) to at most one
// line per interval. The lines in between are only counted; the count is handed to the next line
// let through, or taken at the end, so the writer can say how many were held back.
//
// Thread safety: admit() and take_suppressed() may be called from any thread at once; each is a
// few relaxed atomic operations, no lock. The time is the caller's, so tests choose it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>

namespace larkspur::logging {

class LineThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  // Default: one line per second.
  explicit LineThrottle(Clock::duration interval = std::chrono::seconds(1));

  LineThrottle(const LineThrottle&) = delete;
  LineThrottle& operator=(const LineThrottle&) = delete;

  struct Admission {
    bool write = false;            // the line may be written
    std::uint64_t suppressed = 0;  // when it may: the lines held back since the last one written
  };

  // Asks to write one line at `now`. The first line, and the first one at least `interval` after
  // the last line let through, is let through; every other one is counted as suppressed.
  Admission admit(Clock::time_point now);

  // Takes the count of lines held back since the last one let through (0 when none), e.g. to
  // report it once the lines stop coming.
  std::uint64_t take_suppressed() { return suppressed_.exchange(0, std::memory_order_relaxed); }

 private:
  const std::int64_t interval_ns_;
  // Nanoseconds on Clock before which every line is held back.
  std::atomic<std::int64_t> open_at_ns_{std::numeric_limits<std::int64_t>::min()};
  std::atomic<std::uint64_t> suppressed_{0};
};

}  // namespace larkspur::logging
