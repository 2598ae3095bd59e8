/*
 * Serves five time-window query routes (range, summary, overview, series and fleet), each as one
 * QueryRoute row. A row names the route's path, its error log message, a reader of the query
 * string, a debug line, a check, a query-service call and a formatter of its answer. The reader
 * fills a *Params struct. Its check then parses the raw `from`, `to` and `anchor` texts into a
 * storage::Window and stores it back in the same struct, which the service call reads. Fleet's
 * check also builds a bucket grid that both its query and its formatter take, so the two agree on
 * bucket edges.
 */
#include "handlers/windows.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/verb.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "handlers/query_route.hpp"
#include "handlers/replies.hpp"
#include "service/documents.hpp"
#include "service/query_service.hpp"
#include "service/window_bounds.hpp"
#include "util/time.hpp"

namespace larkspur::handlers {

namespace {

using boost::asio::awaitable;
using http::Response;

// The window every time-window route takes: `from`, `to` and `anchor` as asked, and the window
// they make (set by check_window).
// The buckets of a fleet answer unless a request says.
constexpr std::uint64_t kDefaultFleetPoints = 120;

// The raw texts are kept beside the parsed window so that the debug lines can print them as asked,
// or "none" through shown() when absent.
struct WindowArgs {
  std::optional<std::string> from, to, anchor;
  storage::Window window;
};

struct WindowParams {  // range (with limit), summary
  TagParams of;
  WindowArgs args;
  // read_summary_params always leaves UINT64_MAX here; only read_range_params replaces it with a
  // given `limit`.
  std::uint64_t limit = UINT64_MAX;  // absent: no limit
};

struct SeriesParams {
  TagParams of;
  WindowArgs args;
  std::uint64_t points = service::kDefaultSeriesPoints;
};

struct FleetParams {
  TypeParams of;
  WindowArgs args;
  std::uint64_t points = kDefaultFleetPoints;
  // Default-built until check_fleet succeeds; the fleet query takes its point count and the
  // formatter the whole grid.
  storage::SeriesGrid grid;  // set by check_fleet
};

struct OverviewParams {
  TypeParams of;
  WindowArgs args;
  std::uint64_t silent_after = service::kDefaultSilentAfterSeconds;
};

// Copies the value into an owned string; an absent parameter gives nullopt, which the window
// parser and shown() tell apart from a given one.
std::optional<std::string> optional_text(const http::Query& q, std::string_view name) {
  if (auto v = q.get(name)) return std::string(*v);
  return std::nullopt;
}

WindowArgs read_window_args(const http::Query& q) {
  return WindowArgs{optional_text(q, "from"), optional_text(q, "to"), optional_text(q, "anchor"),
                    storage::Window{}};
}

util::Result<WindowParams> read_summary_params(const http::Query& q) {
  auto of = read_tag_params(q);
  if (!of) return util::Err{of.error()};
  // Summary takes no limit, so a `limit` in the query string is ignored here.
  return WindowParams{std::move(of.value()), read_window_args(q), UINT64_MAX};
}

util::Result<WindowParams> read_range_params(const http::Query& q) {
  auto p = read_summary_params(q);
  if (!p) return p;
  // A missing `limit` yields UINT64_MAX; a malformed one fails the request before any window
  // parsing.
  auto limit = http::query_u64(q, "limit", UINT64_MAX);
  if (!limit) return util::Err{limit.error()};
  p->limit = limit.value();
  return p;
}

util::Result<SeriesParams> read_series_params(const http::Query& q) {
  auto of = read_tag_params(q);
  if (!of) return util::Err{of.error()};
  // The count is not range-checked here; check_series does that after the window.
  auto points = http::query_u64(q, "points", service::kDefaultSeriesPoints);
  if (!points) return util::Err{points.error()};
  return SeriesParams{std::move(of.value()), read_window_args(q), points.value()};
}

// The fleet's window defaults to the last hour and always counts back from now, so that every
// tag is cut into the same buckets.
util::Result<FleetParams> read_fleet_params(const http::Query& q) {
  auto of = read_type_params(q);
  if (!of) return util::Err{of.error()};
  auto points = http::query_u64(q, "points", kDefaultFleetPoints);
  if (!points) return util::Err{points.error()};
  WindowArgs args = read_window_args(q);
  // Example: /fleet with no bounds becomes from=-1h and anchor=now, with `to` left absent for
  // check_fleet to close at the current time.
  if (!args.from) args.from = "-1h";
  // With anchor always set, check_fleet can dereference it; an explicit anchor other than "now" is
  // refused there.
  if (!args.anchor) args.anchor = "now";
  return FleetParams{std::move(of.value()), std::move(args), points.value(), {}};
}

util::Result<OverviewParams> read_overview_params(const http::Query& q) {
  auto of = read_type_params(q);
  if (!of) return util::Err{of.error()};
  // Only the overview's formatter reads this, not the query.
  auto silent_after = http::query_u64(q, "silent_after", service::kDefaultSilentAfterSeconds);
  if (!silent_after) return util::Err{silent_after.error()};
  return OverviewParams{std::move(of.value()), read_window_args(q), silent_after.value()};
}

std::string_view shown(const std::optional<std::string>& v) {
  return v ? std::string_view(*v) : std::string_view("none");
}

// The window of `from`, `to` and `anchor` (service::parse_window): relative bounds count back from
// each tag's newest record, or from the service's clock with anchor=now.
template <class Params>
std::optional<std::string> check_window(Params& p) {
  WindowArgs& a = p.args;
  // The clock is read once per check, so relative bounds with anchor=now count back from this
  // instant; parse_window's error text becomes the refusal as it is.
  auto window = service::parse_window(a.from, a.to, a.anchor, util::wall_clock_nanos());
  if (!window) return window.error();
  // Written into the params so that the service call reads the parsed window, never the raw
  // strings.
  a.window = window.value();
  return std::nullopt;
}

// ---- The time-window query routes, one row each (query_route.hpp). ----

constexpr QueryRoute<WindowParams, service::QueryOutcome> kRange{
    "/api/v1/range",
    "GET /range error",
    read_range_params,
    [](const logging::SpanContext* spans, const WindowParams& p) {
      LK_DEBUG_IN(spans, kTarget, "GET /range request", {"tag", p.of.tag}, {"type", p.of.type},
                  {"from", shown(p.args.from)}, {"to", shown(p.args.to)}, {"limit", p.limit});
    },
    check_window<WindowParams>,
    false,
    [](const service::AppState& app, service::StatsType type, const WindowParams& p,
       const logging::SpanContext* spans) {
      // p.limit is UINT64_MAX when the query gave none.
      return service::query_range(app, type, p.of.tag, p.args.window, p.limit, spans);
    },
    [](service::QueryOutcome&& outcome, const WindowParams&, const logging::SpanContext*) {
      return query_document(std::move(outcome));
    }};

constexpr QueryRoute<WindowParams, service::SummaryOutcome> kSummary{
    "/api/v1/summary",
    "GET /summary error",
    read_summary_params,
    [](const logging::SpanContext* spans, const WindowParams& p) {
      LK_DEBUG_IN(spans, kTarget, "GET /summary request", {"tag", p.of.tag}, {"type", p.of.type},
                  {"from", shown(p.args.from)}, {"to", shown(p.args.to)});
    },
    check_window<WindowParams>,
    false,
    [](const service::AppState& app, service::StatsType type, const WindowParams& p,
       const logging::SpanContext* spans) {
      return service::query_summary(app, type, p.of.tag, p.args.window, spans);
    },
    [](service::SummaryOutcome&& outcome, const WindowParams&, const logging::SpanContext*) {
      // The formatter gets a second clock reading taken after the query, not the one check_window
      // used.
      return Response::json(200, service::format_summary_result(outcome, util::wall_clock_nanos()));
    }};

// The window, then the count of buckets.
std::optional<std::string> check_series(SeriesParams& p) {
  // The window is checked first, so a bad window is reported ahead of a bad point count.
  if (auto refused = check_window(p)) return refused;
  if (auto refused = service::check_series_points(p.points)) return refused;
  return std::nullopt;
}

// The window, made absolute at both ends, its buckets, then their count.
std::optional<std::string> check_fleet(FleetParams& p) {
  // The anchor is never absent here because read_fleet_params defaults it to "now".
  if (*p.args.anchor != "now") {
    return "invalid anchor: '" + *p.args.anchor + "': the fleet counts back from now";
  }
  if (auto refused = check_window(p)) return refused;
  if (auto refused = service::check_series_points(p.points)) return refused;
  storage::Window& w = p.args.window;
  // An open-ended window is closed one nanosecond past the current clock reading.
  if (!w.to)
    w.to = storage::WindowBound{storage::WindowBound::Kind::Absolute,
                                util::wall_clock_nanos() + 1};  // up to now
  // Both bounds are read as nanoseconds; w.from is dereferenced without a check, leaning on the
  // "-1h" default that read_fleet_params gives `from`.
  const storage::TimeRange range{w.from->nanos, w.to->nanos};
  // No alignment is given; the narrowing cast comes only after check_series_points accepted the
  // count.
  auto grid = storage::series_grid(range, std::nullopt, static_cast<std::uint32_t>(p.points));
  // series_grid gives no grid for an empty or inverted range, for example from=-1h with to=-2h.
  if (!grid) return "empty window: from must be before to";
  p.grid = *grid;
  return std::nullopt;
}

constexpr QueryRoute<FleetParams, service::FleetOutcome> kFleet{
    "/api/v1/fleet",
    "GET /fleet error",
    read_fleet_params,
    [](const logging::SpanContext* spans, const FleetParams& p) {
      LK_DEBUG_IN(spans, kTarget, "GET /fleet request", {"type", p.of.type},
                  {"from", shown(p.args.from)}, {"to", shown(p.args.to)}, {"points", p.points});
    },
    check_fleet,
    false,
    [](const service::AppState& app, service::StatsType type, const FleetParams& p,
       const logging::SpanContext* spans) {
      // The grid's point count is passed rather than p.points, so the query's buckets line up with
      // the grid the formatter receives.
      return service::query_fleet(app, type, p.args.window, p.grid.points, spans);
    },
    [](service::FleetOutcome&& outcome, const FleetParams& p, const logging::SpanContext*) {
      return Response::json(
          200, service::format_fleet_result(outcome, p.of.type, p.grid, util::wall_clock_nanos()));
    }};

constexpr QueryRoute<SeriesParams, service::SeriesOutcome> kSeries{
    "/api/v1/series",
    "GET /series error",
    read_series_params,
    [](const logging::SpanContext* spans, const SeriesParams& p) {
      LK_DEBUG_IN(spans, kTarget, "GET /series request", {"tag", p.of.tag}, {"type", p.of.type},
                  {"from", shown(p.args.from)}, {"to", shown(p.args.to)}, {"points", p.points});
    },
    check_series,
    false,
    [](const service::AppState& app, service::StatsType type, const SeriesParams& p,
       const logging::SpanContext* spans) {
      // The cast to 32 bits comes after check_series accepted the count.
      return service::query_series(app, type, p.of.tag, p.args.window,
                                   static_cast<std::uint32_t>(p.points), spans);
    },
    [](service::SeriesOutcome&& outcome, const SeriesParams&, const logging::SpanContext*) {
      return Response::json(200, service::format_series_result(outcome, util::wall_clock_nanos()));
    }};

constexpr QueryRoute<OverviewParams, service::OverviewOutcome> kOverview{
    "/api/v1/overview",
    "GET /overview error",
    read_overview_params,
    [](const logging::SpanContext* spans, const OverviewParams& p) {
      LK_DEBUG_IN(spans, kTarget, "GET /overview request", {"type", p.of.type},
                  {"from", shown(p.args.from)}, {"to", shown(p.args.to)});
    },
    check_window<OverviewParams>,
    false,
    [](const service::AppState& app, service::StatsType type, const OverviewParams& p,
       const logging::SpanContext* spans) {
      return service::query_overview(app, type, p.args.window, spans);
    },
    [](service::OverviewOutcome&& outcome, const OverviewParams& p, const logging::SpanContext*) {
      // silent_after reaches only the formatter, which also gets the type and the current time.
      return Response::json(200, service::format_overview_result(outcome, p.of.type, p.silent_after,
                                                                 util::wall_clock_nanos()));
    }};

}  // namespace

void add_window_routes(http::Router& router, service::SharedAppState state) {
  // Each row is a template argument of add_query_route, which is why the rows are constexpr.
  add_query_route<kRange>(router, state);
  add_query_route<kSummary>(router, state);
  add_query_route<kOverview>(router, state);
  add_query_route<kSeries>(router, state);
  add_query_route<kFleet>(router, state);
}

}  // namespace larkspur::handlers
