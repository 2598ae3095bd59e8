#include "handlers/watch.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>
#include <charconv>
#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "handlers/replies.hpp"
#include "models/stats.hpp"
#include "service/query_service.hpp"
#include "storage/watchers.hpp"
#include "util/channel.hpp"
#include "util/json_text.hpp"
#include "util/notifier.hpp"

namespace larkspur::handlers {

namespace {

using boost::asio::awaitable;
using http::Response;
using verb = boost::beast::http::verb;

// Events are handed to the connection in pieces of about this size; a piece waits while this
// many are queued.
constexpr std::size_t kPieceBytes = 64 * 1024;
constexpr std::size_t kQueuedPieces = 8;
// After sending, a stream lets records gather this long (or until its queue is half full) before
// it takes the next ones: a busy tag's watchers then write a few times per interval instead of
// once per record, which keeps their wake-ups and writes from crowding out the inserts. An idle
// stream sends a new record at once.
constexpr auto kGatherTime = std::chrono::milliseconds(10);

struct WatchParams {
  TagParams of;
  std::optional<std::uint64_t> from_seq;
};

util::Result<WatchParams> read_watch_params(const http::Query& q) {
  auto of = read_tag_params(q);
  if (!of) return util::Err{of.error()};
  std::optional<std::uint64_t> from_seq;
  if (q.get("from_seq")) {
    auto seq = http::query_u64(q, "from_seq", std::nullopt);
    if (!seq) return util::Err{seq.error()};
    from_seq = seq.value();
  }
  return WatchParams{std::move(of.value()), from_seq};
}

// The first sequence a Last-Event-ID header asks for (the one after it), nullopt without the
// header, or the 400 answer's text when it is not a sequence.
util::Result<std::optional<std::uint64_t>> resume_after(const http::RequestContext& ctx) {
  const auto it = ctx.request.find("Last-Event-ID");
  if (it == ctx.request.end()) return std::optional<std::uint64_t>();
  const std::string_view text = it->value();
  std::uint64_t id = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return util::Err{"invalid Last-Event-ID: '" + std::string(text) + "'"};
  }
  if (id == std::numeric_limits<std::uint64_t>::max()) return std::optional<std::uint64_t>(id);
  return std::optional<std::uint64_t>(id + 1);
}

template <class Stats>
void append_record_event(std::string& out, const storage::Record<Stats>& r, std::string_view tag) {
  out += "id: ";
  util::append_uint(out, r.sequence);
  out += "\nevent: record\ndata: ";
  models::append_record_document(out, r.data, tag, r.sequence);
  out += "\n\n";
}

std::string end_event(const storage::WatchTake& taken) {
  if (taken.end == storage::WatchEnd::Lagged) {
    std::string out = "event: lagged\ndata: {\"next_sequence\":";
    util::append_uint(out, taken.next_sequence);
    out += "}\n\n";
    return out;
  }
  return "event: retired\ndata: {}\n\n";
}

// Writes the events of `records` to `events`, in pieces; false once the stream is gone.
template <class Stats>
awaitable<bool> send_records(const std::vector<storage::Record<Stats>>& records,
                             const std::string& tag, const util::Sender<std::string>& events) {
  std::string piece;
  for (std::size_t i = 0; i < records.size(); ++i) {
    append_record_event(piece, records[i], tag);
    if (piece.size() < kPieceBytes && i + 1 < records.size()) continue;
    if (co_await events.send(std::exchange(piece, std::string())) == util::SendStatus::Closed) {
      co_return false;
    }
  }
  co_return true;
}

// The stream's task: the held records, then the queue's, then the end event. Ends early when the
// client goes (the stream's guard closes the queue, or the events channel closes).
template <class Stats>
awaitable<void> feed_stream(service::WatchFeed<Stats> feed, std::string tag,
                            util::Sender<std::string> events) {
  storage::WatchQueue<Stats>& queue = *feed.queue;
  bool open = co_await send_records(feed.held, tag, events);
  feed.held = {};  // the batch below stays the queue's size
  std::vector<storage::Record<Stats>> batch;
  while (open && !queue.gone()) {
    const storage::WatchTake taken = queue.take(batch);
    if (!batch.empty()) {
      open = co_await send_records(batch, tag, events);
      if (open) co_await queue.notifier().wait(kGatherTime);  // or until half full
      continue;
    }
    if (taken.end != storage::WatchEnd::Open) {
      co_await events.send(end_event(taken));
      break;
    }
    co_await queue.notifier().wait();
  }
  queue.close();
}

// Held by the stream: ends the watch when the stream ends, and then frees its slot.
template <class Stats>
struct WatchGuard {
  std::shared_ptr<storage::WatcherSlots> slots;
  storage::WatcherSlots::Slot slot;
  std::shared_ptr<storage::WatchQueue<Stats>> queue;
  WatchGuard(std::shared_ptr<storage::WatcherSlots> s, storage::WatcherSlots::Slot sl,
             std::shared_ptr<storage::WatchQueue<Stats>> q)
      : slots(std::move(s)), slot(std::move(sl)), queue(std::move(q)) {}
  WatchGuard(const WatchGuard&) = delete;
  WatchGuard& operator=(const WatchGuard&) = delete;
  ~WatchGuard() { queue->close(); }
};

template <class Stats>
Response event_stream(service::WatchFeed<Stats> feed, std::string tag,
                      const boost::asio::any_io_executor& ex,
                      std::shared_ptr<storage::WatcherSlots> slots,
                      storage::WatcherSlots::Slot slot) {
  auto [events_tx, events_rx] =
      util::make_channel<std::string>(kQueuedPieces, std::make_shared<util::Notifier>(ex));
  auto guard = std::make_shared<WatchGuard<Stats>>(std::move(slots), std::move(slot), feed.queue);
  boost::asio::co_spawn(ex, feed_stream<Stats>(std::move(feed), tag, std::move(events_tx)),
                        logging::LogTaskFailure{kTarget, "watch stream " + tag});
  Response answer;
  answer.status = 200;
  answer.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
  answer.events = http::EventStream{std::move(events_rx), kWatchKeepalive,
                                    ": larkspur-keepalive\n\n", std::move(guard)};
  return answer;
}

awaitable<Response> watch(service::SharedAppState state,
                          std::shared_ptr<storage::WatcherSlots> slots, http::RequestContext& ctx) {
  auto read = read_params(ctx, read_watch_params);
  if (auto* failed = std::get_if<Response>(&read)) co_return std::move(*failed);
  const auto& p = std::get<WatchParams>(read);
  const auto* spans = ctx.span_ptr();
  LK_DEBUG_IN(spans, kTarget, "GET /watch request", {"tag", p.of.tag}, {"type", p.of.type});
  auto resume = resume_after(ctx);
  if (!resume) co_return error_response(400, resume.error());
  const auto type = checked_type(ctx, "GET /watch error", p.of.type);
  if (!type) co_return error_response(400, type.error());
  // A tag collect would refuse can never be stored: it is refused here too, as collect words it,
  // rather than holding a watcher slot for ever.
  if (auto invalid = models::validate_tag(p.of.tag)) {
    LK_DEBUG_IN(spans, kTarget, "GET /watch error", {"error", *invalid});
    co_return error_response(400, *invalid);
  }
  const std::string peer = ctx.peer.to_string();
  storage::WatcherSlots::Grant grant = slots->try_acquire(peer);
  switch (grant.full) {
    case storage::WatcherSlots::Full::None:
      break;
    case storage::WatcherSlots::Full::Process:
      LK_DEBUG_IN(spans, kTarget, "Rejecting watch: watcher limit reached",
                  {"limit", storage::kMaxWatchers});
      co_return overloaded_response(
          *state, "too many watchers: at most " + std::to_string(storage::kMaxWatchers));
    case storage::WatcherSlots::Full::Peer:
      LK_DEBUG_IN(spans, kTarget, "Rejecting watch: watcher limit of the address reached",
                  {"peer", peer}, {"limit", storage::kMaxWatchersPerPeer});
      co_return overloaded_response(*state, "too many watchers from this address: at most " +
                                                std::to_string(storage::kMaxWatchersPerPeer));
  }
  storage::WatcherSlots::Slot slot = std::move(grant.slot);
  const std::optional<std::uint64_t> from = resume.value() ? resume.value() : p.from_seq;
  auto ex = co_await boost::asio::this_coro::executor;
  auto notifier = std::make_shared<util::Notifier>(ex);
  auto outcome =
      co_await service::watch_tag(*state, type.value(), p.of.tag, from, std::move(notifier), spans);
  if (auto failure = storage_failure(*state, outcome)) co_return std::move(*failure);
  auto& feed = std::get<service::Watching>(outcome).feed;
  co_return std::visit(
      [&](auto& f) {
        return event_stream(std::move(f), p.of.tag, ex, std::move(slots), std::move(slot));
      },
      feed);
}

}  // namespace

void add_watch_routes(http::Router& router, service::SharedAppState state) {
  auto slots = std::make_shared<storage::WatcherSlots>();
  router.route(verb::get, "/api/v1/watch",
               [state, slots](http::RequestContext& ctx) { return watch(state, slots, ctx); });
}

}  // namespace larkspur::handlers
