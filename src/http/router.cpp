/*
 * Matches request paths to registered routes and runs their handler chains. route() splits each
 * pattern at its first "{...}" into a prefix and a suffix and stores it in a shared Table whose
 * indexes line up with handlers_. layer() wraps every handler registered so far and the fallback,
 * so routes added after a layer do not pass through it. match() and handle() choose a route with
 * Table::pick, where exact patterns hide parameter ones; an unmatched request goes to the
 * fallback, which answers 404, or 405 with Allow. count() records metrics by route index, and the
 * index patterns.size() stands for unmatched.
 */
#include "http/router.hpp"

#include <algorithm>
#include <utility>

#include "http/request_context.hpp"

namespace larkspur::http {

struct Router::Table {
  struct Pattern {
    bhttp::verb method;
    std::string prefix;  // the whole pattern, or the part before "{" for a parameter route
    std::string suffix;  // the part after "}" (parameter routes only)
    bool has_param;
    std::optional<std::size_t> body_limit;  // the route's own, replacing the router's
    std::string pattern;                    // as given, the route's metrics label
    metrics::Counter* timeouts = nullptr;   // counts the route's request time-outs too
  };
  std::vector<Pattern> patterns;

  // Whether `path` matches pattern `p`; the parameter segment goes to `param`.
  static bool matches(const Pattern& p, std::string_view path, std::string_view* param) {
    if (!p.has_param) return path == p.prefix;
    // A parameter needs at least one character: "/u/{id}" has prefix "/u/" and an empty suffix, so
    // "/u/" (3 <= 3) is rejected while "/u/7" passes.
    if (path.size() <= p.prefix.size() + p.suffix.size()) return false;
    if (!path.starts_with(p.prefix) || !path.ends_with(p.suffix)) return false;
    const auto seg = path.substr(p.prefix.size(), path.size() - p.prefix.size() - p.suffix.size());
    // The parameter spans exactly one segment: for "/u/{id}", the path "/u/7/x" gives "7/x" and
    // fails here.
    if (seg.find('/') != std::string_view::npos) return false;
    if (param != nullptr) *param = seg;
    return true;
  }

  // The patterns matching `path`: the exact ones when there are any, else the parameter ones.
  std::vector<std::size_t> candidates(std::string_view path) const {
    std::vector<std::size_t> exact, with_param;
    for (std::size_t i = 0; i < patterns.size(); ++i) {
      if (matches(patterns[i], path, nullptr)) {
        (patterns[i].has_param ? with_param : exact).push_back(i);
      }
    }
    // Any exact match hides all parameter patterns, whatever their methods; unrouted() builds
    // Allow from this list.
    return exact.empty() ? with_param : exact;
  }

