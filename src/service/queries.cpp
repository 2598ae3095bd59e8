// The queries: one request per operation, and the overview and metrics answers built from a tag
// list and one request per listed tag.
#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "service/exchange.hpp"
#include "service/query_service.hpp"
#include "util/turns.hpp"

namespace larkspur::service {

using namespace detail;

namespace {

// The watch on one engine: the queue is made here, registered by the dispatcher or the tag's
// actor, and handed back with the held records the registration answered.
template <class Stats>
awaitable<WatchOutcome> watch_engine(const storage::DispatcherHandle<Stats>& handle,
                                     std::string tag, std::optional<std::uint64_t> from_sequence,
                                     std::shared_ptr<util::Notifier> notifier,
                                     const logging::SpanContext* spans) {
  // The queue is created with the consumer's notifier before the request, because the Watch
  // request carries it to the dispatcher or actor that registers it.
  auto queue = std::make_shared<storage::WatchQueue<Stats>>(std::move(notifier));
  storage::RequestKind<Stats> kind = storage::request::Watch<Stats>{queue, from_sequence};
  const std::optional<std::uint64_t> anchor;
  QueryOutcome outcome = co_await exchange<QueryOutcome, Stats>(
      handle, std::move(tag), std::move(kind), kWatch, anchor, spans);
  // A watch starts only when the answer is Records holding this Stats type's stream. The held
  // records are taken out and returned together with the same queue.
  if (auto* records = std::get_if<Records>(&outcome)) {
    if (auto* held = std::get_if<storage::RecordStream<Stats>>(&records->records)) {
      co_return Watching{WatchFeed<Stats>{held->take_all(), std::move(queue)}};
    }
  }
  // On any other answer the queue is closed first. NotFound, SequenceNotFound and a Records of the
  // other stream type all become StorageError, since WatchOutcome has no other failure
  // alternatives.
  queue->close();
  if (std::holds_alternative<Busy>(outcome)) co_return Busy{};
  co_return StorageError{};
}

// The stats type's name, counter names and tag limit, for a metrics answer.
template <class Stats>
void describe_type(const AppState& app, TagMetrics& out) {
  // Counter names are pushed in StatsTraits order, which is the order each TagFigures totals
  // vector is indexed by.
  for (const auto& c : models::StatsTraits<Stats>::kCounters) out.counters.push_back(c.name);
  out.type = models::StatsTraits<Stats>::kTypeName;
  out.tag_limit = engine<Stats>(app).max_tags();
}

// `records` comes from the buffer metadata's count; totals and the histogram are moved out of
// `status`, and newest_rtt_ns is copied.
TagFigures tag_figures(std::string tag, Status&& status) {
  return TagFigures{std::move(tag),           status.metadata.count,
                    status.last_seen,         std::move(status.lifetime_totals),
                    status.lifetime_restarts, status.newest_rtt_ns,
                    std::move(status.rtt)};
}

// Tags asked about between two turns given to the thread's other tasks by an answer over every
// tag: an exchange whose answer is ready resumes at once, so without these turns thousands of
// them run as one, and even a few take a writer's share many times over.
constexpr std::size_t kTagsPerTurn = 4;

// Every tag of `type` in ascending byte order with what its found answer to `kind` holds (the
// `Found` alternative of `Outcome`); a tag retired after the listing is left out.
template <class Found>
using PerTag = std::vector<std::pair<std::string, Found>>;
template <class Found>
using PerTagOutcome = std::variant<PerTag<Found>, Busy, StorageError>;

// Lists the tags (logged as `list`), then asks each for `kind` (logged as `each`), one tag after
// another with a turn for the thread's other tasks every kTagsPerTurn tags. The first Busy or
// StorageError is the outcome.
template <class Found, class Outcome, class Kind>
awaitable<PerTagOutcome<Found>> ask_every_tag(const AppState& app, StatsType type, Kind kind,
                                              const Operation& list, const Operation& each,
                                              const logging::SpanContext* spans) {
  // The listing is addressed with an empty tag. A Busy or StorageError here ends the call before
  // any tag is asked.
  auto listed = co_await exchange_with<TagsOutcome>(
      app, type, std::string(), storage::request::ListTags{}, list, std::nullopt, spans);
  if (std::holds_alternative<Busy>(listed)) co_return Busy{};
  if (std::holds_alternative<StorageError>(listed)) co_return StorageError{};
  std::vector<std::string> tags = std::move(std::get<Tags>(listed).tags);
  // Sorted here because the dispatcher's order is not ascending; this gives the ascending byte
  // order the answers promise.
  std::sort(tags.begin(), tags.end());
  PerTag<Found> out;
  out.reserve(tags.size());
  std::size_t asked_so_far = 0;
  for (std::string& tag : tags) {
    // The counter is incremented before the test, so with 10 tags the task yields before asking
    // the 4th and the 8th.
    if (++asked_so_far % kTagsPerTurn == 0) co_await util::let_others_run();
    // Copied because the exchange consumes its tag, while the original is moved into `out` on
    // success.
    std::string asked = tag;
    auto outcome = co_await exchange_with<Outcome>(app, type, std::move(asked), kind, each,
                                                   std::nullopt, spans);
    // Found answers are kept in listing order. The first Busy or StorageError discards what was
    // gathered so far and skips the remaining tags.
    if (auto* found = std::get_if<Found>(&outcome)) {
      out.emplace_back(std::move(tag), std::move(*found));
    } else if (std::holds_alternative<Busy>(outcome)) {
      co_return Busy{};
    } else if (std::holds_alternative<StorageError>(outcome)) {
      co_return StorageError{};
    }
    // NotFound: the tag was retired after it was listed; it is left out.
  }
  co_return out;
}

}  // namespace

awaitable<TagsOutcome> query_tags(const AppState& app, StatsType type,
                                  const logging::SpanContext* spans) {
  // Like the other single-request queries, this returns the exchange's awaitable directly instead
  // of awaiting it.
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
  // The anchor sequence goes both into the request and to the exchange as its anchor argument.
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
  // The type chooses both the handle (app.client or app.server) and the Stats type the returned
  // feed holds.
  switch (type) {
    case StatsType::Client:
      return watch_engine<models::ClientStats>(app.client, std::move(tag), from_sequence,
                                               std::move(notifier), spans);
    case StatsType::Server:
      return watch_engine<models::ServerStats>(app.server, std::move(tag), from_sequence,
                                               std::move(notifier), spans);
  }
  // Reached only for a value outside the StatsType enumerators.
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

std::optional<std::string> check_series_points(std::uint64_t points) {
  // The check takes a 64-bit value, so values too big for query_series's 32-bit parameter are
  // refused before any narrowing. For example, 0 and 5001 are refused and 1 and 5000 pass.
  if (points >= 1 && points <= kMaxSeriesPoints) return std::nullopt;
  return "points must be between 1 and " + std::to_string(kMaxSeriesPoints);
}

awaitable<SeriesOutcome> query_series(const AppState& app, StatsType type, std::string tag,
                                      storage::Window window, std::uint32_t points,
                                      const logging::SpanContext* spans) {
  const storage::request::Series kind{window, points};
  return exchange_with<SeriesOutcome>(app, type, std::move(tag), kind, kSeries, std::nullopt,
                                      spans);
}

awaitable<OverviewOutcome> query_overview(const AppState& app, StatsType type,
                                          storage::Window window,
                                          const logging::SpanContext* spans) {
  // The 60 s default applies only when both bounds are absent; a window with either bound given is
  // used unchanged.
  if (!window.from && !window.to) {
    window.from = storage::WindowBound{storage::WindowBound::Kind::Relative, kOverviewWindowNanos};
  }
  // Each tag's Summary is collected by ask_every_tag, so tag order and the Busy or StorageError
  // outcome come from there.
  auto asked = co_await ask_every_tag<Summary, SummaryOutcome>(
      app, type, storage::request::Summary{window}, kOverviewTags, kOverviewSummary, spans);
  if (std::holds_alternative<Busy>(asked)) co_return Busy{};
  if (std::holds_alternative<StorageError>(asked)) co_return StorageError{};
  Overview overview;
  // The tag and summary are moved out of the collected pairs; `asked` is not used again.
  for (auto& [tag, summary] : std::get<PerTag<Summary>>(asked)) {
    overview.tags.push_back(TagOverview{std::move(tag), std::move(summary)});
  }
  co_return overview;
}

awaitable<FleetOutcome> query_fleet(const AppState& app, StatsType type, storage::Window window,
                                    std::uint32_t points, const logging::SpanContext* spans) {
  // Every tag is asked for the same window and point count.
  auto asked = co_await ask_every_tag<Series, SeriesOutcome>(
      app, type, storage::request::Series{window, points}, kFleetTags, kFleetSeries, spans);
  if (std::holds_alternative<Busy>(asked)) co_return Busy{};
  if (std::holds_alternative<StorageError>(asked)) co_return StorageError{};
  Fleet fleet;
  for (auto& [tag, series] : std::get<PerTag<Series>>(asked)) {
    fleet.tags.push_back(TagSeries{std::move(tag), std::move(series)});
  }
  co_return fleet;
}

awaitable<TagMetricsOutcome> query_tag_metrics(const AppState& app, StatsType type,
                                               const logging::SpanContext* spans) {
  // A Status request per tag; its answer supplies the figures built by tag_figures.
  auto asked = co_await ask_every_tag<Status, StatusOutcome>(app, type, storage::request::Status{},
                                                             kMetricsTags, kMetricsStatus, spans);
  if (std::holds_alternative<Busy>(asked)) co_return Busy{};
  if (std::holds_alternative<StorageError>(asked)) co_return StorageError{};
  TagMetrics out;
  // Any type other than Client is described as Server.
  if (type == StatsType::Client) {
    describe_type<models::ClientStats>(app, out);
  } else {
    describe_type<models::ServerStats>(app, out);
  }
  // Tag order stays the sorted listing order, with retired tags already left out.
  for (auto& [tag, status] : std::get<PerTag<Status>>(asked)) {
    out.tags.push_back(tag_figures(std::move(tag), std::move(status)));
  }
  co_return out;
}

}  // namespace larkspur::service
