// Test support for the concurrency stress tests: runs one io_context on several threads until it
// runs out of work, with a bound instead of a hang. Header-only; called by the test's own thread.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <thread>
#include <vector>

#include "util/thread_annotations.hpp"

namespace larkspur::testing {

// Runs `ctx` on `threads` threads until it has no work left, and joins them. False when that
// takes longer than `limit`: a task that is never resumed (a lost wake-up) keeps the io_context
// busy for ever, so the io_context is then stopped and the test fails rather than hangs.
inline bool run_until_done(boost::asio::io_context& ctx, int threads,
                           std::chrono::seconds limit = std::chrono::seconds(60)) {
  util::Mutex mu;
  util::CondVar finished;
  int running = threads;
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) {
    pool.emplace_back([&] {
      ctx.run();
      util::MutexLock lk(mu);
      if (--running == 0) finished.notify_all();
    });
  }
  bool done;
  {
    util::MutexLock lk(mu);
    done = finished.wait_for(mu, limit, [&] { return running == 0; });
  }
  if (!done) ctx.stop();
  for (auto& t : pool) t.join();
  return done;
}

}  // namespace larkspur::testing
