// TagActor: the task that owns one tag's TagBuffer. It answers ActorCommands from its bounded
// command channel one at a time, tells the dispatcher when it has been idle, and ends once the
// dispatcher drops the command sender and every queued command is answered; the dispatcher joins
// it through the completion token the task holds until its very end.
// A TagActor object is owned by its task alone; nothing in it is shared or locked.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "persistence/store.hpp"
#include "storage/messages.hpp"
#include "storage/tag_buffer.hpp"
#include "storage/watchers.hpp"
#include "util/channel.hpp"

namespace larkspur::storage {

// Nothing is ever sent on it: a task holds a CompletionToken (a sender) for its whole life, and
// the channel reports Closed to its receiver once every holder has ended. This is how a parent
// joins the tasks it started.
struct TaskEnded {};
using CompletionToken = util::Sender<TaskEnded>;

// Everything a new actor task is started with.
template <class Stats>
struct ActorStart {
  // A copy of the dispatcher's token, held by the task until its frame is gone, after its last
  // log line; declared first so that it is the last member destroyed.
  CompletionToken running;
  std::string tag;
  std::uint64_t buffer_length = 0;            // at least 1
  std::chrono::milliseconds idle_timeout{0};  // 0 disables idle notifications
  // Its Notifier must live on the strand the actor is spawned on.
  util::Receiver<ActorCommand<Stats>> commands;
  util::Sender<IdleNotification> idle;       // a copy of the dispatcher's idle sender
  std::vector<Watcher<Stats>> watchers;      // those that followed the tag before it had an actor
  std::optional<TagBuffer<Stats>> restored;  // the tag's ring as restored from disk, if it was
  std::int64_t last_seen_ns = 0;             // with restored: its newest record's insert time
  std::shared_ptr<persistence::TagLog> log;  // where inserts are persisted; null when off
  bool sync_writes = false;                  // with log: answer inserts once synced
};

// The actor's state and command handling, without the task loop.
template <class Stats>
class TagActor {
 public:
  // REQUIRES: buffer_length >= 1.
  TagActor(std::string tag, std::uint64_t buffer_length, std::chrono::milliseconds idle_timeout,
           Clock::time_point now);
  // An actor over a ring restored from disk whose newest record was inserted at `last_seen_ns`.
  TagActor(std::string tag, TagBuffer<Stats> restored, std::int64_t last_seen_ns,
           std::chrono::milliseconds idle_timeout);

  // Persists every insert to `log` from now on; with `sync`, an insert is answered only once its
  // record has been written and synced (by the store's flusher thread, never this one).
  void persist_to(std::shared_ptr<persistence::TagLog> log, bool sync);

  // Handles one command, logging its lines, and returns its answer. Never fails. With `reply`,
  // an insert whose answer has to wait for its record's sync takes the reply over (the log's
  // flusher answers it; `*reply` is left empty) and the returned answer is not to be sent.
  DispatcherResponse<Stats> handle(ActorKind<Stats> kind, Clock::time_point now,
                                   ReplySender<Stats>* reply = nullptr);

  // At an idle check: the idle_at instant when the dispatcher is to be told, else nullopt.
  std::optional<Clock::time_point> idle_check(Clock::time_point now) const;

  const std::string& tag() const { return tag_; }
  const TagBuffer<Stats>& buffer() const { return buffer_; }

  // Takes over watchers that followed the tag before this actor existed.
  void adopt(std::vector<Watcher<Stats>> watchers);
  // Watchers still held; they are retired when the actor is destroyed.
  std::size_t watcher_count() const { return watchers_.size(); }

 private:
  DispatcherResponse<Stats> by_sequence(const request::BySequence& q) const;
  // Hands the record just inserted to the log, then the block it `sealed`, and the whole ring
  // when the log asks for it; with synchronous writes and `reply`, the reply goes along, answered
  // once the record is synced.
  void persist(const Record<Stats>& record, bool sealed, ReplySender<Stats>* reply);

  std::string tag_;
  std::int64_t last_seen_ = 0;  // wall-clock time of the last insert, ns since the epoch
  std::chrono::milliseconds idle_timeout_;
  TagBuffer<Stats> buffer_;
  WatcherSet<Stats> watchers_;
  std::shared_ptr<persistence::TagLog> log_;
  bool sync_writes_ = false;
};

extern template class TagActor<models::ClientStats>;
extern template class TagActor<models::ServerStats>;

// Starts the actor task on `strand`, which must be the executor of the Notifier of
// start.commands. The task logs "Actor task started" first and "Actor task exited" last, and
// drops start.running once it has ended.
template <class Stats>
void spawn_tag_actor(boost::asio::any_io_executor strand, ActorStart<Stats> start);

extern template void spawn_tag_actor(boost::asio::any_io_executor, ActorStart<models::ClientStats>);
extern template void spawn_tag_actor(boost::asio::any_io_executor, ActorStart<models::ServerStats>);

}  // namespace larkspur::storage
