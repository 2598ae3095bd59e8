#include "storage/dispatcher.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "logging/log.hpp"
#include "util/time.hpp"

namespace larkspur::storage {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "larkspur::storage::dispatcher";

// The dispatcher's state, owned by its task alone: the registry of actors and the instants at
// which work was last forwarded to each. Handling a request or a notification never waits.
template <class Stats>
class Dispatcher {
 public:
  Dispatcher(asio::any_io_executor actor_executor, DispatcherOptions options,
             util::Sender<IdleNotification> idle_tx, ActorLauncher<Stats> launcher)
      : actor_executor_(std::move(actor_executor)),
        options_(options),
        idle_tx_(std::move(idle_tx)),
        launcher_(std::move(launcher)) {}

  const DispatcherOptions& options() const { return options_; }

  void handle_request(DispatcherRequest<Stats>& req) {
    std::visit([&](auto& kind) { route(req, kind); }, req.kind);
  }

  void handle_idle(const IdleNotification& n) {
    auto sent = last_sent_.find(n.tag);
    std::optional<Clock::time_point> last_sent;
    if (sent != last_sent_.end()) last_sent = sent->second;
    if (!should_retire(last_sent, n.idle_at)) {
      LK_DEBUG(kTarget, "Skipping idle eviction: command sent after idle notification",
               {"tag", n.tag}, {"idle_at", util::instant_text(n.idle_at)},
               {"last_sent", util::instant_text(*last_sent)});
      return;
    }
    auto it = registry_.find(n.tag);
    if (it == registry_.end()) {
      LK_DEBUG(kTarget, "Idle notification for unknown tag (already removed)", {"tag", n.tag});
      return;
    }
    // Dropping the sender closes the actor's channel: it answers what is queued and stops.
    registry_.erase(it);
    if (sent != last_sent_.end()) last_sent_.erase(sent);
    if (options_.store) options_.store->remove<Stats>(n.tag);
    LK_INFO(kTarget, "Evicted idle actor", {"tag", n.tag}, {"count", registry_.size()});
  }

  // Starts the actors of the tags restored from disk.
  void adopt_restored(std::vector<RestoredTag<Stats>> restored) {
    for (auto& r : restored) {
      if (registry_.size() >= options_.max_tags) break;
      const std::string tag = r.tag;
      spawn_actor(tag, &r);
    }
  }

  // Drops every actor's command sender; each actor drains its queue and stops by itself.
  void release() {
    registry_.clear();
    last_sent_.clear();
    pending_watchers_.retire_all();
  }

 private:
  using Registry = std::unordered_map<std::string, util::Sender<ActorCommand<Stats>>>;

  void route(DispatcherRequest<Stats>& req, request::Insert<Stats>& k) {
    auto it = registry_.find(req.tag);
    if (it == registry_.end()) {
      if (registry_.size() >= options_.max_tags) {
        LK_DEBUG(kTarget,
                 "Rejecting insert: at capacity (" + std::to_string(options_.max_tags) + ")",
                 {"tag", req.tag});
        req.reply.send(response::CapacityExceeded{});
        return;
      }
      it = spawn_actor(req.tag);
      LK_INFO(kTarget, "Spawned new actor", {"tag", req.tag}, {"count", registry_.size()});
    }
    forward(it, {std::move(k), std::move(req.reply)}, "Actor channel full during insert",
            "Actor channel closed during insert, removed");
  }

  void route(DispatcherRequest<Stats>& req, request::Newest& k) {
    auto it = find_or_not_found(req);
    if (it == registry_.end()) return;
    forward(it, {k, std::move(req.reply)}, "Actor channel full during newest query",
            "Actor channel closed during newest query, removed");
  }

  void route(DispatcherRequest<Stats>& req, request::Oldest& k) {
    auto it = find_or_not_found(req);
    if (it == registry_.end()) return;
    forward(it, {k, std::move(req.reply)}, "Actor channel full during oldest query",
            "Actor channel closed during oldest query, removed");
  }

  void route(DispatcherRequest<Stats>& req, request::Dump& k) {
    auto it = find_or_not_found(req);
    if (it == registry_.end()) return;
    forward(it, {k, std::move(req.reply)}, "Actor channel full during dump query",
            "Actor channel closed during dump query, removed");
  }

