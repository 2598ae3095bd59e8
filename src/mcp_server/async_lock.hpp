// AsyncLock: a lock a coroutine may hold across suspensions, handed to waiting coroutines one at
// a time in the order they asked. Used to keep the pieces of one SSE event together on a session
// stream that several POSTs write to.
//
// Thread safety: lock() and the release by a Guard may run on any thread; a waiter is resumed on
// its own executor (util::Waiter), possibly within the release.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <utility>

#include "util/thread_annotations.hpp"
#include "util/waiter.hpp"

namespace larkspur::mcp_server {

class AsyncLock {
 public:
  // Holds the lock until destroyed. REQUIRES: the lock outlives its guard.
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncLock* lock) : lock_(lock) {}
    Guard(Guard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        release();
        lock_ = std::exchange(o.lock_, nullptr);
      }
      return *this;
    }
    ~Guard() { release(); }

    void release() {
      if (lock_ != nullptr) std::exchange(lock_, nullptr)->unlock();
    }

   private:
    AsyncLock* lock_ = nullptr;
  };

  AsyncLock() = default;
  AsyncLock(const AsyncLock&) = delete;
  AsyncLock& operator=(const AsyncLock&) = delete;

  // Waits until the lock is free and this caller's turn has come.
  boost::asio::awaitable<Guard> lock() EXCLUDES(mu_) {
    {
      util::MutexLock lk(mu_);
      if (!held_) {
        held_ = true;
        co_return Guard(this);
      }
    }
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
        [this](auto handler) {
          util::MutexLock lk(mu_);
          if (!held_) {
            held_ = true;
            lk.unlock();
            util::Waiter<>::complete(std::move(handler));
            return;
          }
          waiting_.emplace_back(std::move(handler));
        },
        boost::asio::use_awaitable);
    co_return Guard(this);  // handed over by unlock() still held
  }

 private:
  void unlock() EXCLUDES(mu_) {
    util::Waiter<>::Handler next;
    {
      util::MutexLock lk(mu_);
      if (waiting_.empty()) {
        held_ = false;
        return;
      }
      next = std::move(waiting_.front());
      waiting_.pop_front();
    }
    util::Waiter<>::complete(std::move(next));
  }

  util::Mutex mu_;
  bool held_ GUARDED_BY(mu_) = false;
  std::deque<util::Waiter<>::Handler> waiting_ GUARDED_BY(mu_);  // oldest first
};

}  // namespace larkspur::mcp_server
