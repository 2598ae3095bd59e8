/*
 * Tests the Router and its layers, each request run to completion on a private io_context by run.
 * Route matching covers exact patterns and one-segment {param} patterns, 404 and 405 answers with
 * Allow, and HEAD served by a GET route. Layers wrap both routes and the unrouted fallback, with
 * the first layer added innermost. The request-id, trace and body-limit layers are checked through
 * their headers and through log lines captured as JSON by LogCapture.
 */
#include "http/router.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "http/layers.hpp"
#include "logging/filter.hpp"
#include "logging/log.hpp"
#include "support/request.hpp"

namespace larkspur::http {
namespace {

using bhttp::verb;

// Runs `router.handle(ctx)` on a fresh single-threaded io_context to completion.
Response run(const Router& router, RequestContext& ctx) {
  // A fresh io_context per call keeps requests independent. io.run returns once the spawned
  // coroutine has finished, and the completion handler rethrows any exception, so a handler that
  // throws fails the test rather than leaving an empty Response.
  asio::io_context io;
  Response out;
  bool done = false;
  asio::co_spawn(io, router.handle(ctx), [&](std::exception_ptr e, Response r) {
    if (e) std::rethrow_exception(e);
    out = std::move(r);
    done = true;
  });
  io.run();
  EXPECT_TRUE(done);
  return out;
}

// A handler answering "<name>:<path_param>".
Handler named(std::string name) {
  // The name is captured by value, so the handler stays usable after named returns.
  return [name](RequestContext& ctx) -> asio::awaitable<Response> {
    co_return Response::text(200, name + ":" + ctx.path_param);
  };
}

TEST(Router, RouteTable) {
  Router router;
  // route returns the Router, so routes chain. /mcp/message/special and the {session_id} pattern
  // share a prefix, which lets the cases check that an exact route beats a parameter route.
  router.route(verb::get, "/health", named("health"))
      .route(verb::post, "/api/v1/collect", named("collect"))
      .route(verb::post, "/mcp/message/{session_id}", named("message"))
      .route(verb::get, "/mcp/message/special", named("special"))
      .route(verb::get, "/items/{id}/detail", named("detail"))
      .route(verb::get, "/mcp", named("mcp-get"))
      .route(verb::post, "/mcp", named("mcp-post"))
      .route(verb::head, "/mcp", named("mcp-head"));

  struct Case {
    const char* name;
    verb method;
    const char* target;
    unsigned status;
    const char* body;   // for 200
    const char* allow;  // for 405
  };
  // The cases show these rules. The query string is ignored for matching. HEAD falls back to the
  // GET route unless HEAD has its own route. Allow lists the path's methods comma-joined in sorted
  // order, with HEAD added for GET. A trailing slash does not match. A parameter is
  // percent-decoded but keeps '+', unlike query values, and it must be one non-empty segment.
  const Case cases[] = {
      {"exact GET", verb::get, "/health", 200, "health:", nullptr},
      {"query ignored for matching", verb::get, "/health?x=1&y", 200, "health:", nullptr},
      {"HEAD answered by GET route", verb::head, "/health", 200, "health:", nullptr},
      {"explicit HEAD route wins", verb::head, "/mcp", 200, "mcp-head:", nullptr},
      {"exact POST", verb::post, "/api/v1/collect", 200, "collect:", nullptr},
      {"405 lists the path's methods", verb::post, "/health", 405, nullptr, "GET,HEAD"},
      {"405 on GET for a POST route", verb::get, "/api/v1/collect", 405, nullptr, "POST"},
      {"405 lists several methods", verb::delete_, "/mcp", 405, nullptr, "GET,HEAD,POST"},
      {"404 unknown path", verb::get, "/nope", 404, nullptr, nullptr},
      {"404 trailing slash", verb::get, "/health/", 404, nullptr, nullptr},
      {"404 root", verb::get, "/", 404, nullptr, nullptr},
      {"param route", verb::post, "/mcp/message/0a1b2c3d4e", 200, "message:0a1b2c3d4e", nullptr},
      {"param percent-decoded", verb::post, "/mcp/message/%41b+c", 200, "message:Ab+c", nullptr},
      {"param with query", verb::post, "/mcp/message/abc?x=y", 200, "message:abc", nullptr},
      {"exact wins over param", verb::get, "/mcp/message/special", 200, "special:", nullptr},
      {"param route other method", verb::get, "/mcp/message/abc", 405, nullptr, "POST"},
      {"empty param segment", verb::post, "/mcp/message/", 404, nullptr, nullptr},
      {"param does not span segments", verb::post, "/mcp/message/a/b", 404, nullptr, nullptr},
      {"param with suffix", verb::get, "/items/42/detail", 200, "detail:42", nullptr},
      {"suffix must match", verb::get, "/items/42/other", 404, nullptr, nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto ctx = test::make_request(tc.method, tc.target);
    Response r = run(router, ctx);
    EXPECT_EQ(r.status, tc.status);
    if (tc.body != nullptr) {
      EXPECT_EQ(r.body, tc.body);
    }
    // 404 and 405 answers carry no body and no Content-Type.
    if (tc.status == 404 || tc.status == 405) {
      EXPECT_TRUE(r.body.empty());
      EXPECT_EQ(r.find_header("Content-Type"), nullptr);
    }
    // Allow must appear exactly on the 405 cases and be absent everywhere else.
    const std::string* allow = r.find_header("Allow");
    if (tc.allow != nullptr) {
      ASSERT_NE(allow, nullptr);
      EXPECT_EQ(*allow, tc.allow);
    } else {
      EXPECT_EQ(allow, nullptr);
    }
  }
}

// Each layer appends its name to the X-Order header on the way out.
Layer tagging(std::string name) {
  // The header is appended after next returns, so the innermost layer writes its name first.
  return [name](RequestContext& ctx, const Handler& next) -> asio::awaitable<Response> {
    Response r = co_await next(ctx);
    const std::string* prev = r.find_header("X-Order");
    r.set_header("X-Order", (prev != nullptr ? *prev + "," : std::string()) + name);
    co_return r;
  };
}

TEST(Router, LayersWrapRoutesAndFallbackFirstAddedInnermost) {
  Router router;
  // "inner" is added first and appears first in X-Order, so the first-added layer runs innermost.
  // /missing has no route and gets the same header, showing that the fallback is wrapped too.
  router.route(verb::get, "/a", named("a")).layer(tagging("inner")).layer(tagging("outer"));
  for (const char* target : {"/a", "/missing"}) {
    SCOPED_TRACE(target);
    auto ctx = test::make_request(verb::get, target);
    Response r = run(router, ctx);
    ASSERT_NE(r.find_header("X-Order"), nullptr);
    EXPECT_EQ(*r.find_header("X-Order"), "inner,outer");
  }
}

TEST(Router, LayerMayAnswerWithoutCallingTheRoute) {
  Router router;
  bool reached = false;
  router
      .route(verb::get, "/a",
             [&](RequestContext&) -> asio::awaitable<Response> {
               reached = true;
               co_return Response::empty(200);
             })
      .layer([](RequestContext&, const Handler&) -> asio::awaitable<Response> {
        co_return Response::text(401, "Unauthorized");
      });
  auto ctx = test::make_request(verb::get, "/a");
  EXPECT_EQ(run(router, ctx).status, 401u);
  EXPECT_FALSE(reached);
}

TEST(RequestContext, PathAndQuery) {
  struct Case {
    const char* target;
    const char* path;
    const char* query;
  };
  // A target that starts with '?' gets the path "/". An absolute-form target loses its scheme and
  // authority. A bare trailing '?' gives an empty query.
  const Case cases[] = {
      {"/a/b?x=1&y=2", "/a/b", "x=1&y=2"},
      {"/a", "/a", ""},
      {"/a?", "/a", ""},
      {"?x=1", "/", "x=1"},
      {"http://h:1/p?q=1", "/p", "q=1"},
      {"http://h:1", "/", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    auto ctx = test::make_request(verb::get, tc.target);
    EXPECT_EQ(ctx.path(), tc.path);
    EXPECT_EQ(ctx.query(), tc.query);
  }
}

// set_header finds the existing header case-insensitively and replaces it in place with the new
// spelling, so the count stays at two and Content-Type keeps first position.
TEST(Response, SetHeaderReplacesCaseInsensitively) {
  Response r = Response::json(200, "{}");
  r.headers.emplace_back("x-request-id", "old");
  r.set_header("X-Request-ID", "new");
  ASSERT_EQ(r.headers.size(), 2u);
  EXPECT_EQ(r.headers[0],
            (std::pair<std::string, std::string>{"Content-Type", "application/json"}));
  EXPECT_EQ(r.headers[1], (std::pair<std::string, std::string>{"X-Request-ID", "new"}));
  EXPECT_EQ(body_limit_response().status, 413u);
  EXPECT_EQ(body_limit_response().body, "Failed to buffer the request body: length limit exceeded");
}

// Captures log lines (JSON format) for the duration of a test.
class LogCapture {
 public:
  // The filter text must parse, because the result is dereferenced. Every formatted log line is
  // appended to lines_ while the capture lives.
  explicit LogCapture(std::string_view filter) {
    logging::configure_for_tests(logging::Format::Json, *logging::Filter::parse(filter));
    logging::set_test_sink([this](std::string_view line) { lines_.emplace_back(line); });
  }
  // The sink is cleared before the default filter is restored, so later tests neither write into a
  // destroyed capture nor inherit this filter.
  ~LogCapture() {
    logging::set_test_sink(nullptr);
    logging::configure_for_tests(logging::Format::Json, logging::Filter());
  }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  std::vector<std::string> lines_;
};

bool contains(const std::string& s, std::string_view part) {
  return s.find(part) != std::string::npos;
}

TEST(RequestIdLayer, LogsInItsSpanAndSetsTheHeader) {
  LogCapture logs("larkspur=debug");
  // The counter starts at 0xfffffffffe, so the first request takes id fffffffffe and the second
  // takes ffffffffff. Ids print as ten hex digits, zero-padded, as 0000000007 shows below.
  auto counter = std::make_shared<logging::RequestCounter>(0xfffffffffe);
  Router router;
  router
      .route(verb::get, "/health",
             [](RequestContext& ctx) -> asio::awaitable<Response> {
               LK_DEBUG_IN(ctx.span_ptr(), "larkspur::handlers", "inside");
               Response r = Response::empty(200);
               r.headers.emplace_back("X-Request-ID", "from-handler");
               co_return r;
             })
      .layer(request_id_layer(counter));

  auto a = test::make_request(verb::get, "/health?x=1");
  Response ra = run(router, a);
  auto b = test::make_request(verb::post, "/nope");
  Response rb = run(router, b);

  ASSERT_NE(ra.find_header("X-Request-ID"), nullptr);
  // One header remains, so the layer replaced the handler's X-Request-ID rather than adding a
  // second one.
  EXPECT_EQ(*ra.find_header("X-Request-ID"), "fffffffffe");  // the handler's value is replaced
  EXPECT_EQ(ra.headers.size(), 1u);
  ASSERT_NE(rb.find_header("X-Request-ID"), nullptr);
  EXPECT_EQ(*rb.find_header("X-Request-ID"), "ffffffffff");  // unrouted answers get one too

  const auto& l = logs.lines();
  // Five lines in all: the GET request gives started, inside and completed, and the unrouted POST
  // gives started and completed (status 404). The handler's "inside" line carries the request span
  // as its parent.
  ASSERT_EQ(l.size(), 5u);
  EXPECT_TRUE(contains(
      l[0],
      R"("fields":{"message":"Request started","method":"GET","path":"/health"},"target":"larkspur","span":{"req":"fffffffffe","name":"request"})"))
      << l[0];
  EXPECT_TRUE(contains(l[1], R"("message":"inside")"));
  EXPECT_TRUE(contains(l[1], R"("spans":[{"req":"fffffffffe","name":"request"}])")) << l[1];
  EXPECT_TRUE(contains(l[2], R"("fields":{"message":"Request completed","status":200})")) << l[2];
  EXPECT_TRUE(contains(l[2], R"("req":"fffffffffe")"));
  EXPECT_TRUE(contains(l[4], R"("fields":{"message":"Request completed","status":404})"));
  EXPECT_TRUE(contains(l[4], R"("req":"ffffffffff")"));
}

// At info level the layer creates no span, so span_ptr is null and nothing is logged.
TEST(RequestIdLayer, NoSpanWhenDebugIsOff) {
  LogCapture logs("info");
  Router router;
  router
      .route(verb::get, "/a",
             [](RequestContext& ctx) -> asio::awaitable<Response> {
               EXPECT_EQ(ctx.span_ptr(), nullptr);
               co_return Response::empty(204);
             })
      .layer(request_id_layer(std::make_shared<logging::RequestCounter>(1)));
  auto ctx = test::make_request(verb::get, "/a");
  EXPECT_EQ(run(router, ctx).status, 204u);
  EXPECT_TRUE(logs.lines().empty());
}

TEST(TraceLayer, LogsNestedInsideTheRequestIdSpan) {
  LogCapture logs("larkspur=debug,http::trace=debug");
  Router router;
  router.route(verb::get, "/busy", [](RequestContext&) -> asio::awaitable<Response> {
    co_return Response::json(503, "{}");
  });
  // trace_layer is added first and so runs inside request_id_layer. Its lines therefore list the
  // request-id span first and then the trace span. The final "Request completed" line carries only
  // the outer span.
  router.layer(trace_layer(router))
      .layer(request_id_layer(std::make_shared<logging::RequestCounter>(7)));
  auto ctx = test::make_request(verb::get, "/busy?tag=x");
  EXPECT_EQ(run(router, ctx).status, 503u);

  const auto& l = logs.lines();
  ASSERT_EQ(l.size(), 5u);
  const std::string spans =
      R"("spans":[{"req":"0000000007","name":"request"},{"method":"GET","uri":"/busy?tag=x","version":"HTTP/1.1","name":"request"}])";
  EXPECT_TRUE(contains(l[1], R"("message":"started processing request"},"target":"http::trace")"))
      << l[1];
  EXPECT_TRUE(contains(l[1], spans)) << l[1];
  EXPECT_TRUE(contains(l[2], R"("message":"finished processing request","latency":)")) << l[2];
  EXPECT_TRUE(contains(l[2], R"(,"status":503})"));
  EXPECT_TRUE(contains(l[3], R"("level":"ERROR")")) << l[3];
  EXPECT_TRUE(contains(
      l[3],
      R"("message":"response failed","classification":"Status code: 503 Service Unavailable","latency":)"));
  EXPECT_TRUE(contains(l[3], spans));
  EXPECT_TRUE(contains(l[4], R"("message":"Request completed","status":503})"));
  EXPECT_TRUE(contains(l[4], R"("spans":[{"req":"0000000007","name":"request"}])")) << l[4];
}

// A burst of failures on three routes: each route and status has its own allowance of one line
// a second, labelled by the route's pattern; every failure is either written or counted, the
// last counts once the router is gone.
TEST(TraceLayer, RepeatedFailureLinesAreThrottledPerRouteAndStatus) {
  // Each of the 30 rounds sends four requests: 503 on /a, 503 and 500 on /items/{id} with a new id
  // each time, and 200 on /ok.
  constexpr int kEach = 30;
  LogCapture logs("info");
  const auto began = std::chrono::steady_clock::now();
  {
    Router router;
    auto status = [](unsigned code) {
      return
          [code](RequestContext&) -> asio::awaitable<Response> { co_return Response::empty(code); };
    };
    router.route(verb::get, "/a", status(503))
        .route(verb::get, "/items/{id}", status(503))
        .route(verb::post, "/items/{id}", status(500))
        .route(verb::get, "/ok", status(200));
    router.layer(trace_layer(router));
    for (int i = 0; i < kEach; ++i) {
      const std::string n = std::to_string(i);
      for (auto [method, target] :
           {std::pair{verb::get, std::string("/a")}, std::pair{verb::get, "/items/x" + n},
            std::pair{verb::post, "/items/y" + n}, std::pair{verb::get, std::string("/ok")}}) {
        auto ctx = test::make_request(method, target);
        run(router, ctx);
      }
    }
  }
  // The elapsed whole seconds bound how often a one-line-a-second allowance can renew.
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began)
          .count();
  std::map<std::pair<std::string, unsigned>, std::uint64_t> suppressed;
  std::map<unsigned, int> written;  // by status
  for (const std::string& line : logs.lines()) {
    // Throttled lines are labelled by the route pattern, never by the concrete path, so x0…x29 and
    // y0…y29 must not appear.
    EXPECT_FALSE(contains(line, "/items/x") || contains(line, "/items/y")) << line;
    const auto j = nlohmann::json::parse(line);
    EXPECT_EQ(j["level"], "ERROR");
    EXPECT_EQ(j["target"], "http::trace");
    const auto& f = j["fields"];
    if (f["message"] == "response failed") {
      const std::string c = f["classification"];
      // The status is read from the classification text: a prefix of 503 counts as 503, and
      // anything else counts as 500.
      ++written[c.starts_with("Status code: 503") ? 503 : 500];
    } else {
      ASSERT_EQ(f["message"], "response failed lines suppressed");
      suppressed[{f["route"], f["status"]}] += f["suppressed"].get<std::uint64_t>();
    }
  }
  using Key = std::pair<std::string, unsigned>;
  ASSERT_EQ(suppressed.size(), 3u);
  for (const Key& k : {Key{"/a", 503}, Key{"/items/{id}", 503}, Key{"/items/{id}", 500}}) {
    SCOPED_TRACE(k.first);
    ASSERT_TRUE(suppressed.contains(k));
    // A key writes at most 1 + seconds lines. With 30 failures and a run under one second, at
    // least 29 are suppressed for each key.
    EXPECT_GE(suppressed[k], static_cast<std::uint64_t>(kEach - 1 - seconds));
  }
  const std::uint64_t all_503 =
      written[503] + suppressed[Key{"/a", 503}] + suppressed[Key{"/items/{id}", 503}];
  // Every 503 is either written or counted: 2 routes × 30 = 60. The 200s on /ok produce no lines.
  EXPECT_EQ(all_503, 2u * kEach);
  const std::uint64_t all_500 = written[500] + suppressed[Key{"/items/{id}", 500}];
  EXPECT_EQ(all_500, std::uint64_t{kEach});
  // Three keys, each allowed one line per elapsed second plus the first.
  EXPECT_LE(written[503] + written[500], 3 * (1 + seconds));
}

// body_limit_layer(4) only marks ctx.body_over_limit and leaves the 413 to the handler. A body of
// 4 bytes passes, and one of 5 bytes is marked.
TEST(BodyLimitLayer, MarksALongerBody) {
  Router router;
  router
      .route(verb::post, "/c",
             [](RequestContext& ctx) -> asio::awaitable<Response> {
               if (ctx.body_over_limit) co_return body_limit_response();
               co_return Response::text(200, ctx.request.body());
             })
      .layer(body_limit_layer(4));
  for (auto [body, status] : {std::pair{"1234", 200u}, std::pair{"12345", 413u}}) {
    auto ctx = test::make_request(verb::post, "/c");
    ctx.request.body() = body;
    EXPECT_EQ(run(router, ctx).status, status) << body;
  }
}

}  // namespace
}  // namespace larkspur::http