  void route(DispatcherRequest<Stats>& req, request::BySequence& k) {
    auto it = registry_.find(req.tag);
    if (it == registry_.end()) {
      LK_DEBUG(kTarget, "Sequence query: tag not found", {"tag", req.tag},
               {"sequence", k.sequence});
      req.reply.send(response::NotFound{});
      return;
    }
    forward(it, {k, std::move(req.reply)}, "Actor channel full during sequence query",
            "Actor channel closed during sequence query, removed");
  }

  void route(DispatcherRequest<Stats>& req, request::ListTags&) {
    std::vector<std::string> tags;
    tags.reserve(registry_.size());
    for (const auto& entry : registry_) tags.push_back(entry.first);
    LK_DEBUG(kTarget, "Listing active tags", {"count", tags.size()});
    req.reply.send(response::Tags{std::move(tags)});
  }

  void route(DispatcherRequest<Stats>& req, request::Status& k) {
    auto it = registry_.find(req.tag);
    if (it == registry_.end()) {
      LK_DEBUG(kTarget, "Status query: tag not found", {"tag", req.tag});
      req.reply.send(response::NotFound{});
      return;
    }
    forward(it, {k, std::move(req.reply)}, "Actor channel full during status query",
            "Actor channel closed during status query, removed");
  }

  // A watcher of a tag without an actor waits here for the actor; one of a tag with an actor goes
  // to it. Not counted as work for the actor: a watched tag retires like any other.
  void route(DispatcherRequest<Stats>& req, request::Watch<Stats>& k) {
    auto it = registry_.find(req.tag);
    if (it == registry_.end()) {
      pending_watchers_.add(req.tag,
                            Watcher<Stats>{std::move(k.queue), k.from_sequence.value_or(0)});
      LK_DEBUG(kTarget, "Watcher waiting for the tag's first record", {"tag", req.tag},
               {"pending", pending_watchers_.size()});
      BufferMetadata empty;
      empty.capacity = options_.buffer_length;
      req.reply.send(response::Ok<Stats>{ActorResponse<Stats>{{}, 0, empty}});
      return;
    }
    ActorCommand<Stats> command{std::move(k), std::move(req.reply)};
    switch (it->second.try_send(command)) {
      case util::SendStatus::Queued:
        return;
      case util::SendStatus::Full:
        LK_DEBUG(kTarget, "Actor channel full during watch", {"tag", it->first});
        command.reply.send(response::Busy{});
        return;
      case util::SendStatus::Closed:
        LK_DEBUG(kTarget, "Actor channel closed during watch", {"tag", it->first});
        command.reply.send(response::NotFound{});
        return;
    }
  }

  void route(DispatcherRequest<Stats>& req, request::Range& k) {
    auto it = find_or_not_found(req);
    if (it == registry_.end()) return;
    forward(it, {k, std::move(req.reply)}, "Actor channel full during range query",
            "Actor channel closed during range query, removed");
  }

  void route(DispatcherRequest<Stats>& req, request::Summary& k) {
    auto it = find_or_not_found(req);
    if (it == registry_.end()) return;
    forward(it, {k, std::move(req.reply)}, "Actor channel full during summary query",
            "Actor channel closed during summary query, removed");
  }

  // Newest, Oldest, Dump, Range and Summary for a tag without an actor: NotFound, no log line.
  typename Registry::iterator find_or_not_found(DispatcherRequest<Stats>& req) {
    auto it = registry_.find(req.tag);
    if (it == registry_.end()) req.reply.send(response::NotFound{});
    return it;
  }

  // The actor's strand, then its Notifier on that strand, then the channel, then the task.
  // With `restored`, the actor takes over that ring and log. Else, when persistence is on, a tag
  // left on disk (over the tag limit at start-up, or before a restart) comes back from its files,
  // and a new one starts empty with a fresh log.
  typename Registry::iterator spawn_actor(const std::string& tag,
                                          RestoredTag<Stats>* restored = nullptr) {
    std::optional<RestoredTag<Stats>> from_disk;
    bool unreadable = false;  // files on disk this process may not read: left alone
    if (restored == nullptr && options_.store) {
      auto found = restore_tag<Stats>(*options_.store, tag, options_.buffer_length);
      if (!found) {
        unreadable = true;
        LK_ERROR(kTarget, "Persisted tag not restored, kept in memory only", {"tag", tag},
                 {"error", found.error()});
      } else {
        from_disk = std::move(found.value());
      }
      if (from_disk) {
        restored = &*from_disk;
        LK_INFO(kTarget, "Persisted tag restored", {"tag", tag},
                {"records", from_disk->buffer.count()});
      }
    }
    auto strand = util::make_task_strand(actor_executor_);
    auto notifier = std::make_shared<util::Notifier>(strand);
    auto [tx, rx] =
        util::make_channel<ActorCommand<Stats>>(options_.actor_channel_size, std::move(notifier));
    ActorStart<Stats> start;
    start.tag = tag;
    start.buffer_length = options_.buffer_length;
    start.idle_timeout = options_.idle_timeout;
    start.commands = std::move(rx);
    start.idle = idle_tx_;
    start.watchers = pending_watchers_.take(tag);
    if (restored != nullptr) {
      start.restored.emplace(std::move(restored->buffer));
      start.last_seen_ns = restored->last_seen_ns;
      start.log = std::move(restored->log);
    } else if (options_.store && !unreadable) {
      start.log = options_.store->open_log<Stats>(tag, options_.buffer_length, {});
    }
    start.sync_writes = options_.store && options_.store->options().flush_interval.count() == 0;
    launcher_(strand, std::move(start));
    return registry_.emplace(tag, std::move(tx)).first;
  }

