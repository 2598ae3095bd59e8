/*
 * Runs one tag's actor task. spawn_tag_actor posts a coroutine onto a strand. The coroutine builds
 * a TagActor, either fresh or over a ring restored from disk, attaches the log and any earlier
 * watchers, then loops taking commands from its channel and answering each through
 * TagActor::handle. Inserts go into the TagBuffer, are persisted through the TagLog when one is
 * set, and are published to watchers. Reads answer with a SnapshotRead taken from the buffer, so
 * the reader decodes records off this task. Between commands the loop runs idle checks and sends
 * an IdleNotification once no insert came within idle_timeout; it ends when the command channel
 * reports Closed.
 */
#include "storage/tag_actor.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <type_traits>
#include <utility>

#include "logging/log.hpp"
#include "storage/restore.hpp"
#include "storage/window_select.hpp"
#include "util/json_text.hpp"
#include "util/time.hpp"

namespace larkspur::storage {

namespace asio = boost::asio;

namespace {

// Log target shared by every log line of this file.
constexpr std::string_view kTarget = "larkspur::storage::dispatcher";

// Appends `nanos` as seconds: whole part, then the nine-digit fraction, optionally trimmed.
// An answer the reader finishes from `read`.
template <class Stats>
ActorResponse<Stats> answer(SnapshotRead<Stats> read, BufferMetadata metadata) {
  // Only pending and metadata are set; every other member of the response keeps its default.
  ActorResponse<Stats> a;
  a.pending = std::move(read);
  a.metadata = metadata;
  return a;
}

template <class Stats>
ActorResponse<Stats> no_records(BufferMetadata metadata) {
  // Leaves pending unset, so the reader has nothing to decode; used for both kinds of failed
  // sequence query.
  ActorResponse<Stats> a;
  a.metadata = metadata;
  return a;
}

// The actor task. Owns its start parameters and the actor state in its frame.
template <class Stats>
asio::awaitable<void> run_tag_actor(ActorStart<Stats> start) {
  LK_INFO(kTarget, "Actor task started", {"tag", start.tag}, {"buffer_length", start.buffer_length},
          {"idle_timeout", util::duration_text(start.idle_timeout)});
  // Only a fresh ring is given buffer_length, and its idle clock starts at this moment; a restored
  // ring brings its own records and capacity.
  TagActor<Stats> actor = start.restored ? TagActor<Stats>(start.tag, std::move(*start.restored),
                                                           start.last_seen_ns, start.idle_timeout)
                                         : TagActor<Stats>(start.tag, start.buffer_length,
                                                           start.idle_timeout, Clock::now());
  // The ring has been moved into the actor; resetting the optional leaves no moved-from buffer in
  // the coroutine frame.
  start.restored.reset();
  // Set before the first command is handled, so every insert reaches the log.
  if (start.log) actor.persist_to(std::move(start.log), start.sync_writes);
  actor.adopt(std::move(start.watchers));
  std::optional<Clock::duration> interval;
  // check_interval gives nullopt for a non-positive idle_timeout; interval then stays empty, no
  // idle check ever runs, and the wait below has no deadline.
  if (auto ci = check_interval(start.idle_timeout)) interval = *ci;

  // The idle check runs every interval however busy the tag is with reads: commands do not put
  // it off, so that a tag read all the time (a dashboard, a metrics scrape) and sent no insert
  // still retires after its idle_timeout. One command is taken between two checks at least.
  std::optional<Clock::time_point> next_check;
  if (interval) next_check = Clock::now() + *interval;
  for (;;) {
    // Tested before each command is taken, so a steady stream of commands still reaches the check
    // once its deadline has passed.
    if (next_check && Clock::now() >= *next_check) {
      // The next deadline counts from now, not from the missed one, so checks skipped during a
      // long wait are not replayed in a burst.
      next_check = Clock::now() + *interval;
      // idle_check returns now itself as idle_at. While no insert arrives, a tag that stays idle
      // is reported again at each later check.
      if (auto idle_at = actor.idle_check(Clock::now())) {
        LK_DEBUG(kTarget, "Actor idle timeout expired, notifying dispatcher", {"tag", actor.tag()},
                 {"idle_at", util::instant_text(*idle_at)});
        // Waits for room; a dispatcher that is gone makes this fail, which changes nothing.
        // (Built as a named local: GCC 12 mishandles aggregate temporaries in co_await operands.)
        IdleNotification notification{actor.tag(), *idle_at};
        co_await start.idle.send(std::move(notification));
      }
    }
    ActorCommand<Stats> command;
    // Does not wait. Item fills `command`, Closed ends the loop, and any other status falls
    // through to the wait below.
    const util::ReceiveStatus received = start.commands.try_receive(command);
    if (received == util::ReceiveStatus::Closed) break;
    if (received == util::ReceiveStatus::Item) {
      // The reply is passed by pointer so that an insert waiting for its sync can take it over;
      // handle then leaves command.reply empty, and the test on the next line skips sending the
      // returned answer.
      auto response = actor.handle(std::move(command.kind), Clock::now(), &command.reply);
      if (command.reply) command.reply.send(std::move(response));
      // Returns to the idle check before the next command, so reads arriving without pause cannot
      // postpone it.
      continue;
    }
    std::optional<Clock::duration> wait;
    // The wait is clamped at zero when the deadline has already passed. Example: with next_check 2
    // s away, the task sleeps until a command arrives or 2 s elapse, whichever comes first.
    if (next_check) wait = std::max(Clock::duration::zero(), *next_check - Clock::now());
    co_await start.commands.notifier().wait(wait);
  }
  LK_DEBUG(kTarget, "Actor shutting down: channel closed", {"tag", actor.tag()});
  LK_INFO(kTarget, "Actor task exited", {"tag", actor.tag()});
}

}  // namespace

// last_seen_ stays 0 until the first insert.
template <class Stats>
TagActor<Stats>::TagActor(std::string tag, std::uint64_t buffer_length,
                          std::chrono::milliseconds idle_timeout, Clock::time_point now)
    : tag_(std::move(tag)), idle_timeout_(idle_timeout), buffer_(buffer_length, now) {}

// The idle clock's last insert comes from the restored buffer; last_seen_ns only seeds the
// wall-clock time reported in answers and written with records.
template <class Stats>
TagActor<Stats>::TagActor(std::string tag, TagBuffer<Stats> restored, std::int64_t last_seen_ns,
                          std::chrono::milliseconds idle_timeout)
    : tag_(std::move(tag)),
      last_seen_(last_seen_ns),
      idle_timeout_(idle_timeout),
      buffer_(std::move(restored)) {}

template <class Stats>
void TagActor<Stats>::persist_to(std::shared_ptr<persistence::TagLog> log, bool sync) {
  log_ = std::move(log);
  sync_writes_ = sync;
}

template <class Stats>
void TagActor<Stats>::persist(const Record<Stats>& record, bool sealed, ReplySender<Stats>* reply) {
  using Layout = persistence::Layout<Stats>;
  // Sized by the layout for one encoded record; encode_record fills it with the sequence,
  // last_seen_ and the record's data.
  char bytes[Layout::kRecordSize];
  persistence::encode_record(
      persistence::StoredRecord<Stats>{record.sequence, last_seen_, record.data}, bytes);
  // Without a sync per insert, the answer goes out at once when the number lies below the synced
  // mark (a restart after a crash continues above it); otherwise it waits for the flush.
  const bool answer_now = !sync_writes_ && log_->covers(record.sequence);
  // An empty or absent reply means nobody waits for the answer, so the record is appended without
  // a callback.
  if (!answer_now && reply != nullptr && *reply) {
    // Answered by the flusher once the sync that covers this record is done, whatever its
    // outcome (a failed write is logged and counted there, and the insert stands in memory).
    auto sender = std::make_shared<ReplySender<Stats>>(std::move(*reply));
    log_->append(bytes, [sender, sequence = record.sequence] {
      sender->send(response::Inserted{sequence});
    });
  } else {
    log_->append(bytes);
  }
  // The block this insert sealed follows its records; once it is synced their journal goes.
  if (sealed) log_->append_block(block_entry(buffer_.last_sealed(), last_seen_));
  // Checked after every insert, so a request raised by the store is served on the tag's next
  // insert.
  if (log_->take_snapshot_request()) {
    // The files are incomplete after a failed write: the whole ring replaces them. Insert times
    // of older records are not kept in the ring; only the newest one's is used on restore.
    RingImage<Stats> image = ring_image(buffer_, last_seen_);
    log_->replace_all(std::move(image.blocks), std::move(image.records));
  }
}

template <class Stats>
void TagActor<Stats>::adopt(std::vector<Watcher<Stats>> watchers) {
  for (auto& w : watchers) watchers_.adopt(std::move(w));
}

template <class Stats>
std::optional<Clock::time_point> TagActor<Stats>::idle_check(Clock::time_point now) const {
  // The instant reported is `now`, the check time, not the moment the timeout ran out.
  if (!idle_expired(idle_timeout_, buffer_.last_insert(), now)) return std::nullopt;
  return now;
}

template <class Stats>
DispatcherResponse<Stats> TagActor<Stats>::handle(ActorKind<Stats> kind, Clock::time_point now,
                                                  ReplySender<Stats>* reply) {
  return std::visit(
      [&](auto& k) -> DispatcherResponse<Stats> {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, request::Insert<Stats>>) {
          // The buffer is stamped with the steady `now`, which drives the idle check; last_seen_
          // on the next line is wall time, for answers and persisted records.
          const InsertReport r = buffer_.insert(k.record, now);
          last_seen_ = util::wall_clock_nanos();
          switch (r.eviction) {
            case EvictionKind::None:
              break;
            case EvictionKind::SingleRecord:
              LK_DEBUG(kTarget, "Eviction: single record in buffer, no interval to subtract",
                       {"tag", tag_}, {"evicted_seq", r.evicted_seq});
              break;
            case EvictionKind::IntervalSubtracted:
              LK_DEBUG(kTarget, "Evicted interval subtracted from totals", {"tag", tag_},
                       {"evicted_seq", r.evicted_seq}, {"successor_seq", r.successor_seq});
              break;
            case EvictionKind::Skipped:
              LK_DEBUG(kTarget, "Eviction skipped: successor uptime not greater than evicted",
                       {"tag", tag_}, {"evicted_seq", r.evicted_seq});
              break;
          }
          switch (r.delta) {
            case DeltaKind::None:
              break;
            case DeltaKind::Added:
              LK_DEBUG(kTarget, "Insert delta added to totals", {"tag", tag_},
                       {"new_seq", r.sequence}, {"pred_seq", r.pred_seq});
              break;
            case DeltaKind::Skipped:
              LK_DEBUG(kTarget, "Insert delta skipped: new uptime not greater than predecessor",
                       {"tag", tag_}, {"new_seq", r.sequence});
              break;
          }
          // newest_record() is the record just inserted, carrying the sequence the buffer assigned
          // to it.
          if (log_) persist(buffer_.newest_record(), r.sealed, reply);
          if (!watchers_.empty()) watchers_.publish(buffer_.newest_record());
          // When persist took over the reply, the task loop never sends this answer.
          return response::Inserted{r.sequence};
        } else if constexpr (std::is_same_v<K, request::Newest>) {
          // take counts positions from the oldest record. Example: 100 held, limit 10 → n 10,
          // take(90, 10); a limit above the count is clamped to it.
          const std::uint64_t n = std::min(k.limit, buffer_.count());
          return response::Ok<Stats>{
              answer(buffer_.take(buffer_.count() - n, n), buffer_.metadata())};
        } else if constexpr (std::is_same_v<K, request::Oldest>) {
          const std::uint64_t n = std::min(k.limit, buffer_.count());
          return response::Ok<Stats>{answer(buffer_.take(0, n), buffer_.metadata())};
        } else if constexpr (std::is_same_v<K, request::Dump>) {
          return response::Ok<Stats>{answer(buffer_.take(0, buffer_.count()), buffer_.metadata())};
        } else if constexpr (std::is_same_v<K, request::BySequence>) {
          return by_sequence(k);
        } else if constexpr (std::is_same_v<K, request::Watch<Stats>>) {
          // The records the watcher gets from from_sequence onward are answered as a snapshot
          // read, like any other read.
          auto held = watchers_.add(std::move(k.queue), k.from_sequence, buffer_);
          LK_DEBUG(kTarget, "Watcher added", {"tag", tag_}, {"held", record_count(held.snapshot)},
                   {"watchers", watchers_.size()});
          return response::Ok<Stats>{answer(std::move(held), buffer_.metadata())};
        } else if constexpr (std::is_same_v<K, request::Range>) {
          LK_DEBUG(kTarget, "Range query received", {"tag", tag_}, {"limit", k.limit});
          return response::Ok<Stats>{
              answer(window_read(buffer_, k.window, k.limit), buffer_.metadata())};
        } else if constexpr (std::is_same_v<K, request::Summary>) {
          LK_DEBUG(kTarget, "Summary query received", {"tag", tag_});
          // The third member is the newest timestamp; it stays 0 for an empty buffer.
          SummaryResponse<Stats> s{
              {}, buffer_.metadata(), 0, last_seen_, window_read(buffer_, k.window, UINT64_MAX)};
          if (buffer_.count() > 0) s.newest_timestamp = newest_timestamp(buffer_);
          return response::Summary<Stats>{std::move(s)};
        } else if constexpr (std::is_same_v<K, request::Series>) {
          LK_DEBUG(kTarget, "Series query received", {"tag", tag_}, {"points", k.points});
          SeriesResponse<Stats> s;
          s.metadata = buffer_.metadata();
          s.last_seen = last_seen_;
          s.points = k.points;
          // For an empty buffer pending stays unset, so the reader has nothing to decode.
          if (buffer_.count() > 0) s.pending = window_read(buffer_, k.window, UINT64_MAX);
          return response::Series<Stats>{std::move(s)};
        } else {
          // Any new command kind without its own branch above fails to compile here.
          static_assert(std::is_same_v<K, request::Status>);
          LK_DEBUG(kTarget, "Status query received", {"tag", tag_});
          StatusResponse<Stats> status{buffer_.totals(),
                                       buffer_.metadata(),
                                       last_seen_,
                                       buffer_.lifetime_totals(),
                                       buffer_.lifetime_restarts(),
                                       buffer_.rtt_histogram(),
                                       std::nullopt};
          // newest stays nullopt when the buffer holds nothing.
          if (buffer_.count() > 0) status.newest = buffer_.newest_record().data;
          return response::Status<Stats>{std::move(status)};
        }
      },
      kind);
}

