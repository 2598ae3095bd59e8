// OneShot<T>: a channel for exactly one value, used for replies.
// The sender may be used from any thread; a sender destroyed without sending reads as closed
// (nullopt) on the receiving side; a value sent after the receiver is gone is dropped silently.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <utility>

#include "util/thread_annotations.hpp"
#include "util/waiter.hpp"

namespace larkspur::util {

namespace detail {
template <class T>
struct OneShotCore {
  Mutex mu;
  std::optional<T> value GUARDED_BY(mu);
  bool sender_done GUARDED_BY(mu) = false;  // sent, or dropped without a value
  bool receiver_gone GUARDED_BY(mu) = false;
  Waiter<> waiter GUARDED_BY(mu);
};
}  // namespace detail

template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  explicit OneShotSender(std::shared_ptr<detail::OneShotCore<T>> c) : core_(std::move(c)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& o) noexcept {
    finish(std::nullopt);
    core_ = std::move(o.core_);
    return *this;
  }
  ~OneShotSender() { finish(std::nullopt); }

  explicit operator bool() const { return static_cast<bool>(core_); }

  // Sends the value and consumes the sender.
  void send(T value) { finish(std::optional<T>(std::move(value))); }

 private:
  void finish(std::optional<T> value) {
    if (!core_) return;
    Waiter<>::Handler h;
    {
      MutexLock lk(core_->mu);
      core_->sender_done = true;
      if (!core_->receiver_gone) core_->value = std::move(value);
      h = core_->waiter.take();
    }
    Waiter<>::complete(std::move(h));
    core_.reset();
  }

  std::shared_ptr<detail::OneShotCore<T>> core_;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotCore<T>> c) : core_(std::move(c)) {}
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&&) noexcept = default;
  ~OneShotReceiver() {
    if (!core_) return;
    MutexLock lk(core_->mu);
    core_->receiver_gone = true;
    core_->value.reset();
  }

  // The value, or nullopt when the sender was dropped without one. Call at most once.
  boost::asio::awaitable<std::optional<T>> receive() {
    if (auto v = try_take()) co_return v;
    co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void()>(
        [this](auto handler) {
          MutexLock lk(core_->mu);
          if (core_->sender_done) {
            lk.unlock();
            Waiter<>::complete(std::move(handler));
            return;
          }
          core_->waiter.park(std::move(handler));
        },
        boost::asio::use_awaitable);
    co_return try_take();
  }

 private:
  std::optional<T> try_take() {
    MutexLock lk(core_->mu);
    if (!core_->sender_done) return std::nullopt;
    return std::exchange(core_->value, std::nullopt);
  }

  std::shared_ptr<detail::OneShotCore<T>> core_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot() {
  auto core = std::make_shared<detail::OneShotCore<T>>();
  return {OneShotSender<T>(core), OneShotReceiver<T>(core)};
}

}  // namespace larkspur::util
