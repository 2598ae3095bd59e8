// AsyncLock under real concurrency: tasks on strands of their own, on an io_context run by several
// threads, take the lock, hold it across suspensions and release it, as concurrent POSTs do on
// one SSE session. Checks mutual exclusion, that every lock() is granted, and that the holders'
// writes are visible to the next holder (ThreadSanitizer, under `make test-tsan`, reports a
// hand-over without a happens-before edge). Nothing about timing.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

#include "mcp_server/async_lock.hpp"
#include "util/threaded_run.hpp"

namespace larkspur::mcp_server {
namespace {

namespace asio = boost::asio;

TEST(AsyncLockStress, HoldersExcludeEachOtherAndEveryLockIsGranted) {
  struct Case {
    const char* name;
    int suspensions_while_held;  // trips through the io_context's queue per holding
  };
  const Case cases[] = {
      {"released without suspending", 0},
      {"held across suspensions", 2},
  };
  constexpr int kThreads = 4;
  constexpr int kTasks = 8;
  constexpr int kRoundsPerTask = 800;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    asio::io_context ctx(kThreads);
    AsyncLock lock;
    std::atomic<int> holders{0};
    int overlaps = 0;          // written only by a holder
    long guarded_counter = 0;  // plain: only the lock orders the holders' writes
    std::vector<int> rounds(kTasks, 0);
    for (int t = 0; t < kTasks; ++t) {
      asio::co_spawn(
          asio::make_strand(ctx),
          [&, t, suspensions = tc.suspensions_while_held]() -> asio::awaitable<void> {
            const auto ex = co_await asio::this_coro::executor;
            for (int r = 0; r < kRoundsPerTask; ++r) {
              AsyncLock::Guard guard = co_await lock.lock();
              if (holders.fetch_add(1) != 0) ++overlaps;
              const long before = guarded_counter;
              for (int s = 0; s < suspensions; ++s) co_await asio::post(ex, asio::use_awaitable);
              guarded_counter = before + 1;
              holders.fetch_sub(1);
              guard.release();
              ++rounds[t];
              // Let another task ask before this one asks again.
              co_await asio::post(ex, asio::use_awaitable);
            }
          },
          asio::detached);
    }
    ASSERT_TRUE(larkspur::testing::run_until_done(ctx, kThreads)) << "a lock() was never granted";
    EXPECT_EQ(overlaps, 0);
    EXPECT_EQ(guarded_counter, static_cast<long>(kTasks) * kRoundsPerTask);
    for (int t = 0; t < kTasks; ++t) EXPECT_EQ(rounds[t], kRoundsPerTask) << "task " << t;
  }
}

}  // namespace
}  // namespace larkspur::mcp_server
