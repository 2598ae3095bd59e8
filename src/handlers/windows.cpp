#include "handlers/windows.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/verb.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "handlers/replies.hpp"
#include "service/documents.hpp"
#include "service/query_service.hpp"
#include "service/window_bounds.hpp"

namespace larkspur::handlers {

namespace {

using boost::asio::awaitable;
using http::Response;
using verb = boost::beast::http::verb;

struct WindowParams {  // range (with limit), summary
  TagParams of;
  std::optional<std::string> from, to;
  std::uint64_t limit = UINT64_MAX;  // absent: no limit
};

std::optional<std::string> optional_text(const http::Query& q, std::string_view name) {
  if (auto v = q.get(name)) return std::string(*v);
  return std::nullopt;
}

util::Result<WindowParams> read_summary_params(const http::Query& q) {
  auto of = read_tag_params(q);
  if (!of) return util::Err{of.error()};
  return WindowParams{std::move(of.value()), optional_text(q, "from"), optional_text(q, "to")};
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

awaitable<Response> range(service::SharedAppState state, http::RequestContext& ctx) {
  auto read = read_params(ctx, read_range_params);
  if (auto* failed = std::get_if<Response>(&read)) co_return std::move(*failed);
  const auto& p = std::get<WindowParams>(read);
  const auto* spans = ctx.span_ptr();
  LK_DEBUG_IN(spans, kTarget, "GET /range request", {"tag", p.of.tag}, {"type", p.of.type},
              {"from", shown(p.from)}, {"to", shown(p.to)}, {"limit", p.limit});
  auto window = service::parse_window(p.from, p.to);
  if (!window) co_return error_response(400, window.error());
  const auto type = checked_type(ctx, "GET /range error", p.of.type);
  if (!type) co_return error_response(400, type.error());
  auto outcome =
      co_await service::query_range(*state, type.value(), p.of.tag, window.value(), p.limit, spans);
  if (auto failure = storage_failure(*state, outcome)) co_return std::move(*failure);
  co_return query_document(std::move(outcome));
}

awaitable<Response> summary(service::SharedAppState state, http::RequestContext& ctx) {
  auto read = read_params(ctx, read_summary_params);
  if (auto* failed = std::get_if<Response>(&read)) co_return std::move(*failed);
  const auto& p = std::get<WindowParams>(read);
  const auto* spans = ctx.span_ptr();
  LK_DEBUG_IN(spans, kTarget, "GET /summary request", {"tag", p.of.tag}, {"type", p.of.type},
              {"from", shown(p.from)}, {"to", shown(p.to)});
  auto window = service::parse_window(p.from, p.to);
  if (!window) co_return error_response(400, window.error());
  const auto type = checked_type(ctx, "GET /summary error", p.of.type);
  if (!type) co_return error_response(400, type.error());
  auto outcome =
      co_await service::query_summary(*state, type.value(), p.of.tag, window.value(), spans);
  if (auto failure = storage_failure(*state, outcome)) co_return std::move(*failure);
  co_return Response::json(200, service::format_summary_result(outcome));
}

awaitable<Response> overview(service::SharedAppState state, http::RequestContext& ctx) {
  auto read = read_params(ctx, read_type_params);
  if (auto* failed = std::get_if<Response>(&read)) co_return std::move(*failed);
  const auto& p = std::get<TypeParams>(read);
  const auto* spans = ctx.span_ptr();
  LK_DEBUG_IN(spans, kTarget, "GET /overview request", {"type", p.type});
  const auto type = checked_type(ctx, "GET /overview error", p.type);
  if (!type) co_return error_response(400, type.error());
  auto outcome = co_await service::query_overview(*state, type.value(), spans);
  if (auto failure = storage_failure(*state, outcome)) co_return std::move(*failure);
  co_return Response::json(200, service::format_overview_result(outcome, p.type));
}

}  // namespace

void add_window_routes(http::Router& router, service::SharedAppState state) {
  router.route(verb::get, "/api/v1/range",
               [state](http::RequestContext& ctx) { return range(state, ctx); });
  router.route(verb::get, "/api/v1/summary",
               [state](http::RequestContext& ctx) { return summary(state, ctx); });
  router.route(verb::get, "/api/v1/overview",
               [state](http::RequestContext& ctx) { return overview(state, ctx); });
}

}  // namespace larkspur::handlers
