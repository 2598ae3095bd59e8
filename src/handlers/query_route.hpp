// The skeleton every GET query route of the API runs, written once and driven by one row per
// route (QueryRoute): read the parameters, log the request line, run the route's own checks, check
// the stats type, call one query-service operation, answer Busy and StorageError, write the
// document. The rows live beside their routes (rest.cpp, windows.cpp). Handlers keep no state
// between requests and share only the immutable AppState.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/verb.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "handlers/replies.hpp"
#include "http/router.hpp"
#include "service/app_state.hpp"
#include "service/stats_type.hpp"

namespace larkspur::handlers {

// One GET query route. `Params` holds the route's parameters: `type`, or `of` (TagParams) with
// the tag and the type, and `limit` when the route takes one.
template <class P, class O>
struct QueryRoute {
  using Params = P;
  using Outcome = O;

  std::string_view path;        // GET <path>; also the route's label in the request counters
  std::string_view error_line;  // DEBUG, with the field `error`, when the type or limit is refused
  util::Result<Params> (*read)(const http::Query&);
  // Logs DEBUG "GET /<name> request" with the parameters.
  void (*log_request)(const logging::SpanContext*, const Params&);
  // The route's own checks, after the request line and before the type's; each may complete
  // `Params` (a direction, a window). The text of the 400 when one fails. Null: none.
  std::optional<std::string> (*check)(Params&);
  bool checks_limit;  // the limit is checked with the type ("limit must be a positive integer")
  boost::asio::awaitable<Outcome> (*call)(const service::AppState&, service::StatsType,
                                          const Params&, const logging::SpanContext*);
  // The answer to every outcome but Busy and StorageError.
  http::Response (*answer)(Outcome&&, const Params&, const logging::SpanContext*);
};

template <class Params>
const std::string& type_text(const Params& p) {
  if constexpr (requires { p.of.type; }) {
    return p.of.type;
  } else {
    return p.type;
  }
}

// The handler of the route `Route` (a QueryRoute of static storage).
template <const auto& Route>
boost::asio::awaitable<http::Response> serve_query(service::SharedAppState state,
                                                   http::RequestContext& ctx) {
  using Params = typename std::remove_cvref_t<decltype(Route)>::Params;
  auto read = read_params(ctx, Route.read);
  if (auto* failed = std::get_if<http::Response>(&read)) co_return std::move(*failed);
  Params& p = std::get<Params>(read);
  const auto* spans = ctx.span_ptr();
  Route.log_request(spans, p);
  if constexpr (Route.check != nullptr) {
    if (auto refused = Route.check(p)) co_return error_response(400, *refused);
  }
  std::optional<std::uint64_t> limit;
  if constexpr (requires { p.limit; }) {
    if (Route.checks_limit) limit = p.limit;
  }
  const auto type = checked_type(ctx, Route.error_line, type_text(p), limit);
  if (!type) co_return error_response(400, type.error());
  auto outcome = co_await Route.call(*state, type.value(), p, spans);
  if (auto failure = storage_failure(*state, outcome)) co_return std::move(*failure);
  co_return Route.answer(std::move(outcome), p, spans);
}

// Adds GET Route.path, served by serve_query<Route> over `state`.
template <const auto& Route>
void add_query_route(http::Router& router, service::SharedAppState state) {
  router.route(boost::beast::http::verb::get, std::string(Route.path),
               [state](http::RequestContext& ctx) { return serve_query<Route>(state, ctx); });
}

}  // namespace larkspur::handlers
