#include "http/layers.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/status.hpp>
#include <exception>
#include <string>

namespace larkspur::http {

namespace {

using logging::Level;
using Clock = std::chrono::steady_clock;

// Request logging of the service itself, whose target the service's filter directives name.
constexpr std::string_view kServiceTarget = "larkspur";

std::uint64_t millis_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

std::string_view version_text(unsigned version) {
  switch (version) {
    case 10:
      return "HTTP/1.0";
    case 11:
      return "HTTP/1.1";
    default:
      return "HTTP/?";
  }
}

// The layers are coroutines with by-value state, so they never depend on a lambda object.

asio::awaitable<Response> trace_impl(RequestContext& ctx, const Handler& next) {
  const auto start = Clock::now();
  const bool span = logging::enabled(Level::Debug, kTraceTarget);
  if (span) {
    const std::string_view method = ctx.request.method_string();
    const std::string_view uri = ctx.request.target();
    ctx.spans.spans.push_back(logging::Span(
        "request",
        {{"method", method}, {"uri", uri}, {"version", version_text(ctx.request.version())}}));
  }
  LK_DEBUG_IN(ctx.span_ptr(), kTraceTarget, "started processing request");
  Response r = co_await next(ctx);
  const std::uint64_t latency = millis_since(start);
  LK_DEBUG_IN(ctx.span_ptr(), kTraceTarget, "finished processing request", {"latency", latency},
              {"status", r.status});
  if (r.status >= 500 && r.status <= 599) {
    LK_ERROR_IN(
        ctx.span_ptr(), kTraceTarget, "response failed",
        {"classification", "Status code: " + std::to_string(r.status) + " " +
                               std::string(bhttp::obsolete_reason(bhttp::int_to_status(r.status)))},
        {"latency", latency});
  }
  if (span && !ctx.spans.spans.empty()) ctx.spans.spans.pop_back();
  co_return r;
}

asio::awaitable<Response> request_id_impl(std::shared_ptr<logging::RequestCounter> counter,
                                          RequestContext& ctx, const Handler& next) {
  const std::string id = counter->next();
  const bool span = logging::enabled(Level::Debug, kServiceTarget);
  if (span) ctx.spans.spans.push_back(logging::Span("request", {{"req", id}}));
  LK_DEBUG_IN(ctx.span_ptr(), kServiceTarget, "Request started",
              {"method", std::string_view(ctx.request.method_string())}, {"path", ctx.path()});
  // Kept for the end: the deadline record lives as long as this request's task.
  RequestDeadline* const deadline = ctx.deadline;
  Response r = co_await next(ctx);
  // Abandoned by the outer time-out: the 503 has gone out without this request's ID.
  if (deadline != nullptr && deadline->expired) co_return r;
  LK_DEBUG_IN(ctx.span_ptr(), kServiceTarget, "Request completed", {"status", r.status});
  if (span && !ctx.spans.spans.empty()) ctx.spans.spans.pop_back();
  r.set_header("X-Request-ID", id);
  co_return r;
}

// Shared by the waiting layer and the detached inner task; touched only on the request's
// executor (the connection's strand).
struct TimeoutState {
  explicit TimeoutState(asio::any_io_executor ex) : timer(std::move(ex)) {}
  asio::steady_timer timer;  // the deadline; cancelled when the inner task completes
  bool done = false;
  std::optional<Response> result;
  std::exception_ptr error;
};

asio::awaitable<Response> run_owned(Handler next, std::shared_ptr<RequestContext> ctx) {
  co_return co_await next(*ctx);
}

asio::awaitable<Response> timeout_impl(Clock::duration d, RequestContext& ctx,
                                       const Handler& next) {
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<TimeoutState>(ex);
  st->timer.expires_at(ctx.received_at + d);
  auto owned = std::make_shared<RequestContext>(std::move(ctx));
  owned->deadline = nullptr;  // the connection's record may not outlive the detached task
  asio::co_spawn(ex, run_owned(next, std::move(owned)), [st](std::exception_ptr e, Response r) {
    st->done = true;
    if (e) {
      st->error = e;
    } else {
      st->result.emplace(std::move(r));
    }
    st->timer.cancel();
  });
  co_await st->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (!st->done) co_return Response::empty(503);
  if (st->error) std::rethrow_exception(st->error);
  co_return std::move(*st->result);
}

}  // namespace

// Not coroutines: they decide at once and hand out the inner awaitable, saving a frame each.
Layer body_limit_layer(std::size_t bytes) {
  return [bytes](RequestContext& ctx, const Handler& next) {
    if (!ctx.body_over_limit && ctx.request.body().size() > bytes) {
      ctx.body_over_limit = true;
      ctx.request.body().clear();
    }
    return next(ctx);
  };
}

Layer trace_layer() {
  return [](RequestContext& ctx, const Handler& next) { return trace_impl(ctx, next); };
}

Layer request_id_layer(std::shared_ptr<logging::RequestCounter> counter) {
  return [counter = std::move(counter)](RequestContext& ctx, const Handler& next) {
    return request_id_impl(counter, ctx, next);
  };
}

Layer timeout_layer(std::chrono::steady_clock::duration d) {
  return [d](RequestContext& ctx, const Handler& next) {
    if (ctx.deadline != nullptr && d >= ctx.deadline->resolution) {
      // The connection watches the deadline: no task, no timer of our own.
      ctx.deadline->at = std::min(ctx.deadline->at, ctx.received_at + d);
      return next(ctx);
    }
    return timeout_impl(d, ctx, next);
  };
}

}  // namespace larkspur::http
