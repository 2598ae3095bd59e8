// BoundedChannel<T>: a multi-producer, single-consumer queue of fixed capacity.
//
// Senders are cheap copyable handles; the channel closes when the last Sender is destroyed, and
// the Receiver then drains every queued item before it reports Closed. (Asio's experimental
// channel discards queued items on close, which would drop replies; this one never does.)
// Destroying the Receiver destroys what is still queued and fails later sends with Closed.
//
// Thread safety: Senders may be used from any thread. The Receiver belongs to one task, which must
// run on the executor of the Notifier the channel was made with; several channels may share one
// Notifier so that their task can wait on all of them at once.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "util/notifier.hpp"
#include "util/thread_annotations.hpp"
#include "util/waiter.hpp"

namespace larkspur::util {

enum class SendStatus { Queued, Full, Closed };
enum class ReceiveStatus { Item, Empty, Closed };

namespace detail {

// A FIFO on a power-of-two ring that grows when full and keeps its slots afterwards, so a
// channel in steady use allocates nothing per item (a std::deque allocates and frees a block
// every few items). It never grows beyond the most items ever queued at once.
template <class T>
class RingQueue {
 public:
  RingQueue() = default;
  RingQueue(RingQueue&& o) noexcept
      : slots_(std::move(o.slots_)),
        head_(std::exchange(o.head_, 0)),
        size_(std::exchange(o.size_, 0)) {}
  RingQueue& operator=(RingQueue&& o) noexcept {
    slots_ = std::move(o.slots_);
    head_ = std::exchange(o.head_, 0);
    size_ = std::exchange(o.size_, 0);
    return *this;
  }

  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  T& front() { return slots_[head_]; }

  void push_back(T&& item) {
    if (size_ == slots_.size()) grow();
    slots_[(head_ + size_) & (slots_.size() - 1)] = std::move(item);
    ++size_;
  }
  // Leaves a default-constructed item in the slot, so nothing the item owned stays alive.
  void pop_front() {
    slots_[head_] = T{};
    head_ = (head_ + 1) & (slots_.size() - 1);
    --size_;
  }

 private:
  void grow() {
    std::vector<T> bigger(slots_.empty() ? 4 : slots_.size() * 2);
    for (std::size_t i = 0; i < size_; ++i) {
      bigger[i] = std::move(slots_[(head_ + i) & (slots_.size() - 1)]);
    }
    slots_ = std::move(bigger);
    head_ = 0;
  }

  std::vector<T> slots_;  // size is 0 or a power of two
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

template <class T>
struct ChannelCore {
  ChannelCore(std::size_t cap, std::shared_ptr<Notifier> n)
      : capacity(cap), notifier(std::move(n)) {}

  struct BlockedSend {
    T* item;  // lives in the suspended sender's coroutine frame
    Waiter<SendStatus> waiter;
  };

  const std::size_t capacity;
  const std::shared_ptr<Notifier> notifier;  // the receiver's

  Mutex mu;
  RingQueue<T> items GUARDED_BY(mu);
  std::deque<BlockedSend> blocked GUARDED_BY(mu);  // senders waiting for room, oldest first
  std::size_t senders GUARDED_BY(mu) = 1;
  bool receiver_alive GUARDED_BY(mu) = true;
};

}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  Sender(const Sender& o) : core_(o.core_) {
    if (core_) {
      MutexLock lk(core_->mu);
      ++core_->senders;
    }
  }
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender o) noexcept {
    std::swap(core_, o.core_);
    return *this;
  }
  ~Sender() { reset(); }

  explicit operator bool() const { return static_cast<bool>(core_); }

  // Drops this handle; the last one to go closes the channel.
  void reset() {
    if (!core_) return;
    bool last;
    {
      MutexLock lk(core_->mu);
      last = --core_->senders == 0;
    }
    if (last) core_->notifier->notify();
    core_.reset();
  }

