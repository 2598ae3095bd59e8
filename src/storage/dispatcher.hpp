// Dispatcher: one task per stats type owning the registry of tag actors; DispatcherHandle: the
// cheap copyable handle through which the rest of the program reaches it.
//
// The dispatcher answers unknown tags, the tag limit and ListTags itself and forwards everything
// else to the tag's actor with a non-waiting send; a full channel anywhere answers Busy at once.
// It never touches the disk itself: a tag's files are read back (or its log opened) by a job on
// DispatcherOptions::blocking_executor, while the commands for that tag wait in its actor's
// channel and other tags' commands keep flowing.
// Lifecycle: the dispatcher stops when the last handle is gone. It then waits for the jobs still
// reading files, drops every actor's command sender and waits until every actor task has ended
// (each holds a completion token); only then does its own task end, which completes the join
// handle. Whoever awaits the join handle has nothing of the engine left running.
// Thread safety: DispatcherHandle::send and submit may be called from any task on any thread.
// Besides the mutexes inside channels, one-shot replies and notifiers, the engine's locks are the
// join slot's (held only while the join handle is taken out), each watch queue's and the watcher
// slots', and with persistence the tag logs' (the actor appends under one; the dispatcher's retire
// takes both) and the flusher's signal.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "persistence/store.hpp"
#include "storage/messages.hpp"
#include "storage/restore.hpp"
#include "storage/tag_actor.hpp"
#include "util/channel.hpp"
#include "util/oneshot.hpp"
#include "util/thread_annotations.hpp"

namespace larkspur::storage {

struct DispatcherOptions {
  std::uint64_t max_tags = 25;           // most actors active at once; at least 1
  std::uint64_t buffer_length = 691200;  // records per tag; at least 1
  // Idle period after which an actor offers to retire; zero disables retirement.
  // Configured in whole seconds; finer values are for tests.
  std::chrono::milliseconds idle_timeout{86400 * 1000};
  std::uint64_t request_channel_size = 8192;  // at least 1
  std::uint64_t actor_channel_size = 256;     // at least 1
  // Where every tag's records are persisted; null keeps them in memory only. A retired tag's
  // records are removed from it.
  std::shared_ptr<persistence::Store> store;
  // With store: where the blocking file work of a tag that gets an actor runs (reading a tag left
  // on disk back, opening a new tag's log, deleting its stale files). Default (empty): posted to
  // the executor the dispatcher was started on, which suits a test driving the engine by hand;
  // the service passes a thread pool's, so that no worker thread waits for the disk.
  boost::asio::any_io_executor blocking_executor;
};

// Completes (with nullopt) when the dispatcher task has ended, after every actor it started.
using JoinHandle = util::OneShotReceiver<bool>;

// Capacity of every dispatcher's idle channel.
inline constexpr std::size_t kIdleChannelCapacity = 256;

// Starts a tag actor task on `strand` (the executor of start.commands' Notifier). The default is
// spawn_tag_actor; tests substitute their own to stand in for actors.
template <class Stats>
using ActorLauncher = std::function<void(boost::asio::any_io_executor, ActorStart<Stats>)>;

template <class Stats>
using ReplyReceiver = util::OneShotReceiver<DispatcherResponse<Stats>>;

template <class Stats>
class DispatcherHandle {
 public:
  DispatcherHandle() = default;

  // Sends one request and waits for its answer. The request is queued by the call itself; the
  // returned awaitable waits. A full request channel yields Busy at once; a closed one, or a
  // reply dropped without an answer, yields ChannelClosed. Logs nothing.
  boost::asio::awaitable<SendResult<Stats>> send(std::string tag, RequestKind<Stats> kind) const;

  // The non-waiting half of send(): queues the request and returns the receiver of its reply, or
  // returns the immediate outcome (Busy when the request channel is full, ChannelClosed when the
  // dispatcher is gone or the handle was reset).
  using Submission = std::variant<ReplyReceiver<Stats>, SendResult<Stats>>;
  Submission submit(std::string tag, RequestKind<Stats> kind) const;

  // The waiting half: the reply, or ChannelClosed when its sender was dropped without one.
  static boost::asio::awaitable<SendResult<Stats>> await_reply(ReplyReceiver<Stats> reply);

  // Takes the dispatcher task's join handle out of the shared slot; nullopt after the first call.
  std::optional<JoinHandle> take_join() const;

  // Drops this handle's request sender.
  void reset() { requests_.reset(); }

  // The most requests a caller may keep in flight without meeting a full channel while nothing
  // else is queued: the smaller of the request and actor channel sizes.
  std::size_t window() const { return window_; }

  // DispatcherOptions::max_tags: the most tags held at once.
  std::uint64_t max_tags() const { return max_tags_; }

 private:
  template <class S>
  friend DispatcherHandle<S> start_dispatcher(boost::asio::any_io_executor, DispatcherOptions,
                                              ActorLauncher<S>, std::vector<RestoredTag<S>>);

  struct JoinSlot {
    util::Mutex mu;
    std::optional<JoinHandle> handle GUARDED_BY(mu);
  };

  util::Sender<DispatcherRequest<Stats>> requests_;
  std::shared_ptr<JoinSlot> join_;
  std::size_t window_ = 1;
  std::uint64_t max_tags_ = 0;
};

// Starts the dispatcher task on its own strand of `ex` and returns its handle. Every actor runs
// on a strand of its own, also made from `ex`.
template <class Stats>
DispatcherHandle<Stats> start_dispatcher(boost::asio::any_io_executor ex, DispatcherOptions options,
                                         std::vector<RestoredTag<Stats>> restored = {});

// As above, with `launcher` starting the actor tasks instead of spawn_tag_actor, and an actor
// started at once for each tag in `restored` (at most max_tags of them).
template <class Stats>
DispatcherHandle<Stats> start_dispatcher(boost::asio::any_io_executor ex, DispatcherOptions options,
                                         ActorLauncher<Stats> launcher,
                                         std::vector<RestoredTag<Stats>> restored = {});

extern template class DispatcherHandle<models::ClientStats>;
extern template class DispatcherHandle<models::ServerStats>;
extern template DispatcherHandle<models::ClientStats> start_dispatcher(
    boost::asio::any_io_executor, DispatcherOptions, std::vector<RestoredTag<models::ClientStats>>);
extern template DispatcherHandle<models::ServerStats> start_dispatcher(
    boost::asio::any_io_executor, DispatcherOptions, std::vector<RestoredTag<models::ServerStats>>);
extern template DispatcherHandle<models::ClientStats> start_dispatcher(
    boost::asio::any_io_executor, DispatcherOptions, ActorLauncher<models::ClientStats>,
    std::vector<RestoredTag<models::ClientStats>>);
extern template DispatcherHandle<models::ServerStats> start_dispatcher(
    boost::asio::any_io_executor, DispatcherOptions, ActorLauncher<models::ServerStats>,
    std::vector<RestoredTag<models::ServerStats>>);

using ClientDispatcherHandle = DispatcherHandle<models::ClientStats>;
using ServerDispatcherHandle = DispatcherHandle<models::ServerStats>;

}  // namespace larkspur::storage
