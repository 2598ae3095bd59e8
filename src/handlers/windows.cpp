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

namespace larkspur::handlers {

namespace {

using boost::asio::awaitable;
using http::Response;

struct WindowParams {  // range (with limit), summary
  TagParams of;
  std::optional<std::string> from, to;
  std::uint64_t limit = UINT64_MAX;  // absent: no limit
  storage::Window window;            // set by the route's check
};

std::optional<std::string> optional_text(const http::Query& q, std::string_view name) {
  if (auto v = q.get(name)) return std::string(*v);
  return std::nullopt;
}

util::Result<WindowParams> read_summary_params(const http::Query& q) {
  auto of = read_tag_params(q);
  if (!of) return util::Err{of.error()};
  return WindowParams{std::move(of.value()), optional_text(q, "from"), optional_text(q, "to"),
                      UINT64_MAX, storage::Window{}};
}

util::Result<WindowParams> read_range_params(const http::Query& q) {
  auto p = read_summary_params(q);
  if (!p) return p;
  auto limit = http::query_u64(q, "limit", UINT64_MAX);
  if (!limit) return util::Err{limit.error()};
  p->limit = limit.value();
  return p;
}

std::string_view shown(const std::optional<std::string>& v) {
  return v ? std::string_view(*v) : std::string_view("none");
}

// The window of `from` and `to` (service::parse_window).
std::optional<std::string> check_window(WindowParams& p) {
  auto window = service::parse_window(p.from, p.to);
  if (!window) return window.error();
  p.window = window.value();
  return std::nullopt;
}

// ---- The time-window query routes, one row each (query_route.hpp). ----

constexpr QueryRoute<WindowParams, service::QueryOutcome> kRange{
    "/api/v1/range",
    "GET /range error",
    read_range_params,
    [](const logging::SpanContext* spans, const WindowParams& p) {
      LK_DEBUG_IN(spans, kTarget, "GET /range request", {"tag", p.of.tag}, {"type", p.of.type},
                  {"from", shown(p.from)}, {"to", shown(p.to)}, {"limit", p.limit});
    },
    check_window,
    false,
    [](const service::AppState& app, service::StatsType type, const WindowParams& p,
       const logging::SpanContext* spans) {
      return service::query_range(app, type, p.of.tag, p.window, p.limit, spans);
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
                  {"from", shown(p.from)}, {"to", shown(p.to)});
    },
    check_window,
    false,
    [](const service::AppState& app, service::StatsType type, const WindowParams& p,
       const logging::SpanContext* spans) {
      return service::query_summary(app, type, p.of.tag, p.window, spans);
    },
    [](service::SummaryOutcome&& outcome, const WindowParams&, const logging::SpanContext*) {
      return Response::json(200, service::format_summary_result(outcome));
    }};

constexpr QueryRoute<TypeParams, service::OverviewOutcome> kOverview{
    "/api/v1/overview",
    "GET /overview error",
    read_type_params,
    [](const logging::SpanContext* spans, const TypeParams& p) {
      LK_DEBUG_IN(spans, kTarget, "GET /overview request", {"type", p.type});
    },
    nullptr,
    false,
    [](const service::AppState& app, service::StatsType type, const TypeParams&,
       const logging::SpanContext* spans) { return service::query_overview(app, type, spans); },
    [](service::OverviewOutcome&& outcome, const TypeParams& p, const logging::SpanContext*) {
      return Response::json(200, service::format_overview_result(outcome, p.type));
    }};

}  // namespace

void add_window_routes(http::Router& router, service::SharedAppState state) {
  add_query_route<kRange>(router, state);
  add_query_route<kSummary>(router, state);
  add_query_route<kOverview>(router, state);
}

}  // namespace larkspur::handlers
