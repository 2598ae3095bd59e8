#include "storage/dispatcher.hpp"

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <exception>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "logging/log.hpp"
#include "util/time.hpp"
#include "util/turns.hpp"

namespace larkspur::storage {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "larkspur::storage::dispatcher";

// How a request for one tag reaches the tag's actor, one row per kind of request: the DEBUG line
// logged when the tag has no actor (none when empty; the answer is NotFound, except for an insert,
// which starts the actor), the DEBUG line when the actor's channel is full (Busy) and the INFO
// line when it is found closed (NotFound; the actor is removed).
struct Route {
  std::string_view missing;
  std::string_view full;
  std::string_view closed;
};

template <class Kind>
constexpr Route kRoute{};  // a kind without a row of its own does not compile (see route())

template <class Stats>
constexpr Route kRoute<request::Insert<Stats>>{"", "Actor channel full during insert",
                                               "Actor channel closed during insert, removed"};
template <>
constexpr Route kRoute<request::Newest>{"", "Actor channel full during newest query",
                                        "Actor channel closed during newest query, removed"};
template <>
constexpr Route kRoute<request::Oldest>{"", "Actor channel full during oldest query",
                                        "Actor channel closed during oldest query, removed"};
template <>
constexpr Route kRoute<request::Dump>{"", "Actor channel full during dump query",
                                      "Actor channel closed during dump query, removed"};
template <>
constexpr Route kRoute<request::BySequence>{"Sequence query: tag not found",
                                            "Actor channel full during sequence query",
                                            "Actor channel closed during sequence query, removed"};
template <>
constexpr Route kRoute<request::Status>{"Status query: tag not found",
                                        "Actor channel full during status query",
                                        "Actor channel closed during status query, removed"};
template <>
constexpr Route kRoute<request::Range>{"", "Actor channel full during range query",
                                       "Actor channel closed during range query, removed"};
template <>
constexpr Route kRoute<request::Summary>{"", "Actor channel full during summary query",
                                         "Actor channel closed during summary query, removed"};
template <>
constexpr Route kRoute<request::Series>{"", "Actor channel full during series query",
                                        "Actor channel closed during series query, removed"};

// What a job on the blocking executor found on disk for a tag about to get an actor.
template <class Stats>
struct FromDisk {
  std::string tag;
  std::optional<RestoredTag<Stats>> restored;  // its ring, when it had an intact record on disk
  std::optional<std::string> error;  // its files may not be read: left alone, kept in memory
  std::shared_ptr<persistence::TagLog> log;  // neither: a fresh log, stale files deleted
};

// Reads `tag`'s files back, or opens a fresh log for it. Blocks on the disk; never throws.
template <class Stats>
FromDisk<Stats> read_from_disk(persistence::Store& store, const std::string& tag,
                               std::uint64_t buffer_length) {
  FromDisk<Stats> found;
  found.tag = tag;
  try {
    auto read = restore_tag<Stats>(store, tag, buffer_length);
    if (!read) {
      found.error = read.error();
    } else if (read.value()) {
      found.restored = std::move(*read.value());
    } else {
      found.log = store.open_log<Stats>(tag, buffer_length, {});
    }
  } catch (...) {
    found.error = logging::exception_text(std::current_exception());
  }
  return found;
}

// The dispatcher's state, owned by its task alone: the registry of actors, the instants at which
// work was last forwarded to each, the actors still waiting for their tag's files, and the
// completion token every actor gets a copy of. Handling a request or a notification never waits.
template <class Stats>
class Dispatcher {
 public:
  Dispatcher(asio::any_io_executor actor_executor, DispatcherOptions options,
             util::Sender<IdleNotification> idle_tx, util::Sender<FromDisk<Stats>> disk_tx,
             CompletionToken running, ActorLauncher<Stats> launcher)
      : actor_executor_(actor_executor),
        blocking_executor_(options.blocking_executor ? options.blocking_executor
                                                     : std::move(actor_executor)),
        options_(options),
        idle_tx_(std::move(idle_tx)),
        disk_tx_(std::move(disk_tx)),
        running_(std::move(running)),
        launcher_(std::move(launcher)) {}

  const DispatcherOptions& options() const { return options_; }

  // Tags whose actor waits for their files to be read.
  std::size_t restoring() const { return restoring_.size(); }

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