  // Never waits. Moves from `item` only when the result is Queued; on Full or Closed the caller
  // keeps it (and so, for example, the reply channel it carries).
  SendStatus try_send(T& item) const {
    bool was_empty;
    {
      MutexLock lk(core_->mu);
      if (!core_->receiver_alive) return SendStatus::Closed;
      if (core_->items.size() >= core_->capacity || !core_->blocked.empty()) {
        return SendStatus::Full;
      }
      was_empty = core_->items.empty();
      core_->items.push_back(std::move(item));
    }
    if (was_empty) core_->notifier->notify();
    return SendStatus::Queued;
  }

  // Waits for room. Completes with Queued, or with Closed (the item is then dropped) when the
  // receiver is gone.
  boost::asio::awaitable<SendStatus> send(T item) const {
    auto status = try_send(item);
    if (status != SendStatus::Full) co_return status;
    co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                                   void(SendStatus)>(
        [this, &item](auto handler) {
          bool was_empty = false;
          {
            MutexLock lk(core_->mu);
            if (!core_->receiver_alive) {
              lk.unlock();
              Waiter<SendStatus>::complete(std::move(handler), SendStatus::Closed);
              return;
            }
            if (core_->items.size() < core_->capacity && core_->blocked.empty()) {
              was_empty = core_->items.empty();
              core_->items.push_back(std::move(item));
              lk.unlock();
              if (was_empty) core_->notifier->notify();
              Waiter<SendStatus>::complete(std::move(handler), SendStatus::Queued);
              return;
            }
            typename detail::ChannelCore<T>::BlockedSend b{&item, {}};
            b.waiter.park(std::move(handler));
            core_->blocked.push_back(std::move(b));
          }
        },
        boost::asio::use_awaitable);
  }

 private:
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    close();
    core_ = std::move(o.core_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // Never waits. Closed only once every sender is gone and nothing is left queued.
  ReceiveStatus try_receive(T& out) {
    Waiter<SendStatus>::Handler unblocked;
    {
      MutexLock lk(core_->mu);
      if (core_->items.empty()) {
        return core_->senders == 0 ? ReceiveStatus::Closed : ReceiveStatus::Empty;
      }
      out = std::move(core_->items.front());
      core_->items.pop_front();
      if (!core_->blocked.empty()) {
        auto& b = core_->blocked.front();
        core_->items.push_back(std::move(*b.item));
        unblocked = b.waiter.take();
        core_->blocked.pop_front();
      }
    }
    if (unblocked) Waiter<SendStatus>::complete(std::move(unblocked), SendStatus::Queued);
    return ReceiveStatus::Item;
  }

  // The next item, or nullopt once the channel is closed and drained.
  boost::asio::awaitable<std::optional<T>> receive() {
    for (;;) {
      T item;
      switch (try_receive(item)) {
        case ReceiveStatus::Item:
          co_return std::optional<T>(std::move(item));
        case ReceiveStatus::Closed:
          co_return std::nullopt;
        case ReceiveStatus::Empty:
          break;
      }
      co_await core_->notifier->wait();
    }
  }

  Notifier& notifier() { return *core_->notifier; }

  std::size_t size() const {
    MutexLock lk(core_->mu);
    return core_->items.size();
  }

 private:
  void close() {
    if (!core_) return;
    detail::RingQueue<T> dropped;
    std::deque<typename detail::ChannelCore<T>::BlockedSend> blocked;
    {
      MutexLock lk(core_->mu);
      core_->receiver_alive = false;
      dropped = std::move(core_->items);
      blocked.swap(core_->blocked);
    }
    for (auto& b : blocked) Waiter<SendStatus>::complete(b.waiter.take(), SendStatus::Closed);
    core_.reset();
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

// Makes a channel of `capacity` (at least 1) items whose receiver waits on `notifier`.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity,
                                               std::shared_ptr<Notifier> notifier) {
  auto core = std::make_shared<detail::ChannelCore<T>>(capacity, std::move(notifier));
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace larkspur::util