  // One non-waiting attempt; the actor answers the caller directly when the command is queued.
  void forward(typename Registry::iterator it, ActorCommand<Stats> command,
               std::string_view full_line, std::string_view closed_line) {
    last_sent_.insert_or_assign(it->first, Clock::now());
    switch (it->second.try_send(command)) {
      case util::SendStatus::Queued:
        return;
      case util::SendStatus::Full:
        LK_DEBUG(kTarget, full_line, {"tag", it->first});
        command.reply.send(response::Busy{});
        return;
      case util::SendStatus::Closed: {
        const std::string tag = it->first;
        registry_.erase(it);
        LK_INFO(kTarget, closed_line, {"tag", tag});
        command.reply.send(response::NotFound{});
        return;
      }
    }
  }

  asio::any_io_executor actor_executor_;
  DispatcherOptions options_;
  util::Sender<IdleNotification> idle_tx_;  // copied into every actor
  ActorLauncher<Stats> launcher_;
  Registry registry_;  // tag -> the actor's command sender; size = active tags
  std::unordered_map<std::string, Clock::time_point> last_sent_;  // tag -> last forward
  PendingWatchers<Stats> pending_watchers_;  // watchers of tags without an actor
};

// The dispatcher task. `join` lives in this frame: its drop at the end of the task releases
// whoever waits on the join handle.
template <class Stats>
asio::awaitable<void> run_dispatcher(Dispatcher<Stats> dispatcher,
                                     util::Receiver<DispatcherRequest<Stats>> requests,
                                     util::Receiver<IdleNotification> idle,
                                     util::OneShotSender<bool> join) {
  (void)join;
  LK_DEBUG(kTarget, "Dispatcher task started", {"max_tags", dispatcher.options().max_tags},
           {"buffer_length", dispatcher.options().buffer_length},
           {"idle_timeout", util::duration_text(dispatcher.options().idle_timeout)});
  // Requests are preferred to idle notifications when both are ready.
  for (;;) {
    DispatcherRequest<Stats> req;
    bool closed = false;
    switch (requests.try_receive(req)) {
      case util::ReceiveStatus::Item:
        dispatcher.handle_request(req);
        continue;
      case util::ReceiveStatus::Closed:
        closed = true;
        break;
      case util::ReceiveStatus::Empty:
        break;
    }
    if (closed) break;
    IdleNotification notification;
    if (idle.try_receive(notification) == util::ReceiveStatus::Item) {
      dispatcher.handle_idle(notification);
      continue;
    }
    co_await requests.notifier().wait();
  }
  LK_DEBUG(kTarget, "Dispatcher request channel closed, shutting down");
  dispatcher.release();
}

}  // namespace

template <class Stats>
typename DispatcherHandle<Stats>::Submission DispatcherHandle<Stats>::submit(
    std::string tag, RequestKind<Stats> kind) const {
  if (!requests_) return SendResult<Stats>(ChannelClosed{});
  auto [reply_tx, reply_rx] = util::make_oneshot<DispatcherResponse<Stats>>();
  DispatcherRequest<Stats> req{std::move(tag), std::move(kind), std::move(reply_tx)};
  switch (requests_.try_send(req)) {
    case util::SendStatus::Queued:
      return Submission(std::in_place_index<0>, std::move(reply_rx));
    case util::SendStatus::Full:
      return SendResult<Stats>(DispatcherResponse<Stats>(response::Busy{}));
    case util::SendStatus::Closed:
      break;
  }
  return SendResult<Stats>(ChannelClosed{});
}

