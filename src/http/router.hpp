// Router: a method + path table with at most one "{name}" path segment per route, GET routes
// also answering HEAD, 404 for a path without a route and 405 for another method on a routed
// path, all wrapped in the layers added with layer(). With count_requests(), the server counts
// each answer under its route's pattern (metrics::RequestCounters), by a route id fixed here.
//
// Thread safety: built by one thread, then shared immutable (std::shared_ptr<const Router>);
// handle() may run concurrently on any number of request tasks.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/verb.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/response.hpp"
#include "metrics/metrics.hpp"

namespace larkspur::http {

// When a route's body is read (RequestContext::read_body).
enum class BodyRead {
  BeforeHandler,  // after the layers, before the handler runs
  ByHandler,      // by the handler itself, after checks it makes on the head alone
};

class Router {
 public:
  Router();

  // `pattern` is an exact path ("/api/v1/tags") or a path with one "{name}" segment
  // ("/mcp/message/{session_id}"), which matches one non-empty segment and stores it,
  // percent-decoded, in RequestContext::path_param. Exact routes win over parameter routes.
  // GET routes also answer HEAD unless a HEAD route exists for the path; the connection drops
  // the body of every HEAD answer.
  // With BodyRead::BeforeHandler the body is read before `h` runs; a body that failed to arrive
  // (not one over the limit) is not handed to `h` at all.
  // `body_limit`, when set, replaces the router's body_limit() for this route alone.
  Router& route(bhttp::verb method, std::string pattern, Handler h,
                BodyRead body = BodyRead::BeforeHandler,
                std::optional<std::size_t> body_limit = std::nullopt);

  // Counts the request time-outs of the route added last in `timeouts` as well.
  Router& count_timeouts(metrics::Counter& timeouts);

  // Counts every request the server answers, by route pattern, method and status, with its
  // duration, in metrics::registry() under `listener`. REQUIRES: all routes were added.
  Router& count_requests(std::string listener);

  // Wraps every route and the 404/405 answers in `l`. The first layer added is the innermost.
  // REQUIRES: all routes were added before the first layer (routes added later are wrapped only
  // by the layers added after them).
  Router& layer(Layer l);

  // The largest body read in full; a longer one sets RequestContext::body_over_limit.
  // Default: 1 MiB.
  Router& body_limit(std::size_t bytes);
  std::size_t body_limit() const { return body_limit_; }
  // The body limit of the route answering `method` on `path` (its own, else the router's).
  std::size_t body_limit(bhttp::verb method, std::string_view path) const;

  // The route answering `method` on `path` (the number of routes when none does) and its body
  // limit.
  struct Match {
    std::size_t route;
    std::size_t body_limit;
  };
  Match match(bhttp::verb method, std::string_view path) const;

  // The number of routes, and the label of route `route` (a Match's): its pattern as given, or
  // "unmatched" for the 404/405 answer (route >= route_count()). Labels never hold a raw path.
  std::size_t route_count() const;
  std::string_view route_label(std::size_t route) const;

  // Counts an answer of route `route` (a Match's), given at `now` to a request whose head came at
  // `received_at`; nothing without count_requests(). `timed_out`: the request time-out's answer.
  void count(std::size_t route, bhttp::verb method, unsigned status,
             std::chrono::steady_clock::time_point received_at,
             std::chrono::steady_clock::time_point now, bool timed_out) const;

  // Matches the route (setting ctx.route and ctx.path_param) and runs it inside the layers. A path
  // without a route is answered 404, another method on a routed path 405 with an Allow header, both
  // with an empty body. REQUIRES: `*this` and `ctx` outlive the returned awaitable.
  asio::awaitable<Response> handle(RequestContext& ctx) const;
  // As handle(ctx), for the route match() found for this request.
  asio::awaitable<Response> handle(RequestContext& ctx, std::size_t route) const;

 private:
  struct Table;  // the route patterns, shared with the 404/405 answer

  // The 404 or 405 answer for a request that no route takes.
  static Response unrouted(const Table& table, std::string_view path);

  std::shared_ptr<Table> table_;
  std::vector<Handler> handlers_;  // one per pattern, wrapped in the layers added after it
  Handler fallback_;               // the 404/405 answer, wrapped in every layer
  std::size_t body_limit_ = std::size_t{1} << 20;
  std::shared_ptr<metrics::RequestCounters> counters_;  // set by count_requests()
};

// The answer for a body over the limit, for handlers that need the body:
// 413, text "Failed to buffer the request body: length limit exceeded".
Response body_limit_response();

// The answer when RequestContext::read_body() returned false: body_limit_response() for a body
// over the limit, otherwise body_failure_response() of the context's failure.
Response body_unread_response(const RequestContext& ctx);

// An empty answer with `status`, and with Retry-After when `retry_after_secs` is not 0 (a body
// refused for the body budget).
Response body_failure_response(unsigned status, unsigned retry_after_secs);

}  // namespace larkspur::http
