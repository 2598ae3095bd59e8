#include "service/query_service.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "service/service_metrics.hpp"
#include "util/overloaded.hpp"

namespace larkspur::service {

namespace {

constexpr std::string_view kTarget = "larkspur::service";

namespace sr = storage::response;
using boost::asio::awaitable;
using logging::Field;
using util::kIsAlternative;

// How one operation words its outcomes in the log. An empty `not_found` makes NotFound an
// unexpected answer.
struct Operation {
  std::string_view ok;          // the answer the operation asked for
  std::string_view not_found;   // no actor holds the tag
  std::string_view busy;        // a channel on the way was full
  std::string_view unexpected;  // any answer the operation cannot have had
  bool tagged;                  // lines carry the field `tag`
  bool unexpected_inline;  // the answer's debug text follows `unexpected` in the message, else it
                           // is the field `other`
};

constexpr Operation kInsert{"Record inserted successfully",
                            "Unexpected NotFound on insert",
                            "Insert rejected: server overloaded",
                            "Unexpected dispatcher response on insert: ",
                            true,
                            true};
constexpr Operation kListTags{"GET /tags succeeded",
                              "",
                              "List tags rejected: server overloaded",
                              "Unexpected dispatcher result for list_tags: ",
                              false,
                              true};
constexpr Operation kLatest{"Latest query succeeded",
                            "Latest query: tag not found",
                            "Latest query rejected: server overloaded",
                            "Unexpected dispatcher result for latest",
                            true,
                            false};
constexpr Operation kOldest{"Oldest query succeeded",
                            "Oldest query: tag not found",
                            "Oldest query rejected: server overloaded",
                            "Unexpected dispatcher result for oldest",
                            true,
                            false};
constexpr Operation kDump{"Dump query succeeded",
                          "Dump query: tag not found",
                          "Dump query rejected: server overloaded",
                          "Unexpected dispatcher result for dump",
                          true,
                          false};
constexpr Operation kSequence{"Sequence query succeeded",
                              "Sequence query: tag not found",
                              "Sequence query rejected: server overloaded",
                              "Unexpected dispatcher result for sequence",
                              true,
                              false};
constexpr Operation kStatus{"Status query succeeded",
                            "Status query: tag not found",
                            "Status query rejected: server overloaded",
                            "Unexpected dispatcher result for status",
                            true,
                            false};

constexpr Operation kWatch{"Watch started",
                           "",
                           "Watch rejected: server overloaded",
                           "Unexpected dispatcher result for watch",
                           true,
                           false};
constexpr Operation kRange{"Range query succeeded",
                           "Range query: tag not found",
                           "Range query rejected: server overloaded",
                           "Unexpected dispatcher result for range",
                           true,
                           false};
constexpr Operation kSummary{"Summary query succeeded",
                             "Summary query: tag not found",
                             "Summary query rejected: server overloaded",
                             "Unexpected dispatcher result for summary",
                             true,
                             false};
constexpr Operation kOverviewTags{"Overview tags listed",
                                  "",
                                  "Overview rejected: server overloaded",
                                  "Unexpected dispatcher result for overview tags: ",
                                  false,
                                  true};
constexpr Operation kOverviewSummary{"Overview summary succeeded",
                                     "Overview summary: tag not found",
                                     "Overview rejected: server overloaded",
                                     "Unexpected dispatcher result for overview summary",
                                     true,
                                     false};

constexpr Operation kMetricsTags{"Metrics tags listed",
                                 "",
                                 "Metrics rejected: server overloaded",
                                 "Unexpected dispatcher result for metrics tags: ",
                                 false,
                                 true};
constexpr Operation kMetricsStatus{"Metrics status succeeded",
                                   "Metrics status: tag not found",
                                   "Metrics rejected: server overloaded",
                                   "Unexpected dispatcher result for metrics status",
                                   true,
                                   false};

// One request's exchange as its outcome mapping sees it.
struct Exchange {
  const Operation& op;
  std::string& tag;                     // moved into the outcome once logged
  std::optional<std::uint64_t> anchor;  // a sequence query's anchor, logged as `sequence`
  const logging::SpanContext* spans;
};

// Logs `message` at DEBUG with the tag (when the operation logs it), then `more`.
template <class... More>
void note(const Exchange& x, std::string_view message, More&&... more) {
  if (!logging::enabled(logging::Level::Debug, kTarget)) return;
  if (x.op.tagged) {
    logging::emit(logging::Level::Debug, kTarget, message,
                  {Field{"tag", x.tag}, std::forward<More>(more)...}, x.spans);
  } else {
    logging::emit(logging::Level::Debug, kTarget, message, {std::forward<More>(more)...}, x.spans);
  }
}

template <class Stats>
Records make_records(std::string tag, storage::ActorResponse<Stats>&& answer) {
  Records r;
  r.tag = std::move(tag);
  r.count = answer.count;
  r.capacity = answer.metadata.capacity;
  r.min_sequence = answer.metadata.min_sequence;
  r.max_sequence = answer.metadata.max_sequence;
  r.records = std::move(answer.records);
  return r;
}

// The outcome of one dispatcher answer. One lambda per answer and no catch-all: an answer added
// to the storage engine does not compile until it is mapped here. An answer the operation's
// Outcome cannot hold is unexpected: logged with its debug text, a StorageError.
template <class Outcome, class Stats>
Outcome to_outcome(storage::DispatcherResponse<Stats>&& response, const Exchange& x) {
  const auto unexpected = [&]() -> Outcome {
    if (logging::enabled(logging::Level::Debug, kTarget)) {
      const std::string text = storage::debug_text(response);
      if (x.op.unexpected_inline) {
        note(x, std::string(x.op.unexpected) + text);
      } else {
        note(x, x.op.unexpected, Field{"other", text});
      }
    }
    return StorageError{};
  };
  return std::visit(
      util::Overloaded{
          [&](sr::Ok<Stats>& ok) -> Outcome {
            if constexpr (kIsAlternative<Records, Outcome>) {
              const std::uint64_t count = ok.answer.records.size();
              if (x.anchor) {
                note(x, x.op.ok, Field{"sequence", *x.anchor}, Field{"count", count});
              } else {
                note(x, x.op.ok, Field{"count", count});
              }
              return make_records(std::move(x.tag), std::move(ok.answer));
            } else {
              return unexpected();
            }
          },
          [&](sr::Inserted& inserted) -> Outcome {
            if constexpr (kIsAlternative<Inserted, Outcome>) {
              note(x, x.op.ok, Field{"sequence", inserted.sequence});
              return Inserted{inserted.sequence};
            } else {
              return unexpected();
            }
          },
          [&](sr::NotFound&) -> Outcome {
            if (x.op.not_found.empty()) return unexpected();
            if (x.anchor) {
              note(x, x.op.not_found, Field{"sequence", *x.anchor});
            } else {
              note(x, x.op.not_found);
            }
            if constexpr (kIsAlternative<NotFound, Outcome>) {
              return NotFound{};
            } else {
              return StorageError{};  // an insert's actor stopped under it
            }
          },
          [&](sr::SequenceNotFound<Stats>& out_of_range) -> Outcome {
            if constexpr (kIsAlternative<SequenceNotFound, Outcome>) {
              if (x.anchor) {
                note(x, "Sequence query: out of range", Field{"sequence", *x.anchor});
                const auto& md = out_of_range.answer.metadata;
                return SequenceNotFound{md.capacity, md.min_sequence, md.max_sequence};
              }
            }
            return unexpected();
          },
          [&](sr::CapacityExceeded&) -> Outcome {
            if constexpr (kIsAlternative<CapacityExceeded, Outcome>) {
              note(x, "Rejecting insert: dispatcher at capacity");
              return CapacityExceeded{std::move(x.tag)};
            } else {
              return unexpected();
            }
          },
          [&](sr::Busy&) -> Outcome {
            note(x, x.op.busy);
            return Busy{};
          },
          [&](sr::Tags& tags) -> Outcome {
            if constexpr (kIsAlternative<Tags, Outcome>) {
              note(x, x.op.ok, Field{"count", tags.tags.size()});
              return Tags{std::move(tags.tags)};
            } else {
              return unexpected();
            }
          },
          [&](sr::Status<Stats>& status) -> Outcome {
            if constexpr (kIsAlternative<Status, Outcome>) {
              note(x, x.op.ok);
              Status out;
              const auto& counters = models::StatsTraits<Stats>::kCounters;
              out.totals.reserve(counters.size());
              for (std::size_t i = 0; i < counters.size(); ++i) {
                out.totals.emplace_back(counters[i].name, status.status.totals[i]);
              }
              out.metadata = status.status.metadata;
              out.last_seen = status.status.last_seen;
              out.lifetime_totals.assign(status.status.lifetime_totals.begin(),
                                         status.status.lifetime_totals.end());
              return out;
            } else {
              return unexpected();
            }
          },
          [&](sr::Summary<Stats>& summary) -> Outcome {
            if constexpr (kIsAlternative<Summary, Outcome>) {
              note(x, x.op.ok, Field{"count", summary.summary.summary.records});
              return Summary{std::move(summary.summary)};
            } else {
              return unexpected();
            }
          },
      },
      response);
}

// Counts an insert's outcome: a stored record, or a refusal of collect.
template <class Stats>
void count_insert(const InsertOutcome& outcome) {
  if (std::holds_alternative<Inserted>(outcome)) {
    records_inserted(std::is_same_v<Stats, models::ClientStats> ? StatsType::Client
                                                                : StatsType::Server)
        .inc();
  } else if (std::holds_alternative<Busy>(outcome)) {
    collect_rejected(CollectRejection::Overloaded).inc();
  } else if (std::holds_alternative<CapacityExceeded>(outcome)) {
    collect_rejected(CollectRejection::TagLimit).inc();
  }
}

// Maps the result of one request about `tag`.
template <class Outcome, class Stats>
Outcome outcome_of(storage::SendResult<Stats>&& result, const Operation& op, std::string& tag,
                   std::optional<std::uint64_t> anchor, const logging::SpanContext* spans) {
  if (auto* response = std::get_if<0>(&result)) {
    const Exchange x{op, tag, anchor, spans};
    Outcome outcome = to_outcome<Outcome, Stats>(std::move(*response), x);
    if constexpr (std::is_same_v<Outcome, InsertOutcome>) count_insert<Stats>(outcome);
    return outcome;
  }
  LK_DEBUG_IN(spans, kTarget, "Dispatcher channel closed");
  return StorageError{};
}

// Sends one request and maps its answer. The caller's AppState and `op` outlive the awaitable.
template <class Outcome, class Stats>
awaitable<Outcome> exchange(const storage::DispatcherHandle<Stats>& handle, std::string tag,
                            storage::RequestKind<Stats> kind, const Operation& op,
                            std::optional<std::uint64_t> anchor,
                            const logging::SpanContext* spans) {
  std::string sent_tag = tag;
  auto result = co_await handle.send(std::move(sent_tag), std::move(kind));
  co_return outcome_of<Outcome, Stats>(std::move(result), op, tag, anchor, spans);
}

template <class Stats>
const storage::DispatcherHandle<Stats>& engine(const AppState& app) {
  if constexpr (std::is_same_v<Stats, models::ClientStats>) {
    return app.client;
  } else {
    return app.server;
  }
}

// Starts the exchange of a stats-neutral request `kind` with the engine `type` names (not a
// coroutine: it hands back the exchange's own awaitable).
template <class Outcome, class Kind>
awaitable<Outcome> exchange_with(const AppState& app, StatsType type, std::string tag, Kind kind,
                                 const Operation& op, std::optional<std::uint64_t> anchor,
                                 const logging::SpanContext* spans) {
  switch (type) {
    case StatsType::Client:
      return exchange<Outcome, models::ClientStats>(app.client, std::move(tag), std::move(kind), op,
                                                    anchor, spans);
    case StatsType::Server:
      return exchange<Outcome, models::ServerStats>(app.server, std::move(tag), std::move(kind), op,
                                                    anchor, spans);
  }
  std::abort();  // not a StatsType
}

// The watch on one engine: the queue is made here, registered by the dispatcher or the tag's
// actor, and handed back with the held records the registration answered.
template <class Stats>
awaitable<WatchOutcome> watch_engine(const storage::DispatcherHandle<Stats>& handle,
                                     std::string tag, std::optional<std::uint64_t> from_sequence,
                                     std::shared_ptr<util::Notifier> notifier,
                                     const logging::SpanContext* spans) {
  auto queue = std::make_shared<storage::WatchQueue<Stats>>(std::move(notifier));
  storage::RequestKind<Stats> kind = storage::request::Watch<Stats>{queue, from_sequence};
  const std::optional<std::uint64_t> anchor;
  QueryOutcome outcome = co_await exchange<QueryOutcome, Stats>(
      handle, std::move(tag), std::move(kind), kWatch, anchor, spans);
  if (auto* records = std::get_if<Records>(&outcome)) {
    if (auto* held = std::get_if<std::vector<storage::Record<Stats>>>(&records->records)) {
      co_return Watching{WatchFeed<Stats>{std::move(*held), std::move(queue)}};
    }
  }
  queue->close();
  if (std::holds_alternative<Busy>(outcome)) co_return Busy{};
  co_return StorageError{};
}

}  // namespace

util::Result<StatsType> parse_stats_type(std::string_view text) {
  if (text == "client") return StatsType::Client;
  if (text == "server") return StatsType::Server;
  return util::Err{"invalid type '" + std::string(text) + "': must be 'client' or 'server'"};
}

util::Result<StatsType> checked_stats_type(std::string_view type,
                                           std::optional<std::uint64_t> limit) {
  if (limit == 0u) return util::Err{"limit must be a positive integer"};
  return parse_stats_type(type);
}

awaitable<InsertOutcome> insert_record(const AppState& app, models::StatsPayload payload,
                                       const logging::SpanContext* spans) {
  return std::visit(
      [&](auto& p) {
        using Stats = decltype(p.stats);
        storage::RequestKind<Stats> kind = storage::request::Insert<Stats>{p.stats};
        return exchange<InsertOutcome, Stats>(engine<Stats>(app), std::move(p.tag), std::move(kind),
                                              kInsert, std::nullopt, spans);
      },
      payload);
}

awaitable<std::vector<InsertOutcome>> insert_batch(const AppState& app,
                                                   std::vector<models::StatsPayload> payloads,
                                                   const logging::SpanContext* spans) {
  using ClientReply = storage::ReplyReceiver<models::ClientStats>;
  using ServerReply = storage::ReplyReceiver<models::ServerStats>;
  struct InFlight {
    std::size_t line;
    std::string tag;
    std::variant<ClientReply, ServerReply> reply;
  };
  std::vector<InsertOutcome> out(payloads.size());
  const std::size_t window =
      std::max<std::size_t>(1, std::min(app.client.window(), app.server.window()));
  std::vector<InFlight> in_flight;
  in_flight.reserve(std::min(window, payloads.size()));
  for (std::size_t start = 0; start < payloads.size(); start += window) {
    // The window's inserts are all queued before any answer is awaited; the channels are FIFO,
    // so one tag's records are stored in line order.
    const std::size_t end = std::min(payloads.size(), start + window);
    for (std::size_t line = start; line < end; ++line) {
      std::visit(
          [&](auto& p) {
            using Stats = decltype(p.stats);
            std::string tag = p.tag;
            storage::RequestKind<Stats> kind = storage::request::Insert<Stats>{p.stats};
            auto submitted = engine<Stats>(app).submit(std::move(p.tag), std::move(kind));
            if (auto* reply = std::get_if<storage::ReplyReceiver<Stats>>(&submitted)) {
              in_flight.push_back(InFlight{line, std::move(tag), std::move(*reply)});
            } else {
              out[line] = outcome_of<InsertOutcome, Stats>(
                  std::get<storage::SendResult<Stats>>(std::move(submitted)), kInsert, tag,
                  std::nullopt, spans);
            }
          },
          payloads[line]);
    }
    for (auto& f : in_flight) {
      if (auto* client = std::get_if<ClientReply>(&f.reply)) {
        auto result = co_await storage::ClientDispatcherHandle::await_reply(std::move(*client));
        out[f.line] = outcome_of<InsertOutcome, models::ClientStats>(std::move(result), kInsert,
                                                                     f.tag, std::nullopt, spans);
      } else {
        auto& server = std::get<ServerReply>(f.reply);
        auto result = co_await storage::ServerDispatcherHandle::await_reply(std::move(server));
        out[f.line] = outcome_of<InsertOutcome, models::ServerStats>(std::move(result), kInsert,
                                                                     f.tag, std::nullopt, spans);
      }
    }
    in_flight.clear();
  }
  co_return out;
}

awaitable<TagsOutcome> query_tags(const AppState& app, StatsType type,
                                  const logging::SpanContext* spans) {
  return exchange_with<TagsOutcome>(app, type, std::string(), storage::request::ListTags{},
                                    kListTags, std::nullopt, spans);
}

awaitable<QueryOutcome> query_latest(const AppState& app, StatsType type, std::string tag,
                                     std::uint64_t limit, const logging::SpanContext* spans) {
  return exchange_with<QueryOutcome>(app, type, std::move(tag), storage::request::Newest{limit},
                                     kLatest, std::nullopt, spans);
}

awaitable<QueryOutcome> query_oldest(const AppState& app, StatsType type, std::string tag,
                                     std::uint64_t limit, const logging::SpanContext* spans) {
  return exchange_with<QueryOutcome>(app, type, std::move(tag), storage::request::Oldest{limit},
                                     kOldest, std::nullopt, spans);
}

awaitable<QueryOutcome> query_dump(const AppState& app, StatsType type, std::string tag,
                                   const logging::SpanContext* spans) {
  return exchange_with<QueryOutcome>(app, type, std::move(tag), storage::request::Dump{}, kDump,
                                     std::nullopt, spans);
}

awaitable<QueryOutcome> query_sequence(const AppState& app, StatsType type, std::string tag,
                                       SequenceRange range, const logging::SpanContext* spans) {
  const storage::request::BySequence kind{range.sequence, range.limit, range.direction};
  return exchange_with<QueryOutcome>(app, type, std::move(tag), kind, kSequence, range.sequence,
                                     spans);
}

awaitable<StatusOutcome> query_status(const AppState& app, StatsType type, std::string tag,
                                      const logging::SpanContext* spans) {
  return exchange_with<StatusOutcome>(app, type, std::move(tag), storage::request::Status{},
                                      kStatus, std::nullopt, spans);
}

awaitable<WatchOutcome> watch_tag(const AppState& app, StatsType type, std::string tag,
                                  std::optional<std::uint64_t> from_sequence,
                                  std::shared_ptr<util::Notifier> notifier,
                                  const logging::SpanContext* spans) {
  switch (type) {
    case StatsType::Client:
      return watch_engine<models::ClientStats>(app.client, std::move(tag), from_sequence,
                                               std::move(notifier), spans);
    case StatsType::Server:
      return watch_engine<models::ServerStats>(app.server, std::move(tag), from_sequence,
                                               std::move(notifier), spans);
  }
  std::abort();  // not a StatsType
}

awaitable<QueryOutcome> query_range(const AppState& app, StatsType type, std::string tag,
                                    storage::Window window, std::uint64_t limit,
                                    const logging::SpanContext* spans) {
  const storage::request::Range kind{window, limit};
  return exchange_with<QueryOutcome>(app, type, std::move(tag), kind, kRange, std::nullopt, spans);
}

awaitable<SummaryOutcome> query_summary(const AppState& app, StatsType type, std::string tag,
                                        storage::Window window, const logging::SpanContext* spans) {
  const storage::request::Summary kind{window};
  return exchange_with<SummaryOutcome>(app, type, std::move(tag), kind, kSummary, std::nullopt,
                                       spans);
}

awaitable<OverviewOutcome> query_overview(const AppState& app, StatsType type,
                                          const logging::SpanContext* spans) {
  const storage::request::ListTags list;
  auto listed = co_await exchange_with<TagsOutcome>(app, type, std::string(), list, kOverviewTags,
                                                    std::nullopt, spans);
  if (std::holds_alternative<Busy>(listed)) co_return Busy{};
  if (std::holds_alternative<StorageError>(listed)) co_return StorageError{};
  std::vector<std::string> tags = std::move(std::get<Tags>(listed).tags);
  std::sort(tags.begin(), tags.end());

  const storage::Window last_minute{
      storage::WindowBound{storage::WindowBound::Kind::Relative, kOverviewWindowNanos},
      std::nullopt};
  Overview overview;
  overview.tags.reserve(tags.size());
  for (std::string& tag : tags) {
    const storage::request::Summary kind{last_minute};
    std::string asked = tag;
    auto outcome = co_await exchange_with<SummaryOutcome>(app, type, std::move(asked), kind,
                                                          kOverviewSummary, std::nullopt, spans);
    if (auto* summary = std::get_if<Summary>(&outcome)) {
      overview.tags.push_back(TagOverview{std::move(tag), std::move(*summary)});
    } else if (std::holds_alternative<Busy>(outcome)) {
      co_return Busy{};
    } else if (std::holds_alternative<StorageError>(outcome)) {
      co_return StorageError{};
    }
    // NotFound: the tag was retired after it was listed; it is left out.
  }
  co_return overview;
}

namespace {

// The stats type's name, counter names and tag limit, for a metrics answer.
template <class Stats>
void describe_type(const AppState& app, TagMetrics& out) {
  for (const auto& c : models::StatsTraits<Stats>::kCounters) out.counters.push_back(c.name);
  out.type = models::StatsTraits<Stats>::kTypeName;
  out.tag_limit = engine<Stats>(app).max_tags();
}

}  // namespace

awaitable<TagMetricsOutcome> query_tag_metrics(const AppState& app, StatsType type,
                                               const logging::SpanContext* spans) {
  auto listed = co_await exchange_with<TagsOutcome>(
      app, type, std::string(), storage::request::ListTags{}, kMetricsTags, std::nullopt, spans);
  if (std::holds_alternative<Busy>(listed)) co_return Busy{};
  if (std::holds_alternative<StorageError>(listed)) co_return StorageError{};
  std::vector<std::string> tags = std::move(std::get<Tags>(listed).tags);
  std::sort(tags.begin(), tags.end());

  TagMetrics out;
  if (type == StatsType::Client) {
    describe_type<models::ClientStats>(app, out);
  } else {
    describe_type<models::ServerStats>(app, out);
  }
  out.tags.reserve(tags.size());
  for (std::string& tag : tags) {
    std::string asked = tag;
    auto outcome = co_await exchange_with<StatusOutcome>(app, type, std::move(asked),
                                                         storage::request::Status{}, kMetricsStatus,
                                                         std::nullopt, spans);
    if (auto* status = std::get_if<Status>(&outcome)) {
      out.tags.push_back(TagFigures{std::move(tag), status->metadata.count, status->last_seen,
                                    std::move(status->lifetime_totals)});
    } else if (std::holds_alternative<Busy>(outcome)) {
      co_return Busy{};
    } else if (std::holds_alternative<StorageError>(outcome)) {
      co_return StorageError{};
    }
    // NotFound: the tag was retired after it was listed; it is left out.
  }
  co_return out;
}

}  // namespace larkspur::service