template <class Stats>
asio::awaitable<SendResult<Stats>> DispatcherHandle<Stats>::await_reply(
    ReplyReceiver<Stats> reply) {
  auto value = co_await reply.receive();
  if (!value) co_return SendResult<Stats>(ChannelClosed{});
  co_return SendResult<Stats>(std::move(*value));
}

namespace {
template <class Stats>
asio::awaitable<SendResult<Stats>> ready(SendResult<Stats> result) {
  co_return result;
}
}  // namespace

// Not a coroutine: a queued request's awaitable is await_reply's own, saving a frame.
template <class Stats>
asio::awaitable<SendResult<Stats>> DispatcherHandle<Stats>::send(std::string tag,
                                                                 RequestKind<Stats> kind) const {
  Submission s = submit(std::move(tag), std::move(kind));
  if (auto* done = std::get_if<SendResult<Stats>>(&s)) return ready<Stats>(std::move(*done));
  return await_reply(std::get<ReplyReceiver<Stats>>(std::move(s)));
}

template <class Stats>
std::optional<JoinHandle> DispatcherHandle<Stats>::take_join() const {
  if (!join_) return std::nullopt;
  std::lock_guard lk(join_->mu);
  return std::exchange(join_->handle, std::nullopt);
}

template <class Stats>
DispatcherHandle<Stats> start_dispatcher(asio::any_io_executor ex, DispatcherOptions options,
                                         ActorLauncher<Stats> launcher,
                                         std::vector<RestoredTag<Stats>> restored) {
  // The dispatcher's strand, one Notifier on it shared by both channels so the task can wait on
  // either, then the channels and the task.
  auto strand = util::make_task_strand(ex);
  auto notifier = std::make_shared<util::Notifier>(strand);
  auto [request_tx, request_rx] =
      util::make_channel<DispatcherRequest<Stats>>(options.request_channel_size, notifier);
  auto [idle_tx, idle_rx] = util::make_channel<IdleNotification>(kIdleChannelCapacity, notifier);
  auto [join_tx, join_rx] = util::make_oneshot<bool>();

  DispatcherHandle<Stats> handle;
  handle.requests_ = std::move(request_tx);
  handle.join_ = std::make_shared<typename DispatcherHandle<Stats>::JoinSlot>();
  handle.join_->handle.emplace(std::move(join_rx));
  handle.window_ =
      static_cast<std::size_t>(std::min(options.request_channel_size, options.actor_channel_size));
  handle.max_tags_ = options.max_tags;

  Dispatcher<Stats> dispatcher(ex, options, std::move(idle_tx), std::move(launcher));
  dispatcher.adopt_restored(std::move(restored));
  asio::co_spawn(
      strand,
      run_dispatcher<Stats>(std::move(dispatcher), std::move(request_rx), std::move(idle_rx),
                            std::move(join_tx)),
      logging::LogTaskFailure{kTarget, std::string("dispatcher ") +
                                           std::string(models::StatsTraits<Stats>::kTypeName)});
  return handle;
}

template <class Stats>
DispatcherHandle<Stats> start_dispatcher(asio::any_io_executor ex, DispatcherOptions options,
                                         std::vector<RestoredTag<Stats>> restored) {
  return start_dispatcher<Stats>(
      std::move(ex), options,
      [](asio::any_io_executor strand, ActorStart<Stats> start) {
        spawn_tag_actor<Stats>(std::move(strand), std::move(start));
      },
      std::move(restored));
}

template class DispatcherHandle<models::ClientStats>;
template class DispatcherHandle<models::ServerStats>;
template DispatcherHandle<models::ClientStats> start_dispatcher(
    asio::any_io_executor, DispatcherOptions, std::vector<RestoredTag<models::ClientStats>>);
template DispatcherHandle<models::ServerStats> start_dispatcher(
    asio::any_io_executor, DispatcherOptions, std::vector<RestoredTag<models::ServerStats>>);
template DispatcherHandle<models::ClientStats> start_dispatcher(
    asio::any_io_executor, DispatcherOptions, ActorLauncher<models::ClientStats>,
    std::vector<RestoredTag<models::ClientStats>>);
template DispatcherHandle<models::ServerStats> start_dispatcher(
    asio::any_io_executor, DispatcherOptions, ActorLauncher<models::ServerStats>,
    std::vector<RestoredTag<models::ServerStats>>);

}  // namespace larkspur::storage
