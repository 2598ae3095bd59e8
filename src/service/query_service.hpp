// The query service: the operations shared by the HTTP API and the MCP tools. Each picks the
// storage engine of its stats type, sends exactly one request through its DispatcherHandle, waits
// for the one answer, logs the outcome at DEBUG (target larkspur::service) inside the caller's
// spans, and condenses it into an outcome. The front ends only read parameters and write answers.
// The inserts live in inserts.cpp, the queries in queries.cpp, the exchange they share (log texts,
// request, answer mapping) in exchange.hpp, and the checks of query values in query_service.cpp.
// Stateless; any number of calls may run at once from any task. No call waits for channel room:
// a full channel is Busy at once. Every call reads `app` until its awaitable completes.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "logging/log.hpp"
#include "models/stats.hpp"
#include "service/app_state.hpp"
#include "service/outcomes.hpp"
#include "service/stats_type.hpp"
#include "storage/watchers.hpp"
#include "util/notifier.hpp"
#include "util/result.hpp"

namespace larkspur::service {

// "client" or "server", exactly; otherwise "invalid type '<text>': must be 'client' or 'server'".
util::Result<StatsType> parse_stats_type(std::string_view text);

// The checks every query makes of its values, in order: a limit (when it has one) of at least 1,
// else "limit must be a positive integer"; then the stats type, as parse_stats_type.
util::Result<StatsType> checked_stats_type(std::string_view type,
                                           std::optional<std::uint64_t> limit = std::nullopt);

// Inserts the payload's record into the engine of the payload's type.
boost::asio::awaitable<InsertOutcome> insert_record(const AppState& app,
                                                    models::StatsPayload payload,
                                                    const logging::SpanContext* spans = nullptr);

// Inserts each payload's record, in order, as insert_record does (the same log lines), and
// answers one outcome per payload in the same order. The inserts are queued without waiting for
// one another, in windows of the engines' DispatcherHandle::window() whose answers are awaited
// before the next window is queued; one tag's records are stored in payload order. A full
// channel is that payload's Busy, at once.
boost::asio::awaitable<std::vector<InsertOutcome>> insert_batch(
    const AppState& app, std::vector<models::StatsPayload> payloads,
    const logging::SpanContext* spans = nullptr);

boost::asio::awaitable<TagsOutcome> query_tags(const AppState& app, StatsType type,
                                               const logging::SpanContext* spans = nullptr);

// REQUIRES: limit >= 1 (the front ends check it).
boost::asio::awaitable<QueryOutcome> query_latest(const AppState& app, StatsType type,
                                                  std::string tag, std::uint64_t limit,
                                                  const logging::SpanContext* spans = nullptr);

// REQUIRES: limit >= 1.
boost::asio::awaitable<QueryOutcome> query_oldest(const AppState& app, StatsType type,
                                                  std::string tag, std::uint64_t limit,
                                                  const logging::SpanContext* spans = nullptr);

boost::asio::awaitable<QueryOutcome> query_dump(const AppState& app, StatsType type,
                                                std::string tag,
                                                const logging::SpanContext* spans = nullptr);

// Up to `limit` records from the anchor `sequence` on, in `direction`. REQUIRES: limit >= 1.
struct SequenceRange {
  std::uint64_t sequence = 0;
  std::uint64_t limit = 1;
  storage::Direction direction = storage::Direction::Forward;
};
boost::asio::awaitable<QueryOutcome> query_sequence(const AppState& app, StatsType type,
                                                    std::string tag, SequenceRange range,
                                                    const logging::SpanContext* spans = nullptr);

boost::asio::awaitable<StatusOutcome> query_status(const AppState& app, StatsType type,
                                                   std::string tag,
                                                   const logging::SpanContext* spans = nullptr);

// ---- The live tail. ----

// A started watch: the held records it gets first (ascending sequence), then, through `queue`,
// every record stored after them, none missing and none twice.
template <class Stats>
struct WatchFeed {
  std::vector<storage::Record<Stats>> held;
  std::shared_ptr<storage::WatchQueue<Stats>> queue;
};
struct Watching {
  std::variant<WatchFeed<models::ClientStats>, WatchFeed<models::ServerStats>> feed;
};
using WatchOutcome = std::variant<Watching, Busy, StorageError>;

// Starts following `tag`, which need not have records yet, from `from_sequence` (nullopt: from
// the next record stored). `notifier` wakes the queue's consumer and must live on its executor.
boost::asio::awaitable<WatchOutcome> watch_tag(const AppState& app, StatsType type, std::string tag,
                                               std::optional<std::uint64_t> from_sequence,
                                               std::shared_ptr<util::Notifier> notifier,
                                               const logging::SpanContext* spans = nullptr);

// The records whose timestamps lie in `window` (storage::Window), at most `limit` of them, the
// lowest sequences first; limit 0 gives none. Answered as Records (with the buffer's metadata).
boost::asio::awaitable<QueryOutcome> query_range(const AppState& app, StatsType type,
                                                 std::string tag, storage::Window window,
                                                 std::uint64_t limit = UINT64_MAX,
                                                 const logging::SpanContext* spans = nullptr);

// The summary of the records in `window`.
boost::asio::awaitable<SummaryOutcome> query_summary(const AppState& app, StatsType type,
                                                     std::string tag, storage::Window window,
                                                     const logging::SpanContext* spans = nullptr);

// The most buckets a series is cut into, and how many when a request does not say.
inline constexpr std::uint32_t kMaxSeriesPoints = 5000;
inline constexpr std::uint32_t kDefaultSeriesPoints = 600;

// Whether `points` buckets may be asked for: nullopt, or the refusal's text.
std::optional<std::string> check_series_points(std::uint64_t points);

// `window` of `tag` cut into `points` (1 to kMaxSeriesPoints) equal time buckets, each
// summarised (storage/series.hpp).
boost::asio::awaitable<SeriesOutcome> query_series(const AppState& app, StatsType type,
                                                   std::string tag, storage::Window window,
                                                   std::uint32_t points,
                                                   const logging::SpanContext* spans = nullptr);

// Lists the tags of `type`, then asks each for the series of `window` in `points` buckets, one
// tag after another (for a window with both bounds absolute, every tag's buckets are the same).
// A tag retired in between is left out; the first Busy or StorageError is the outcome.
boost::asio::awaitable<FleetOutcome> query_fleet(const AppState& app, StatsType type,
                                                 storage::Window window, std::uint32_t points,
                                                 const logging::SpanContext* spans = nullptr);

// How far back the overview's summaries reach from each tag's newest record: 60 s.
inline constexpr std::int64_t kOverviewWindowNanos = 60'000'000'000;

// Lists the tags of `type`, then asks each for the summary of `window` (with neither bound: its
// last kOverviewWindowNanos), one tag after another. A tag retired in between is left out; the
// first Busy or StorageError is the outcome.
boost::asio::awaitable<OverviewOutcome> query_overview(const AppState& app, StatsType type,
                                                       storage::Window window,
                                                       const logging::SpanContext* spans = nullptr);

// Lists the tags of `type`, then asks each for its status (records held, last insert, counter
// totals), one tag after another, for the metrics scrape. A tag retired in between is left out;
// the first Busy or StorageError is the outcome.
boost::asio::awaitable<TagMetricsOutcome> query_tag_metrics(
    const AppState& app, StatsType type, const logging::SpanContext* spans = nullptr);

}  // namespace larkspur::service
