// Dispatcher: one task per stats type owning the registry of tag actors; DispatcherHandle: the
// cheap copyable handle through which the rest of the program reaches it.
//
// The dispatcher answers unknown tags, the tag limit and ListTags itself and forwards everything
// else to the tag's actor with a non-waiting send; a full channel anywhere answers Busy at once.
// The dispatcher stops when the last handle is gone; its actors drain their queues and stop.
// Thread safety: DispatcherHandle::send may be called from any task on any thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "storage/messages.hpp"
#include "util/channel.hpp"
#include "util/oneshot.hpp"

namespace larkspur::storage {

struct DispatcherOptions {
  std::uint64_t max_tags = 25;         // most actors active at once; at least 1
  std::uint64_t buffer_length = 691200;  // records per tag; at least 1
  // Idle period after which an actor offers to retire; zero disables retirement.
  // Configured in whole seconds; finer values are for tests.
  std::chrono::milliseconds idle_timeout{86400 * 1000};
  std::uint64_t request_channel_size = 8192;  // at least 1
  std::uint64_t actor_channel_size = 256;     // at least 1
};

// Completes (with nullopt) when the dispatcher task has ended.
using JoinHandle = util::OneShotReceiver<bool>;

template <class Stats>
class DispatcherHandle {
 public:
  DispatcherHandle() = default;

  // Sends one request and waits for its answer. A full request channel yields Busy at once; a
  // closed one, or a reply dropped without an answer, yields ChannelClosed. Logs nothing.
  boost::asio::awaitable<SendResult<Stats>> send(std::string tag, RequestKind<Stats> kind) const;

  // Takes the dispatcher task's join handle out of the shared slot; nullopt after the first call.
  std::optional<JoinHandle> take_join() const;

  // Drops this handle's request sender.
  void reset() { requests_.reset(); }

 private:
  template <class S>
  friend DispatcherHandle<S> start_dispatcher(boost::asio::any_io_executor, DispatcherOptions);

  struct JoinSlot {
    std::mutex mu;
    std::optional<JoinHandle> handle;  // guarded by mu
  };

  util::Sender<DispatcherRequest<Stats>> requests_;
  std::shared_ptr<JoinSlot> join_;
};

// Starts the dispatcher task on its own strand of `ex` and returns its handle.
template <class Stats>
DispatcherHandle<Stats> start_dispatcher(boost::asio::any_io_executor ex,
                                         DispatcherOptions options);

using ClientDispatcherHandle = DispatcherHandle<models::ClientStats>;
using ServerDispatcherHandle = DispatcherHandle<models::ServerStats>;

}  // namespace larkspur::storage
