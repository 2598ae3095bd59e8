// Notifier: a wake-up event for one waiting task, optionally bounded by a time-out.
// notify() may be called from any thread; wait() only by the owning task, which must run on the
// executor the Notifier was created with (its strand), since the time-out timer lives there.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "util/thread_annotations.hpp"
#include "util/waiter.hpp"

namespace larkspur::util {

// A new strand of `ex` for one task. When `ex` is an io_context's own executor the strand wraps
// that executor directly rather than the type-erased `ex`: the result then fits in
// any_io_executor's inline storage, so the copies made on every completion allocate nothing.
inline boost::asio::any_io_executor make_task_strand(const boost::asio::any_io_executor& ex) {
  if (const auto* io = ex.target<boost::asio::io_context::executor_type>()) {
    return boost::asio::make_strand(*io);
  }
  return boost::asio::make_strand(ex);
}

class Notifier {
 public:
  explicit Notifier(boost::asio::any_io_executor ex)
      : core_(std::make_shared<Core>()), timer_(std::move(ex)) {}
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Wakes the waiter, or makes the next wait() return at once. Thread-safe.
  void notify() { core_->fire(true, nullptr); }

  // Completes with true once notified (a notification that came before the call counts),
  // or with false when `timeout` passes first. Owner only.
  boost::asio::awaitable<bool> wait(
      std::optional<std::chrono::steady_clock::duration> timeout = std::nullopt) {
    {
      MutexLock lk(core_->mu);
      if (core_->pending) {
        core_->pending = false;
        co_return true;
      }
    }
    const bool notified =
        co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(bool)>(
            [this, timeout](auto handler) {
              std::uint64_t gen;
              {
                MutexLock lk(core_->mu);
                if (core_->pending) {
                  core_->pending = false;
                  lk.unlock();
                  Waiter<bool>::complete(std::move(handler), true);
                  return;
                }
                core_->waiter.park(std::move(handler));
                gen = ++core_->generation;
              }
              if (timeout) {
                timer_.expires_after(*timeout);
                timer_.async_wait([core = core_, gen](boost::system::error_code ec) {
                  if (!ec) core->fire(false, &gen);
                });
              }
            },
            boost::asio::use_awaitable);
    // A wait that ended by notification leaves no armed timer behind to keep the runtime busy.
    if (notified && timeout) timer_.cancel();
    co_return notified;
  }

 private:
  // Shared with the pending timer wait, which may outlive the Notifier.
  struct Core {
    Mutex mu;
    bool pending GUARDED_BY(mu) = false;
    Waiter<bool> waiter GUARDED_BY(mu);
    // One per parked wait; a stale time-out finds it changed.
    std::uint64_t generation GUARDED_BY(mu) = 0;

    // Resumes the parked waiter with `value`; with no waiter, a notification (gen == nullptr)
    // is remembered and a time-out is dropped.
    void fire(bool value, const std::uint64_t* gen) EXCLUDES(mu) {
      Waiter<bool>::Handler h;
      {
        MutexLock lk(mu);
        if (gen != nullptr && *gen != generation) return;
        if (!waiter.parked()) {
          if (gen == nullptr) pending = true;
          return;
        }
        h = waiter.take();
      }
      Waiter<bool>::complete(std::move(h), value);
    }
  };

  std::shared_ptr<Core> core_;
  boost::asio::steady_timer timer_;  // touched only on the owner's executor
};

}  // namespace larkspur::util