template <class Stats>
DispatcherResponse<Stats> TagActor<Stats>::by_sequence(const request::BySequence& q) const {
  LK_DEBUG(kTarget, "BySequence query received", {"tag", tag_}, {"sequence", q.sequence},
           {"limit", q.limit}, {"direction", direction_name(q.direction)});
  const SequencePositions sel = buffer_.sequence_positions(q.sequence, q.limit, q.direction);
  switch (sel.outcome) {
    case SequenceOutcome::NoRecords:
      LK_DEBUG(kTarget, "Sequence range query: no records found", {"tag", tag_},
               {"sequence", q.sequence}, {"limit", q.limit},
               {"direction", direction_name(q.direction)});
      // Both failure outcomes get the same answer; they differ only in their log lines.
      return response::SequenceNotFound<Stats>{no_records<Stats>(buffer_.metadata())};
    case SequenceOutcome::AnchorNotHeld:
      LK_DEBUG(kTarget, "Sequence query: exact anchor not found in buffer", {"tag", tag_},
               {"sequence", q.sequence});
      return response::SequenceNotFound<Stats>{no_records<Stats>(buffer_.metadata())};
    case SequenceOutcome::Found:
      break;
  }
  LK_DEBUG(kTarget, "Sequence range query succeeded", {"tag", tag_}, {"sequence", q.sequence},
           {"count", sel.count});
  return response::Ok<Stats>{answer(buffer_.take(sel.first, sel.count), buffer_.metadata())};
}

template class TagActor<models::ClientStats>;
template class TagActor<models::ServerStats>;

template <class Stats>
void spawn_tag_actor(asio::any_io_executor strand, ActorStart<Stats> start) {
  std::string task = "tag actor " + start.tag;
  // Posted, so the actor never starts inside its spawner's handler.
  asio::post(strand, [strand, task = std::move(task),
                      actor = run_tag_actor<Stats>(std::move(start))]() mutable {
    // LogTaskFailure, built with the target and the task name, is the completion handler that
    // receives the task's end, including any exception it ended with.
    asio::co_spawn(strand, std::move(actor), logging::LogTaskFailure{kTarget, std::move(task)});
  });
}

template void spawn_tag_actor(asio::any_io_executor, ActorStart<models::ClientStats>);
template void spawn_tag_actor(asio::any_io_executor, ActorStart<models::ServerStats>);

}  // namespace larkspur::storage
