#include "http/layers.hpp"

#include <boost/beast/http/status.hpp>
#include <memory>
#include <string>
#include <vector>

#include "logging/line_throttle.hpp"

namespace larkspur::http {

namespace {

using logging::Level;
using Clock = std::chrono::steady_clock;

// Request logging of the service itself, whose target the service's filter directives name.
constexpr std::string_view kServiceTarget = "larkspur";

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

// The trace layer's "response failed" lines, throttled per route and 5xx status: one
// LineThrottle cell each, touched only by requests answered 5xx.
class FailureLines {
 public:
  explicit FailureLines(const Router& router)
      : labels_(labels_of(router)),
        cells_(std::make_unique<logging::LineThrottle[]>(labels_.size() * kStatuses)) {}

  FailureLines(const FailureLines&) = delete;
  FailureLines& operator=(const FailureLines&) = delete;

  // The counts nobody has reported yet.
  ~FailureLines() {
    for (std::size_t route = 0; route < labels_.size(); ++route) {
      for (unsigned k = 0; k < kStatuses; ++k) {
        const std::uint64_t n = cell(route, k).take_suppressed();
        if (n != 0) report(route, kFirstStatus + k, n);
      }
    }
  }

  // Whether the "response failed" line of a `status` answer (5xx) of route `route` (a
  // RequestContext::route) at `now` is written; reports the lines left out before it first.
  bool admit(std::size_t route, unsigned status, Clock::time_point now) {
    route = std::min(route, labels_.size() - 1);
    const unsigned k = status - kFirstStatus;
    const logging::LineThrottle::Admission a = cell(route, k).admit(now);
    if (a.write && a.suppressed != 0) report(route, status, a.suppressed);
    return a.write;
  }

 private:
  static constexpr unsigned kFirstStatus = 500;
  static constexpr unsigned kStatuses = 100;  // 500 to 599

  static std::vector<std::string> labels_of(const Router& router) {
    std::vector<std::string> labels;
    labels.reserve(router.route_count() + 1);
    for (std::size_t i = 0; i <= router.route_count(); ++i) {
      labels.emplace_back(router.route_label(i));
    }
    return labels;
  }

  logging::LineThrottle& cell(std::size_t route, unsigned k) {
    return cells_[route * kStatuses + k];
  }

  void report(std::size_t route, unsigned status, std::uint64_t suppressed) const {
    LK_ERROR(kTraceTarget, "response failed lines suppressed",
             {"route", std::string_view(labels_[route])}, {"status", status},
             {"suppressed", suppressed});
  }

  std::vector<std::string> labels_;                 // by route; the last one "unmatched"
  std::unique_ptr<logging::LineThrottle[]> cells_;  // labels_.size() x kStatuses
};

// The layers are coroutines with by-value state, so they never depend on a lambda object.

asio::awaitable<Response> trace_impl(std::shared_ptr<FailureLines> failures, RequestContext& ctx,
                                     const Handler& next) {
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
  const auto end = Clock::now();
  const auto latency = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count());
  LK_DEBUG_IN(ctx.span_ptr(), kTraceTarget, "finished processing request", {"latency", latency},
              {"status", r.status});
  if (r.status >= 500 && r.status <= 599 && logging::enabled(Level::Error, kTraceTarget) &&
      failures->admit(ctx.route, r.status, end)) {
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

Layer trace_layer(const Router& router) {
  return [failures = std::make_shared<FailureLines>(router)](
             RequestContext& ctx, const Handler& next) { return trace_impl(failures, ctx, next); };
}

Layer request_id_layer(std::shared_ptr<logging::RequestCounter> counter) {
  return [counter = std::move(counter)](RequestContext& ctx, const Handler& next) {
    return request_id_impl(counter, ctx, next);
  };
}

}  // namespace larkspur::http