  // A tag's files are read: its actor starts over what they held and answers what waited for it.
  void handle_from_disk(FromDisk<Stats>& found) {
    auto pending = restoring_.find(found.tag);
    if (pending == restoring_.end()) return;
    ActorStart<Stats>& start = pending->second.start;
    if (found.error) {
      LK_ERROR(kTarget, "Persisted tag not restored, kept in memory only", {"tag", found.tag},
               {"error", *found.error});
    } else if (found.restored) {
      LK_INFO(kTarget, "Persisted tag restored", {"tag", found.tag},
              {"records", found.restored->buffer.count()});
      start.restored.emplace(std::move(found.restored->buffer));
      start.last_seen_ns = found.restored->last_seen_ns;
      start.log = std::move(found.restored->log);
    } else {
      start.log = std::move(found.log);
    }
    auto strand = std::move(pending->second.strand);
    auto ready = std::move(start);
    restoring_.erase(pending);
    launcher_(std::move(strand), std::move(ready));
    LK_INFO(kTarget, "Spawned new actor", {"tag", found.tag}, {"count", registry_.size()});
  }

  // Starts the actors of the tags restored from disk.
  void adopt_restored(std::vector<RestoredTag<Stats>> restored) {
    for (auto& r : restored) {
      if (registry_.size() >= options_.max_tags) break;
      const std::string tag = r.tag;
      add_actor(tag, &r);
    }
  }

  // Drops every actor's command sender and the dispatcher's completion token; each actor drains
  // its queue and stops by itself. REQUIRES: restoring() == 0.
  void release() {
    registry_.clear();
    last_sent_.clear();
    pending_watchers_.retire_all();
    running_.reset();
  }

 private:
  using Registry = std::unordered_map<std::string, util::Sender<ActorCommand<Stats>>>;

  // Every request for one tag but a watch: the tag's actor takes it (an insert starts one for a
  // tag without), as the kind's row says.
  template <class Kind>
  void route(DispatcherRequest<Stats>& req, Kind& k) {
    constexpr Route row = kRoute<Kind>;
    static_assert(!row.full.empty(), "every kind forwarded to an actor has a row in kRoute");
    auto it = registry_.find(req.tag);
    if (it == registry_.end()) {
      if constexpr (std::is_same_v<Kind, request::Insert<Stats>>) {
        if (registry_.size() >= options_.max_tags) {
          LK_DEBUG(kTarget,
                   "Rejecting insert: at capacity (" + std::to_string(options_.max_tags) + ")",
                   {"tag", req.tag});
          // An operator needs to hear of it without DEBUG on, but not once per refused insert.
          const Clock::time_point now = Clock::now();
          if (!last_refusal_warn_ || now - *last_refusal_warn_ >= std::chrono::minutes(1)) {
            LK_WARN(kTarget, "New tag refused: tag limit reached", {"tag", req.tag},
                    {"type", models::StatsTraits<Stats>::kTypeName}, {"limit", options_.max_tags},
                    {"refused_since_last", refusals_held_});
            last_refusal_warn_ = now;
            refusals_held_ = 0;
          } else {
            ++refusals_held_;
          }
          req.reply.send(response::CapacityExceeded{});
          return;
        }
        bool started;
        std::tie(it, started) = add_actor(req.tag);
        if (started) {
          LK_INFO(kTarget, "Spawned new actor", {"tag", req.tag}, {"count", registry_.size()});
        }
      } else {
        if constexpr (std::is_same_v<Kind, request::BySequence>) {
          LK_DEBUG(kTarget, row.missing, {"tag", req.tag}, {"sequence", k.sequence});
        } else if (!row.missing.empty()) {
          LK_DEBUG(kTarget, row.missing, {"tag", req.tag});
        }
        req.reply.send(response::NotFound{});
        return;
      }
    }
    forward(it, {std::move(k), std::move(req.reply)}, row);
  }

