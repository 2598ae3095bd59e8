// The service's exchange with the storage engines, shared by the operations (inserts.cpp,
// queries.cpp) and by nothing outside the service: the operations' log texts (one Operation row
// each), the one request each operation sends through a DispatcherHandle, and the mapping of the
// dispatcher's answer to the operation's outcome, logged at DEBUG (target larkspur::service).
// Stateless; every function may run at once on any task.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "logging/log.hpp"
#include "models/stats.hpp"
#include "service/app_state.hpp"
#include "service/outcomes.hpp"
#include "service/stats_type.hpp"
#include "storage/dispatcher.hpp"
#include "util/overloaded.hpp"

namespace larkspur::service::detail {

// Log target for every line in this header. note and the unexpected path check logging::enabled
// against it before building any field, so with DEBUG off for this target no text or Field is
// formatted.
inline constexpr std::string_view kTarget = "larkspur::service";

namespace sr = storage::response;
using boost::asio::awaitable;
using logging::Field;
using util::kIsAlternative;

// How one operation words its outcomes in the log. An empty `not_found` makes NotFound an
// unexpected answer.
struct Operation {
  // The message for a successful answer: Ok, Inserted, Tags, Status, Summary and Series answers
  // all log with it.
  std::string_view ok;          // the answer the operation asked for
  // An empty text makes to_outcome treat a NotFound answer as unexpected. kListTags, kWatch,
  // kOverviewTags, kFleetTags and kMetricsTags leave it empty.
  std::string_view not_found;   // no actor holds the tag
  // Logged for a Busy answer, which every operation maps to Busy.
  std::string_view busy;        // a channel on the way was full
  std::string_view unexpected;  // any answer the operation cannot have had
  // False for kListTags, kOverviewTags, kFleetTags and kMetricsTags. For these, note omits the
  // `tag` field and logs only the extra fields.
  bool tagged;                  // lines carry the field `tag`
  // The rows set to true end their `unexpected` text in ": " so the debug text can be concatenated
  // onto it. The rows set to false carry no separator and pass the text as a field instead.
  bool unexpected_inline;  // the answer's debug text follows `unexpected` in the message, else it
                           // is the field `other`
};

// For an insert, an unexpected answer is appended to the message: the text above followed by
// storage::debug_text of the answer.
inline constexpr Operation kInsert{"Record inserted successfully",
                                   "Unexpected NotFound on insert",
                                   "Insert rejected: server overloaded",
                                   "Unexpected dispatcher response on insert: ",
                                   true,
                                   true};
// Listing tags names no single tag, so tagged is false. Its empty not_found makes a NotFound
// answer a StorageError.
inline constexpr Operation kListTags{"GET /tags succeeded",
                                     "",
                                     "List tags rejected: server overloaded",
                                     "Unexpected dispatcher result for list_tags: ",
                                     false,
                                     true};
// The per-tag queries log the tag. They keep an unexpected answer's debug text out of the message
// and put it in the field `other`.
inline constexpr Operation kLatest{"Latest query succeeded",
                                   "Latest query: tag not found",
                                   "Latest query rejected: server overloaded",
                                   "Unexpected dispatcher result for latest",
                                   true,
                                   false};
inline constexpr Operation kOldest{"Oldest query succeeded",
                                   "Oldest query: tag not found",
                                   "Oldest query rejected: server overloaded",
                                   "Unexpected dispatcher result for oldest",
                                   true,
                                   false};
inline constexpr Operation kDump{"Dump query succeeded",
                                 "Dump query: tag not found",
                                 "Dump query rejected: server overloaded",
                                 "Unexpected dispatcher result for dump",
                                 true,
                                 false};
inline constexpr Operation kSequence{"Sequence query succeeded",
                                     "Sequence query: tag not found",
                                     "Sequence query rejected: server overloaded",
                                     "Unexpected dispatcher result for sequence",
                                     true,
                                     false};
inline constexpr Operation kStatus{"Status query succeeded",
                                   "Status query: tag not found",
                                   "Status query rejected: server overloaded",
                                   "Unexpected dispatcher result for status",
                                   true,
                                   false};

// Watch has no not_found text, so a NotFound answer to a watch is logged as unexpected and becomes
// a StorageError.
inline constexpr Operation kWatch{"Watch started",
                                  "",
                                  "Watch rejected: server overloaded",
                                  "Unexpected dispatcher result for watch",
                                  true,
                                  false};
inline constexpr Operation kRange{"Range query succeeded",
                                  "Range query: tag not found",
                                  "Range query rejected: server overloaded",
                                  "Unexpected dispatcher result for range",
                                  true,
                                  false};
inline constexpr Operation kSummary{"Summary query succeeded",
                                    "Summary query: tag not found",
                                    "Summary query rejected: server overloaded",
                                    "Unexpected dispatcher result for summary",
                                    true,
                                    false};
inline constexpr Operation kSeries{"Series query succeeded",
                                   "Series query: tag not found",
                                   "Series query rejected: server overloaded",
                                   "Unexpected dispatcher result for series",
                                   true,
                                   false};
inline constexpr Operation kOverviewTags{"Overview tags listed",
                                         "",
                                         "Overview rejected: server overloaded",
                                         "Unexpected dispatcher result for overview tags: ",
                                         false,
                                         true};
inline constexpr Operation kOverviewSummary{"Overview summary succeeded",
                                            "Overview summary: tag not found",
                                            "Overview rejected: server overloaded",
                                            "Unexpected dispatcher result for overview summary",
                                            true,
                                            false};

inline constexpr Operation kFleetTags{"Fleet tags listed",
                                      "",
                                      "Fleet rejected: server overloaded",
                                      "Unexpected dispatcher result for fleet tags: ",
                                      false,
                                      true};
inline constexpr Operation kFleetSeries{"Fleet series succeeded",
                                        "Fleet series: tag not found",
                                        "Fleet rejected: server overloaded",
                                        "Unexpected dispatcher result for fleet series",
                                        true,
                                        false};

inline constexpr Operation kMetricsTags{"Metrics tags listed",
                                        "",
                                        "Metrics rejected: server overloaded",
                                        "Unexpected dispatcher result for metrics tags: ",
                                        false,
                                        true};
inline constexpr Operation kMetricsStatus{"Metrics status succeeded",
                                          "Metrics status: tag not found",
                                          "Metrics rejected: server overloaded",
                                          "Unexpected dispatcher result for metrics status",
                                          true,
                                          false};

// One request's exchange as its outcome mapping sees it.
struct Exchange {
  // Exchange only borrows. outcome_of builds it as a local, so every reference needs to outlive
  // only the to_outcome call.
  const Operation& op;
  // A reference member, so std::move(x.tag) moves from the caller's string even through a const
  // Exchange. In the Ok and CapacityExceeded branches, note reads the tag before that move.
  std::string& tag;                     // moved into the outcome once logged
  // Set only for sequence queries. Besides being logged, it gates the SequenceNotFound mapping:
  // without an anchor that answer is treated as unexpected.
  std::optional<std::uint64_t> anchor;  // a sequence query's anchor, logged as `sequence`
  // Handed to every log call so each line joins the request's spans.
  const logging::SpanContext* spans;
};

// Logs `message` at DEBUG with the tag (when the operation logs it), then `more`.
template <class... More>
void note(const Exchange& x, std::string_view message, More&&... more) {
  // Returning here before any Field is built lets callers pass arguments without paying for
  // formatting when DEBUG is off.
  if (!logging::enabled(logging::Level::Debug, kTarget)) return;
  // For untagged operations the field list holds only `more`. With an empty pack the line carries
  // no fields.
  if (x.op.tagged) {
    logging::emit(logging::Level::Debug, kTarget, message,
                  {Field{"tag", x.tag}, std::forward<More>(more)...}, x.spans);
  } else {
    logging::emit(logging::Level::Debug, kTarget, message, {std::forward<More>(more)...}, x.spans);
  }
}

// Builds the Records outcome from an Ok answer. The count and metadata bounds are copied first,
// then the records are set as a stream over whichever form the answer carries.
template <class Stats>
Records make_records(std::string tag, storage::ActorResponse<Stats>&& answer) {
  Records r;
  r.tag = std::move(tag);
  r.count = answer.count;
  r.capacity = answer.metadata.capacity;
  r.min_sequence = answer.metadata.min_sequence;
  r.max_sequence = answer.metadata.max_sequence;
  // When the answer still has a pending part, the stream is built over it together with
  // answer.count. Otherwise it wraps the records already held in the answer.
  if (answer.pending) {
    r.records = storage::RecordStream<Stats>(std::move(*answer.pending), answer.count);
  } else {
    r.records = storage::RecordStream<Stats>(std::move(answer.records));
  }
  return r;
}

// The outcome of one dispatcher answer. One lambda per answer and no catch-all: an answer added
// to the storage engine does not compile until it is mapped here. An answer the operation's
// Outcome cannot hold is unexpected: logged with its debug text, a StorageError.
template <class Outcome, class Stats>
Outcome to_outcome(storage::DispatcherResponse<Stats>&& response, const Exchange& x) {
  // Shared by every branch whose answer the Outcome cannot hold. The debug text is computed only
  // when DEBUG is enabled, but the result is StorageError either way.
  const auto unexpected = [&]() -> Outcome {
    if (logging::enabled(logging::Level::Debug, kTarget)) {
      // Rendered from `response` itself, which the visit below holds by reference, so it shows the
      // whole answer.
      const std::string text = storage::debug_text(response);
      if (x.op.unexpected_inline) {
        note(x, std::string(x.op.unexpected) + text);
      } else {
        note(x, x.op.unexpected, Field{"other", text});
      }
    }
    return StorageError{};
  };
  // Each lambda returns Outcome explicitly, so Busy{} and StorageError{} convert into the Outcome
  // variant. Every Outcome used here must therefore hold both for the template to compile.
  return std::visit(
      util::Overloaded{
          [&](sr::Ok<Stats>& ok) -> Outcome {
            // Decided at compile time: for an Outcome without Records, an Ok answer only takes the
            // unexpected path.
            if constexpr (kIsAlternative<Records, Outcome>) {
              const std::uint64_t count = ok.answer.count;
              // Sequence queries log their anchor next to the count. For example, anchor 42 with
              // 10 records gives the fields sequence=42 and count=10.
              if (x.anchor) {
                note(x, x.op.ok, Field{"sequence", *x.anchor}, Field{"count", count});
              } else {
                note(x, x.op.ok, Field{"count", count});
              }
              // The tag string moves into the outcome here, after note has already used it.
              return make_records(std::move(x.tag), std::move(ok.answer));
            } else {
              return unexpected();
            }
          },
          [&](sr::Inserted& inserted) -> Outcome {
            if constexpr (kIsAlternative<Inserted, Outcome>) {
              // The sequence the storage engine assigned is logged and returned unchanged.
              note(x, x.op.ok, Field{"sequence", inserted.sequence});
              return Inserted{inserted.sequence};
            } else {
              return unexpected();
            }
          },
          [&](sr::NotFound&) -> Outcome {
            // Checked before the compile-time branch. An operation without not_found text logs
            // NotFound as unexpected even if its Outcome could hold NotFound.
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
            // Two conditions must hold: the Outcome must accept SequenceNotFound and the request
            // must carry an anchor. Failing either, control falls through to the unexpected return
            // after this block.
            if constexpr (kIsAlternative<SequenceNotFound, Outcome>) {
              if (x.anchor) {
                note(x, "Sequence query: out of range", Field{"sequence", *x.anchor});
                const auto& md = out_of_range.answer.metadata;
                // Carries the tag's current capacity and sequence bounds from the answer's
                // metadata into the outcome.
                return SequenceNotFound{md.capacity, md.min_sequence, md.max_sequence};
              }
            }
            return unexpected();
          },
          [&](sr::CapacityExceeded&) -> Outcome {
            if constexpr (kIsAlternative<CapacityExceeded, Outcome>) {
              // Fixed wording, independent of the operation, since only Outcomes holding
              // CapacityExceeded reach it.
              note(x, "Rejecting insert: dispatcher at capacity");
              return CapacityExceeded{std::move(x.tag)};
            } else {
              return unexpected();
            }
          },
          [&](sr::Busy&) -> Outcome {
            // Mapped with no compile-time test, because every Outcome must hold Busy.
            note(x, x.op.busy);
            return Busy{};
          },
          [&](sr::Tags& tags) -> Outcome {
            if constexpr (kIsAlternative<Tags, Outcome>) {
              // Logs the number of tags, then moves the list out of the answer.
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
              // The storage answer's totals are positional. Pairing index i with kCounters[i].name
              // gives named totals, so status.status.totals must have at least as many entries as
              // kCounters.
              const auto& counters = models::StatsTraits<Stats>::kCounters;
              out.totals.reserve(counters.size());
              for (std::size_t i = 0; i < counters.size(); ++i) {
                out.totals.emplace_back(counters[i].name, status.status.totals[i]);
              }
              out.metadata = status.status.metadata;
              out.last_seen = status.status.last_seen;
              // Copied element by element through assign, so the answer's container type need not
              // match the outcome's.
              out.lifetime_totals.assign(status.status.lifetime_totals.begin(),
                                         status.status.lifetime_totals.end());
              out.lifetime_restarts = status.status.lifetime_restarts;
              // Only stats with RTT fill newest_rtt_ns and rtt. For other stats these fields of
              // Status keep their default values.
              if constexpr (storage::HasRtt<Stats>) {
                // With no newest record, newest_rtt_ns stays at its default. Otherwise it holds
                // avg, min and max in that order.
                if (const auto& r = status.status.newest) {
                  out.newest_rtt_ns = {r->rtt_avg_ns, r->rtt_min_ns, r->rtt_max_ns};
                }
                out.rtt = status.status.rtt_histogram;
              }
              return out;
            } else {
              return unexpected();
            }
          },
          [&](sr::Summary<Stats>& summary) -> Outcome {
            if constexpr (kIsAlternative<Summary, Outcome>) {
              // The logged count is the window's record count, taken from the summary nested
              // inside the answer.
              note(x, x.op.ok, Field{"count", summary.summary.summary.records});
              return Summary{std::move(summary.summary)};
            } else {
              return unexpected();
            }
          },
          [&](sr::Series<Stats>& series) -> Outcome {
            if constexpr (kIsAlternative<Series, Outcome>) {
              // Series logs its bucket count, not a record count.
              note(x, x.op.ok, Field{"count", series.series.buckets.size()});
              return Series{std::move(series.series)};
            } else {
              return unexpected();
            }
          },
      },
      response);
}

// Any Stats other than models::ClientStats maps to StatsType::Server.
template <class Stats>
inline constexpr StatsType stats_type =
    std::is_same_v<Stats, models::ClientStats> ? StatsType::Client : StatsType::Server;

// Counts an insert's outcome: a stored record, or a refusal of collect (inserts.cpp).
void count_insert(StatsType type, const InsertOutcome& outcome);

// Maps the result of one request about `tag`.
template <class Outcome, class Stats>
Outcome outcome_of(storage::SendResult<Stats>&& result, const Operation& op, std::string& tag,
                   std::optional<std::uint64_t> anchor, const logging::SpanContext* spans) {
  // Alternative 0 of the SendResult is the dispatcher's answer. Any other alternative is handled
  // as a closed channel.
  if (auto* response = std::get_if<0>(&result)) {
    const Exchange x{op, tag, anchor, spans};
    Outcome outcome = to_outcome<Outcome, Stats>(std::move(*response), x);
    // Checked at compile time and run after mapping. Every insert outcome, including Busy,
    // CapacityExceeded and StorageError, reaches count_insert.
    if constexpr (std::is_same_v<Outcome, InsertOutcome>) count_insert(stats_type<Stats>, outcome);
    return outcome;
  }
  // No answer exists to map, so this line carries neither the operation's texts nor the tag.
  LK_DEBUG_IN(spans, kTarget, "Dispatcher channel closed");
  return StorageError{};
}

// Sends one request and maps its answer. The caller's AppState and `op` outlive the awaitable.
template <class Outcome, class Stats>
awaitable<Outcome> exchange(const storage::DispatcherHandle<Stats>& handle, std::string tag,
                            storage::RequestKind<Stats> kind, const Operation& op,
                            std::optional<std::uint64_t> anchor,
                            const logging::SpanContext* spans) {
  // The tag is copied because send consumes one copy. The other stays in this coroutine frame for
  // logging and for moving into the outcome.
  std::string sent_tag = tag;
  // Suspends until send's awaitable completes with either an answer or the closed-channel
  // alternative.
  auto result = co_await handle.send(std::move(sent_tag), std::move(kind));
  co_return outcome_of<Outcome, Stats>(std::move(result), op, tag, anchor, spans);
}

// Picks the handle by Stats at compile time. Anything other than ClientStats gets app.server.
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
  // Turns the runtime StatsType into the compile-time Stats that selects the handle, the answer
  // type and stats_type. Kind must therefore convert to both engines' RequestKind.
  switch (type) {
    case StatsType::Client:
      return exchange<Outcome, models::ClientStats>(app.client, std::move(tag), std::move(kind), op,
                                                    anchor, spans);
    case StatsType::Server:
      return exchange<Outcome, models::ServerStats>(app.server, std::move(tag), std::move(kind), op,
                                                    anchor, spans);
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer. There is
  // no awaitable to hand back in that case.
  std::abort();  // not a StatsType
}

}  // namespace larkspur::service::detail
