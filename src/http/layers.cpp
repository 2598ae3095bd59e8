#include "http/layers.hpp"

#include <boost/beast/http/status.hpp>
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
  // Abandoned at the request time-out: the 503 goes out without this request's ID.
  if (deadline != nullptr && deadline->expired) co_return r;
  LK_DEBUG_IN(ctx.span_ptr(), kServiceTarget, "Request completed", {"status", r.status});
  if (span && !ctx.spans.spans.empty()) ctx.spans.spans.pop_back();
  r.set_header("X-Request-ID", id);
  co_return r;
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

}  // namespace larkspur::http
