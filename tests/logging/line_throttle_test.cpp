/*
 * Tests LineThrottle, which admits at most one line per second, counting the window from the last
 * line written, not the last line seen. Each admit returns whether to write and, on a write, how
 * many lines were refused since the previous write. Refused lines after the last write wait in the
 * cell until take_suppressed drains them. A second test checks that concurrent admits at one
 * instant still write once and lose no count.
 */
#include "logging/line_throttle.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace larkspur::logging {
namespace {

using namespace std::chrono_literals;
using Clock = LineThrottle::Clock;

// One cell fed lines at chosen times: which are written, and the count each written one carries.
TEST(LineThrottle, OneLinePerIntervalCarryingTheCountLeftOut) {
  struct Step {
    const char* name;
    // Offset from the start point; Clock is LineThrottle::Clock.
    Clock::duration at;  // since the start
    bool write;
    std::uint64_t suppressed;
  };
  // Trace: 0ms is written; 0, 400 and 999ms are refused, so 1000ms carries 3. 1001ms is refused
  // and is carried by 10s. 10500ms is refused, and 11s is written because it is a full second
  // after 10s.
  const Step steps[] = {
      {"first line is written", 0ms, true, 0},
      {"same instant", 0ms, false, 0},
      {"inside the second", 400ms, false, 0},
      {"just before the second ends", 999ms, false, 0},
      {"a second after the last written", 1000ms, true, 3},
      {"right after", 1001ms, false, 0},
      {"long quiet, then one", 10s, true, 1},
      {"the next within the second", 10500ms, false, 0},
      {"window counts from the last written, not the last seen", 11s, true, 1},
  };
  LineThrottle cell;
  const Clock::time_point start{1h};
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    const auto a = cell.admit(start + s.at);
    EXPECT_EQ(a.write, s.write);
    EXPECT_EQ(a.suppressed, s.suppressed);
  }
  // The count was handed to the line written at 11s, so nothing is pending.
  EXPECT_EQ(cell.take_suppressed(), 0u);
  EXPECT_FALSE(cell.admit(start + 11s + 1ms).write);
  // The refused line at 11s+1ms is counted in the cell, and taking it resets the count to zero.
  EXPECT_EQ(cell.take_suppressed(), 1u) << "taken once the lines stop coming";
  EXPECT_EQ(cell.take_suppressed(), 0u);
}

// Many threads at once at one instant: one line is written, and no line goes uncounted.
TEST(LineThrottle, ConcurrentLinesAreWrittenOnceAndAllCounted) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 20000;
  LineThrottle cell;
  std::atomic<int> written{0};
  std::atomic<std::uint64_t> reported{0};
  const Clock::time_point now{5s};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) {
        const auto a = cell.admit(now);
        if (a.write) ++written;
        reported += a.suppressed;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(written.load(), 1);
  // 80000 admits at one instant give one write; each of the other 79999 must be reported by a
  // write or still pending in the cell.
  EXPECT_EQ(reported.load() + cell.take_suppressed(), std::uint64_t{kThreads * kPerThread - 1});
}

}  // namespace
}  // namespace larkspur::logging