  void route(DispatcherRequest<Stats>& req, request::ListTags&) {
    std::vector<std::string> tags;
    tags.reserve(registry_.size());
    for (const auto& entry : registry_) tags.push_back(entry.first);
    LK_DEBUG(kTarget, "Listing active tags", {"count", tags.size()});
    req.reply.send(response::Tags{std::move(tags)});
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
      req.reply.send(response::Ok<Stats>{ActorResponse<Stats>{{}, 0, empty, std::nullopt}});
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

  // Registers `tag`'s actor (its strand, then its Notifier on that strand, then the channel) and
  // starts its task: at once over `restored` when given, or empty without persistence. With
  // persistence and nothing given, the task starts only once a job on the blocking executor has
  // read the tag's files back (a tag left on disk over the tag limit, or before a restart) or
  // opened a fresh log for it; commands sent to the tag meanwhile wait in its channel. Returns
  // the registry entry and whether the task was started.
  std::pair<typename Registry::iterator, bool> add_actor(const std::string& tag,
                                                         RestoredTag<Stats>* restored = nullptr) {
    auto strand = util::make_task_strand(actor_executor_);
    auto notifier = std::make_shared<util::Notifier>(strand);
    auto [tx, rx] =
        util::make_channel<ActorCommand<Stats>>(options_.actor_channel_size, std::move(notifier));
    ActorStart<Stats> start;
    start.running = running_;
    start.tag = tag;
    start.buffer_length = options_.buffer_length;
    start.idle_timeout = options_.idle_timeout;
    start.commands = std::move(rx);
    start.idle = idle_tx_;
    start.watchers = pending_watchers_.take(tag);
    start.sync_writes = options_.store && options_.store->options().flush_interval.count() == 0;
    if (restored == nullptr && options_.store) {
      restoring_.emplace(tag, Restoring{std::move(strand), std::move(start)});
      asio::post(blocking_executor_, [store = options_.store, tag,
                                      buffer_length = options_.buffer_length, done = disk_tx_] {
        FromDisk<Stats> found = read_from_disk<Stats>(*store, tag, buffer_length);
        // Never full: the channel has room for max_tags, and each restoring tag holds a slot of
        // the registry. Closed only when the dispatcher task has died; the files stay as read.
        done.try_send(found);
      });
      return {registry_.emplace(tag, std::move(tx)).first, false};
    }
    if (restored != nullptr) {
      start.restored.emplace(std::move(restored->buffer));
      start.last_seen_ns = restored->last_seen_ns;
      start.log = std::move(restored->log);
    }
    launcher_(strand, std::move(start));
    return {registry_.emplace(tag, std::move(tx)).first, true};
  }

  // One non-waiting attempt; the actor answers the caller directly when the command is queued.
  // An insert sent is work that keeps the tag from retirement; reads are not (a queued read is
  // answered before a retired actor stops).
  void forward(typename Registry::iterator it, ActorCommand<Stats> command, const Route& row) {
    if (std::holds_alternative<request::Insert<Stats>>(command.kind)) {
      last_sent_.insert_or_assign(it->first, Clock::now());
    }
    switch (it->second.try_send(command)) {
      case util::SendStatus::Queued:
        return;
      case util::SendStatus::Full:
        LK_DEBUG(kTarget, row.full, {"tag", it->first});
        command.reply.send(response::Busy{});
        return;
      case util::SendStatus::Closed: {
        const std::string tag = it->first;
        registry_.erase(it);
        LK_INFO(kTarget, row.closed, {"tag", tag});
        command.reply.send(response::NotFound{});
        return;
      }
    }
  }

  // An actor registered whose task waits for its tag's files.
  struct Restoring {
    asio::any_io_executor strand;
    ActorStart<Stats> start;
  };

  asio::any_io_executor actor_executor_;
  asio::any_io_executor blocking_executor_;  // where read_from_disk jobs run
  DispatcherOptions options_;
  // WARN lines for new tags refused at the tag limit: at most one a minute, with the count of
  // refusals held back since the last one.
  std::optional<Clock::time_point> last_refusal_warn_;
  std::uint64_t refusals_held_ = 0;
  util::Sender<IdleNotification> idle_tx_;  // copied into every actor
  util::Sender<FromDisk<Stats>> disk_tx_;   // copied into every read_from_disk job
  CompletionToken running_;                 // copied into every actor; dropped by release()
  ActorLauncher<Stats> launcher_;
  Registry registry_;  // tag -> the actor's command sender; size = active tags
  std::unordered_map<std::string, Clock::time_point> last_sent_;  // tag -> last insert forwarded
  PendingWatchers<Stats> pending_watchers_;               // watchers of tags without an actor
  std::unordered_map<std::string, Restoring> restoring_;  // a subset of the registry's tags
};

// The dispatcher task. Its channels share one Notifier on its strand. `join` lives in this frame:
// its drop at the end of the task, after every actor has ended, releases whoever waits on the
// join handle.
template <class Stats>
asio::awaitable<void> run_dispatcher(Dispatcher<Stats> dispatcher,
                                     util::Receiver<DispatcherRequest<Stats>> requests,
                                     util::Receiver<IdleNotification> idle,
                                     util::Receiver<FromDisk<Stats>> from_disk,
                                     util::Receiver<TaskEnded> actors_ended,
                                     util::OneShotSender<bool> join) {
  (void)join;
  LK_DEBUG(kTarget, "Dispatcher task started", {"max_tags", dispatcher.options().max_tags},
           {"buffer_length", dispatcher.options().buffer_length},
           {"idle_timeout", util::duration_text(dispatcher.options().idle_timeout)});
  // Files read come first (their tags' commands are waiting), then requests, then idle
  // notifications.
  for (;;) {
    FromDisk<Stats> found;
    if (from_disk.try_receive(found) == util::ReceiveStatus::Item) {
      dispatcher.handle_from_disk(found);
      continue;
    }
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
  // Stopping, nothing retires any more. A tag whose files are still being read gets its actor
  // once they are, which answers what waits for it and stops with the others.
  while (dispatcher.restoring() > 0) {
    FromDisk<Stats> found;
    if (from_disk.try_receive(found) == util::ReceiveStatus::Item) {
      dispatcher.handle_from_disk(found);
      continue;
    }
    IdleNotification ignored;
    if (idle.try_receive(ignored) == util::ReceiveStatus::Item) continue;
    co_await requests.notifier().wait();
  }
  dispatcher.release();
  // An actor waiting for room to report itself idle gives up.
  { auto gone = std::move(idle); }
  // Every actor holds a completion token until its task has ended.
  TaskEnded never;
  while (actors_ended.try_receive(never) != util::ReceiveStatus::Closed) {
    co_await requests.notifier().wait();
  }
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

namespace {

// Pieces of a read done between two yields to the other tasks of the thread.
constexpr std::size_t kPiecesPerTurn = 4;

// Finishes the read an actor answered with a snapshot, here on the reader's task: records or the
// summary, a few blocks at a time.
template <class Stats>
asio::awaitable<void> finish_read(DispatcherResponse<Stats>& response) {
  ActorResponse<Stats>* records = nullptr;
  if (auto* ok = std::get_if<response::Ok<Stats>>(&response)) records = &ok->answer;
  if (auto* none = std::get_if<response::SequenceNotFound<Stats>>(&response)) {
    records = &none->answer;
  }
  if (records != nullptr && records->pending) {
    // A small read is decoded here; a large one is counted and left for its writer to decode
    // piece by piece (RecordStream) as the answer is sent.
    records->count = count_selected(*records->pending);
    if (records->count <= kBlockRecords) {
      records->records = read_all(*records->pending);
      records->pending.reset();
    }
  }
  if (auto* summary = std::get_if<response::Summary<Stats>>(&response)) {
    SummaryResponse<Stats>& s = summary->summary;
    if (!s.pending) co_return;
    const SnapshotRead<Stats> read = std::move(*s.pending);
    s.pending.reset();
    SummaryBuilder<Stats> builder;
    builder.reserve(record_count(read.snapshot));
    std::vector<Record<Stats>> scratch;
    const std::size_t pieces = piece_count(read);
    for (std::size_t i = 0; i < pieces; ++i) {
      if (i > 0 && i % kPiecesPerTurn == 0) co_await util::let_others_run();
      summarize_piece(read, i, builder, scratch);
    }
    s.summary = std::move(builder).finish();
  }
  if (auto* series = std::get_if<response::Series<Stats>>(&response)) {
    SeriesResponse<Stats>& s = series->series;
    if (!s.pending) co_return;
    const SnapshotRead<Stats> read = std::move(*s.pending);
    s.pending.reset();
    std::vector<Record<Stats>> scratch;
    s.grid = series_grid(read.range.value_or(TimeRange{}), selected_span(read, scratch), s.points);
    if (!s.grid) co_return;
    co_await util::let_others_run();
    SeriesBuilder<Stats> builder(*s.grid);
    const std::size_t pieces = piece_count(read);
    for (std::size_t i = 0; i < pieces; ++i) {
      if (i > 0 && i % kPiecesPerTurn == 0) co_await util::let_others_run();
      series_piece(read, i, builder, scratch);
    }
    s.buckets = std::move(builder).finish();
  }
}

}  // namespace

template <class Stats>
asio::awaitable<SendResult<Stats>> DispatcherHandle<Stats>::await_reply(
    ReplyReceiver<Stats> reply) {
  auto value = co_await reply.receive();
  if (!value) co_return SendResult<Stats>(ChannelClosed{});
  co_await finish_read(*value);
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
  util::MutexLock lk(join_->mu);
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
  auto [disk_tx, disk_rx] = util::make_channel<FromDisk<Stats>>(
      static_cast<std::size_t>(std::max<std::uint64_t>(options.max_tags, 1)), notifier);
  auto [running, actors_ended] = util::make_channel<TaskEnded>(1, notifier);
  auto [join_tx, join_rx] = util::make_oneshot<bool>();

  DispatcherHandle<Stats> handle;
  handle.requests_ = std::move(request_tx);
  handle.join_ = std::make_shared<typename DispatcherHandle<Stats>::JoinSlot>();
  {
    util::MutexLock lk(handle.join_->mu);
    handle.join_->handle.emplace(std::move(join_rx));
  }
  handle.window_ =
      static_cast<std::size_t>(std::min(options.request_channel_size, options.actor_channel_size));
  handle.max_tags_ = options.max_tags;

  Dispatcher<Stats> dispatcher(ex, options, std::move(idle_tx), std::move(disk_tx),
                               std::move(running), std::move(launcher));
  dispatcher.adopt_restored(std::move(restored));
  asio::co_spawn(
      strand,
      run_dispatcher<Stats>(std::move(dispatcher), std::move(request_rx), std::move(idle_rx),
                            std::move(disk_rx), std::move(actors_ended), std::move(join_tx)),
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