  // The pattern answering `method` on `path` (HEAD falls back to GET), or npos; the same choice
  // as picking among candidates(path), without building the list.
  std::size_t pick(std::string_view path, bhttp::verb method) const {
    // If an exact pattern of any method matches, only exact patterns are searched, else only
    // parameter ones. So with "POST /u/me" and "GET /u/{id}" registered, GET "/u/me" picks nothing
    // and gets 405.
    bool exact = false;
    for (const auto& p : patterns) {
      if (!p.has_param && path == p.prefix) {
        exact = true;
        break;
      }
    }
    auto find = [&](bhttp::verb m) {
      for (std::size_t i = 0; i < patterns.size(); ++i) {
        const auto& p = patterns[i];
        // Among patterns of the chosen kind and method, the earliest registered wins.
        if (p.has_param == !exact && p.method == m && matches(p, path, nullptr)) return i;
      }
      return std::string_view::npos;
    };
    std::size_t i = find(method);
    // HEAD uses a GET route only when no HEAD route of the chosen kind matches.
    if (i == std::string_view::npos && method == bhttp::verb::head) i = find(bhttp::verb::get);
    return i;
  }
};

namespace {

// Wraps an already built response in an awaitable so that the fallback fits the Handler type.
asio::awaitable<Response> ready(Response r) { co_return r; }

asio::awaitable<Response> read_body_then(const Handler& inner, RequestContext& ctx) {
  // (Awaited on a line of its own: GCC 12 miscompiles co_await inside && and ?: expressions.)
  const bool complete = co_await ctx.read_body();
  // A failed read is answered from the context's body failure fields without running inner; a
  // false result with body_failed unset still runs the handler.
  if (!complete && ctx.body_failed) co_return body_unread_response(ctx);
  co_return co_await inner(ctx);
}

// Reads the body before `inner` runs. Not a coroutine itself: when the server has read the body
// already (the usual case for a small body), it hands out the handler's awaitable directly.
Handler body_first(Handler inner) {
  return [inner = std::move(inner)](RequestContext& ctx) {
    // With no body source, the handler's own awaitable is returned and no extra coroutine frame is
    // made.
    if (ctx.body_source == nullptr) return inner(ctx);
    return read_body_then(inner, ctx);
  };
}

}  // namespace

Router::Router() : table_(std::make_shared<Table>()) {
  // The fallback holds its own shared pointer to the table, so it stays valid while copies of it
  // live, and it still sees routes added after construction.
  fallback_ = [table = std::shared_ptr<const Table>(table_)](RequestContext& ctx) {
    return ready(unrouted(*table, ctx.path()));
  };
}

Router& Router::route(bhttp::verb method, std::string pattern, Handler h, BodyRead body,
                      std::optional<std::size_t> body_limit) {
  // prefix starts as the whole pattern. A "{" with no later "}" leaves an exact route, braces
  // included. Only the first pair counts: "/a/{x}/{y}" gives prefix "/a/" and suffix "/{y}".
  Table::Pattern p{method, pattern, {}, false, body_limit, pattern};
  const auto open = p.prefix.find('{');
  if (open != std::string::npos) {
    const auto close = p.prefix.find('}', open);
    if (close != std::string::npos) {
      p.suffix = p.prefix.substr(close + 1);
      p.prefix.resize(open);
      p.has_param = true;
    }
  }
  table_->patterns.push_back(std::move(p));
  // handlers_[i] belongs to patterns[i]. Layers added later wrap outside body_first, so their code
  // runs before the body is read.
  handlers_.push_back(body == BodyRead::BeforeHandler ? body_first(std::move(h)) : std::move(h));
  return *this;
}

namespace {

Handler wrap(Layer l, Handler inner) {
  // Each wrapped handler owns a copy of the layer and of the inner handler, and that stored inner
  // handler is the `next` the layer receives.
  return
      [l = std::move(l), inner = std::move(inner)](RequestContext& ctx) { return l(ctx, inner); };
}

}  // namespace

Router& Router::layer(Layer l) {
  // The layer added last runs first, outermost. Each handler gets its own copy of l, and the
  // fallback receives the moved original last.
  for (auto& h : handlers_) h = wrap(l, std::move(h));
  fallback_ = wrap(std::move(l), std::move(fallback_));
  return *this;
}

Router& Router::count_timeouts(metrics::Counter& timeouts) {
  // Applies to the route registered most recently; before any route is registered, this does
  // nothing.
  if (!table_->patterns.empty()) table_->patterns.back().timeouts = &timeouts;
  return *this;
}

Router& Router::count_requests(std::string listener) {
  std::vector<std::string> routes;
  routes.reserve(table_->patterns.size());
  // Route labels are taken now; count() clamps any route index to counters_->unmatched().
  for (const auto& p : table_->patterns) routes.push_back(p.pattern);
  counters_ = std::make_shared<metrics::RequestCounters>(std::move(listener), std::move(routes));
  metrics::registry().add_requests(counters_);
  return *this;
}

namespace {

// Methods other than these seven share the Other slot.
metrics::Method method_slot(bhttp::verb v) {
  switch (v) {
    case bhttp::verb::get:
      return metrics::Method::Get;
    case bhttp::verb::head:
      return metrics::Method::Head;
    case bhttp::verb::post:
      return metrics::Method::Post;
    case bhttp::verb::put:
      return metrics::Method::Put;
    case bhttp::verb::delete_:
      return metrics::Method::Delete;
    case bhttp::verb::patch:
      return metrics::Method::Patch;
    case bhttp::verb::options:
      return metrics::Method::Options;
    default:
      return metrics::Method::Other;
  }
}

}  // namespace

Router::Match Router::match(bhttp::verb method, std::string_view path) const {
  const std::size_t i = table_->pick(path, method);
  // An unmatched request gets the index patterns.size() and the router-wide body limit.
  if (i == std::string_view::npos) return {table_->patterns.size(), body_limit_};
  return {i, table_->patterns[i].body_limit.value_or(body_limit_)};
}

std::size_t Router::route_count() const { return table_->patterns.size(); }

std::string_view Router::route_label(std::size_t route) const {
  if (route >= table_->patterns.size()) return "unmatched";
  return table_->patterns[route].pattern;
}

void Router::count(std::size_t route, bhttp::verb method, unsigned status,
                   std::chrono::steady_clock::time_point received_at,
                   std::chrono::steady_clock::time_point now, bool timed_out) const {
  // Time-outs are counted for any matched route with a counter set, even when request counters
  // were never set up.
  if (timed_out && route < table_->patterns.size()) {
    if (metrics::Counter* t = table_->patterns[route].timeouts) t->inc();
  }
  if (!counters_) return;
  counters_->count(std::min(route, counters_->unmatched()), method_slot(method), status,
                   now - received_at);
}

Router& Router::body_limit(std::size_t bytes) {
  body_limit_ = bytes;
  return *this;
}

std::size_t Router::body_limit(bhttp::verb method, std::string_view path) const {
  return match(method, path).body_limit;
}

asio::awaitable<Response> Router::handle(RequestContext& ctx) const {
  return handle(ctx, table_->pick(ctx.path(), ctx.request.method()));
}

// Not a coroutine itself: it hands out the route's awaitable, saving a frame per request.
asio::awaitable<Response> Router::handle(RequestContext& ctx, std::size_t i) const {
  const std::string_view path = ctx.path();
  // Clamped so that any out-of-range index becomes patterns.size(), the unmatched index that
  // route_label() and count() expect.
  ctx.route = std::min(i, table_->patterns.size());
  if (i >= table_->patterns.size()) return fallback_(ctx);
  if (table_->patterns[i].has_param) {
    std::string_view seg;
    // The result is ignored, so i must be the route that pick() chose for this same path; the call
    // only extracts the segment.
    Table::matches(table_->patterns[i], path, &seg);
    ctx.path_param = percent_decode(seg, false);
  }
  return handlers_[i](ctx);
}

Response Router::unrouted(const Table& table, std::string_view path) {
  // Gives 405 when the path matches patterns only for other methods. Allow lists each method once,
  // in registration order, with HEAD after GET: GET and POST routes on "/items" give
  // "GET,HEAD,POST".
  const auto cands = table.candidates(path);
  if (cands.empty()) return Response::empty(404);
  std::vector<std::string_view> methods;
  auto add = [&methods](std::string_view m) {
    if (std::find(methods.begin(), methods.end(), m) == methods.end()) methods.push_back(m);
  };
  for (std::size_t i : cands) {
    const auto m = table.patterns[i].method;
    add(bhttp::to_string(m));
    if (m == bhttp::verb::get) add("HEAD");
  }
  std::string allow;
  for (auto m : methods) {
    if (!allow.empty()) allow += ',';
    allow += m;
  }
  Response r = Response::empty(405);
  r.headers.emplace_back("Allow", std::move(allow));
  return r;
}

Response body_limit_response() {
  return Response::text(413, "Failed to buffer the request body: length limit exceeded");
}

Response body_unread_response(const RequestContext& ctx) {
  // Exceeding the length limit takes precedence over any recorded status; a recorded status of 0
  // becomes 400.
  if (ctx.body_over_limit) return body_limit_response();
  return body_failure_response(ctx.body_failure_status != 0 ? ctx.body_failure_status : 400,
                               ctx.body_retry_after_secs);
}

Response body_failure_response(unsigned status, unsigned retry_after_secs) {
  Response r = Response::empty(status);
  // Retry-After is sent only for a nonzero number of seconds.
  if (retry_after_secs != 0)
    r.headers.emplace_back("Retry-After", std::to_string(retry_after_secs));
  return r;
}

}  // namespace larkspur::http
