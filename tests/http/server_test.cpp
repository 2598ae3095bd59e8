// Real-socket tests of the HTTP server on 127.0.0.1:0, with a small Beast client, all on one
// single-threaded io_context driven to completion.
#include "http/server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "http/layers.hpp"
#include "logging/log.hpp"
#include "metrics/metrics.hpp"
#include "util/oneshot.hpp"

namespace larkspur::http {
namespace {

using asio::use_awaitable;
using bhttp::verb;
using tcp = asio::ip::tcp;
using ClientResponse = bhttp::response<bhttp::string_body>;
using namespace std::chrono_literals;

constexpr auto kTuple = asio::as_tuple(use_awaitable);

// Answers "<method> <body> over=<0|1>", or the body-limit answer when the body was too long.
asio::awaitable<Response> echo(RequestContext& ctx) {
  // The over-limit check comes before any use of the body, so an echo route never repeats a body
  // the server cut off. Its answer is the body-limit response.
  if (ctx.body_over_limit) co_return body_limit_response();
  // The method and body are joined with single spaces, so an empty body gives two spaces in a row.
  // For example, a bodyless GET answers "GET  over=0".
  co_return Response::text(
      200, std::string(ctx.request.method_string()) + " " + ctx.request.body() + " over=0");
}

// Released when an event stream ends.
struct Guard {
  // The sender is filled in after construction. Its one send happens in the destructor, so the
  // test's receiver fires when the server drops the last owner of the guard.
  util::OneShotSender<bool> tx;
  // The destructor sends true, so receiving true shows that the server let go of the event stream
  // and the guard with it.
  ~Guard() { tx.send(true); }
};

// What an event-stream handler shares with the test's client.
struct StreamProbe {
  // This stays empty until a request reaches the handler. The test reads it only after the first
  // event has arrived.
  std::optional<util::Sender<std::string>> tx;
  // This is the receiving end of the guard's one-shot. The test awaits it to learn that the server
  // has ended the stream.
  std::optional<util::OneShotReceiver<bool>> released;
};

// The returned handler builds a fresh channel and guard for each request. It publishes them
// through the shared probe so the test coroutine can push events and watch for the stream's
// release.
Handler event_stream(std::shared_ptr<StreamProbe> probe,
                     std::optional<std::chrono::steady_clock::duration> keepalive) {
  return [probe, keepalive](RequestContext&) -> asio::awaitable<Response> {
    // The notifier is bound to the handler's own executor, so wake-ups for the channel run on the
    // io_context the server uses.
    auto ex = co_await asio::this_coro::executor;
    auto [tx, rx] = util::make_channel<std::string>(8, std::make_shared<util::Notifier>(ex));
    std::string first = "data: one\n\n";
    // The first event is queued before the response leaves the handler. The client therefore sees
    // "data: one" without the test having to send anything.
    tx.try_send(first);
    // The probe receives a copy of the sender; the local `tx` goes away when the coroutine
    // returns. Later events are pushed by the test through `probe->tx`.
    probe->tx = tx;
    auto [gtx, grx] = util::make_oneshot<bool>();
    probe->released.emplace(std::move(grx));
    Response r;
    r.headers = {{"Content-Type", "text/event-stream"}, {"Cache-Control", "no-cache"}};
    // The guard is held by a shared_ptr inside the EventStream. It is destroyed, and so sends,
    // when the server drops the stream's last owner.
    auto guard = std::make_shared<Guard>();
    guard->tx = std::move(gtx);
    // The fields are the receiver, the keepalive period, the keepalive comment text that the test
    // later searches for, and the guard whose destruction reports the stream's end.
    r.events = EventStream{std::move(rx), keepalive, ": ka\n\n", std::move(guard)};
    co_return r;
  };
}

// Each call opens a separate TCP connection on the calling coroutine's executor. That executor is
// the fixture's single io_context.
asio::awaitable<beast::tcp_stream> connect(tcp::endpoint ep) {
  beast::tcp_stream s(co_await asio::this_coro::executor);
  co_await s.async_connect(ep, use_awaitable);
  co_return s;
}

bhttp::request<bhttp::string_body> request(verb method, std::string target, std::string body = {}) {
  // The version value 11 means HTTP/1.1. The Host field is set because the server refuses HTTP/1.1
  // requests without one, as the unframeable-request cases expect.
  bhttp::request<bhttp::string_body> req(method, target, 11);
  req.set(bhttp::field::host, "127.0.0.1");
  req.body() = std::move(body);
  // Framing headers are set from the body. A caller may switch to chunked afterwards, as the
  // body-limit test does.
  req.prepare_payload();
  return req;
}

asio::awaitable<ClientResponse> read_response(beast::tcp_stream& s, beast::flat_buffer& buf,
                                              bool head = false) {
  bhttp::response_parser<bhttp::string_body> p;
  // Beast's response parser has a default body limit. Lifting it is needed for the 12.5 MiB and 16
  // MiB chunked bodies read below.
  p.body_limit(boost::none);
  // A HEAD answer carries Content-Length but no body. Without skip the parser would wait for those
  // bytes and hang.
  p.skip(head);
  // `buf` keeps any bytes read past this response. Callers must reuse one buffer per connection
  // across keep-alive exchanges.
  co_await bhttp::async_read(s, buf, p, use_awaitable);
  co_return p.release();
}

asio::awaitable<ClientResponse> roundtrip(beast::tcp_stream& s, beast::flat_buffer& buf,
                                          bhttp::request<bhttp::string_body> req) {
  co_await bhttp::async_write(s, req, use_awaitable);
  // The HEAD flag is taken from the request so that read_response knows not to expect a body.
  co_return co_await read_response(s, buf, req.method() == verb::head);
}

asio::awaitable<void> write_raw(beast::tcp_stream& s, std::string_view text) {
  // Raw text lets the tests send malformed, partial or oddly framed requests that Beast's
  // serializer would not produce.
  co_await asio::async_write(s, asio::buffer(text.data(), text.size()), use_awaitable);
}

// Reads raw bytes into `acc` until it contains `needle`; false if the connection ends first.
asio::awaitable<bool> read_until(beast::tcp_stream& s, std::string& acc, std::string_view needle) {
  // The scratch buffer holds whatever arrives, so `acc` collects status lines, headers and
  // chunk-size lines as well as payload.
  char scratch[4096];
  // Any text already in `acc` counts as a match. Callers clear `acc` to look only at bytes that
  // arrive later.
  while (acc.find(needle) == std::string::npos) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(scratch), kTuple);
    // Any read error, including EOF, ends the wait with false. kTuple returns the error instead of
    // throwing it.
    if (ec) co_return false;
    acc.append(scratch, n);
  }
  co_return true;
}

// True when the server has closed the connection (nothing more arrives).
asio::awaitable<bool> closed_by_server(beast::tcp_stream& s, beast::flat_buffer& buf) {
  // Bytes left unparsed in the buffer mean the server sent more than one response. That case
  // counts as still open.
  if (buf.size() != 0) co_return false;
  char scratch[256];
  auto [ec, n] = co_await s.async_read_some(asio::buffer(scratch), kTuple);
  // Closed means the read failed, with EOF or a reset, and delivered no data. A read that returns
  // bytes counts as still open.
  co_return ec&& n == 0;
}

class ServerTest : public ::testing::Test {
 protected:
  // The server binds port 0, so the operating system picks a free port, which local_endpoint then
  // reports. An ASSERT failure here returns from start early, before serve is spawned.
  void start(Router router, ServerOptions opts = {}) {
    auto bound = Server::bind(io_.get_executor(), {asio::ip::make_address("127.0.0.1"), 0},
                              std::make_shared<const Router>(std::move(router)), opts);
    ASSERT_TRUE(bound.ok()) << bound.error();
    server_ = bound.value();
    ep_ = server_->local_endpoint();
    // The completion handler runs when serve returns. It expects no exception, records that
    // serving finished and cancels the watchdog, so io_.run can run out of work.
    asio::co_spawn(io_, server_->serve(), [this](std::exception_ptr e) {
      EXPECT_FALSE(e);
      served_ = true;
      watchdog_.cancel();
    });
  }

  // Runs `client`, then shuts the server down; drives everything to completion.
  void run(std::function<asio::awaitable<void>()> client) {
    // The client's exception is reported as a test failure rather than rethrown. Shutdown is
    // requested on every path, so serve can end.
    asio::co_spawn(io_, client(), [this](std::exception_ptr e) {
      if (e) {
        try {
          std::rethrow_exception(e);
        } catch (const std::exception& ex) {
          ADD_FAILURE() << "client failed: " << ex.what();
        }
      }
      // Shutdown comes only after the client finishes, so every exchange happens against a live
      // server.
      server_->shutdown();
    });
    // This is a bound on the whole test. If it fires, the io_context is stopped instead of hanging
    // the suite.
    watchdog_.expires_after(20s);
    watchdog_.async_wait([this](beast::error_code ec) {
      // A cancelled wait, from serve finishing, arrives here with an error code and is ignored.
      if (ec) return;
      ADD_FAILURE() << "test did not finish";
      io_.stop();
    });
    // This returns only when nothing is pending: serve has finished, the watchdog is cancelled and
    // no handler is still waiting. A handler stuck on a timer therefore keeps it from returning.
    io_.run();
    // The check fails if run returned without serve completing, for example after the watchdog
    // stopped the context.
    EXPECT_TRUE(served_);
  }

  asio::io_context io_;
  // The timer is declared after io_, so it is built from a constructed context and destroyed
  // before it.
  asio::steady_timer watchdog_{io_};
  std::shared_ptr<Server> server_;
  tcp::endpoint ep_;
  bool served_ = false;
};

TEST_F(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  Router router;
  // route returns the router, so routes chain. Both GET and POST on /echo go to the same handler.
  router.route(verb::get, "/echo", echo).route(verb::post, "/echo", echo);
  start(std::move(router));
  run([&]() -> asio::awaitable<void> {
    auto s = co_await connect(ep_);
    beast::flat_buffer buf;
    auto r1 = co_await roundtrip(s, buf, request(verb::get, "/echo"));
    EXPECT_EQ(r1.result_int(), 200);
    EXPECT_EQ(r1.body(), "GET  over=0");
    EXPECT_TRUE(r1.keep_alive());
    EXPECT_EQ(r1[bhttp::field::content_type], "text/plain; charset=utf-8");

    auto r2 = co_await roundtrip(s, buf, request(verb::post, "/echo", "hello"));
    EXPECT_EQ(r2.body(), "POST hello over=0");

    // HEAD: the length the body would have, and no body bytes on the wire.
    auto r3 = co_await roundtrip(s, buf, request(verb::head, "/echo"));
    EXPECT_EQ(r3.result_int(), 200);
    // The length counts the body the GET handler would give: 4 + 1 + 0 + 1 + 6 = 12 bytes.
    EXPECT_EQ(r3[bhttp::field::content_length], "12");  // "HEAD  over=0"
    EXPECT_TRUE(r3.body().empty());

    auto r4 = co_await roundtrip(s, buf, request(verb::delete_, "/echo"));
    // The path exists for other methods, so the answer is 405 with an empty body rather than the
    // 404 given to an unknown path.
    EXPECT_EQ(r4.result_int(), 405);
    EXPECT_EQ(r4[bhttp::field::content_length], "0");
    auto r5 = co_await roundtrip(s, buf, request(verb::get, "/missing"));
    EXPECT_EQ(r5.result_int(), 404);
    // A 404 still leaves the connection open for another request.
    EXPECT_TRUE(r5.keep_alive());
  });
}

// The router's limit, and a route's own limit in its place (/big).
TEST_F(ServerTest, BodyOverTheLimitIsNotReadAndClosesTheConnection) {
  Router router;
  // The limit is chained onto the router after /echo. Per the test's description it is the
  // router-wide limit, and /big replaces it with its own.
  router.route(verb::post, "/echo", echo).body_limit(16);
  // BodyRead::BeforeHandler means the body is read before echo runs. The last argument, 64, is
  // this route's own limit.
  router.route(verb::post, "/big", echo, BodyRead::BeforeHandler, 64);
  start(std::move(router));
  run([&]() -> asio::awaitable<void> {
    {
      auto s = co_await connect(ep_);
      beast::flat_buffer buf;
      // Exactly 16 bytes passes, so the limit is inclusive; 17 bytes below is refused.
      auto ok = co_await roundtrip(s, buf, request(verb::post, "/echo", std::string(16, 'x')));
      EXPECT_EQ(ok.result_int(), 200);
      EXPECT_EQ(ok.body(), "POST " + std::string(16, 'x') + " over=0");
      // 64 bytes is over the router's 16 but within /big's own 64, so the route's limit is the one
      // applied.
      auto big = co_await roundtrip(s, buf, request(verb::post, "/big", std::string(64, 'b')));
      EXPECT_EQ(big.result_int(), 200);
      EXPECT_EQ(big.body(), "POST " + std::string(64, 'b') + " over=0");

      auto over = co_await roundtrip(s, buf, request(verb::post, "/echo", std::string(17, 'y')));
      EXPECT_EQ(over.result_int(), 413);
      EXPECT_EQ(over.body(), "Failed to buffer the request body: length limit exceeded");
      EXPECT_FALSE(over.keep_alive());
      // The rest of the oversized body is never read, so the server ends the connection instead of
      // reusing it.
      EXPECT_TRUE(co_await closed_by_server(s, buf));
    }
    {  // a chunked body is cut off at the limit too
      auto s = co_await connect(ep_);
      beast::flat_buffer buf;
      // 65 bytes is one over /big's limit. Switching to chunked removes Content-Length, so the
      // limit must be enforced while the chunks are read.
      auto req = request(verb::post, "/big", std::string(65, 'z'));
      req.chunked(true);
      auto over = co_await roundtrip(s, buf, std::move(req));
      EXPECT_EQ(over.result_int(), 413);
      EXPECT_TRUE(co_await closed_by_server(s, buf));
    }
  });
}

TEST_F(ServerTest, BadRequestHeadsAreAnsweredAndClosed) {
  Router router;
  router.route(verb::get, "/echo", echo);
  start(std::move(router));
  struct Case {
    const char* name;
    std::string raw;
    int status;
  };
  // The last case sends a 20000-byte header, which the server refuses with 431 as a head over its
  // limit.
  const Case cases[] = {
      {"garbage request line", "GARBAGE\r\n\r\n", 400},
      {"field without colon", "GET /echo HTTP/1.1\r\nNoColon\r\n\r\n", 400},
      {"bad content length", "POST /echo HTTP/1.1\r\nContent-Length: x\r\n\r\n", 400},
      {"head over the limit",
       "GET /echo HTTP/1.1\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n", 431},
  };
  run([&]() -> asio::awaitable<void> {
    // Each case gets a fresh connection because the server closes after every bad head.
    for (const auto& tc : cases) {
      SCOPED_TRACE(tc.name);
      auto s = co_await connect(ep_);
      beast::flat_buffer buf;
      co_await write_raw(s, tc.raw);
      auto r = co_await read_response(s, buf);
      EXPECT_EQ(r.result_int(), tc.status);
      EXPECT_TRUE(r.body().empty());
      EXPECT_FALSE(r.keep_alive());
      EXPECT_TRUE(co_await closed_by_server(s, buf));
    }
  });
}

TEST_F(ServerTest, RequestTimeoutAnswers503ForSlowHandlersAndStalledBodies) {
  // The timer never expires on its own. Only cancel releases the handler, and kTuple turns that
  // cancel into a plain return instead of an exception.
  asio::steady_timer gate(io_, asio::steady_timer::time_point::max());
  Router router;
  router.route(verb::post, "/echo", echo)
      .route(verb::get, "/slow", [&gate](RequestContext&) -> asio::awaitable<Response> {
        co_await gate.async_wait(kTuple);
        co_return Response::text(200, "late");
      });
  ServerOptions opts;
  // After 50 ms without an answer, the server replies 503 for the handler.
  opts.request_timeout = 50ms;
  start(std::move(router), opts);
  run([&]() -> asio::awaitable<void> {
    {
      auto s = co_await connect(ep_);
      beast::flat_buffer buf;
      auto r = co_await roundtrip(s, buf, request(verb::get, "/slow"));
      // The abandoned handler still waits on the gate. Until it is cancelled, that wait keeps
      // io_.run from returning.
      gate.cancel();  // the detached handler may finish now
      EXPECT_EQ(r.result_int(), 503);
      EXPECT_TRUE(r.body().empty());
      // The timeout answer is bare: no body and no Content-Type.
      EXPECT_EQ(r.count(bhttp::field::content_type), 0u);
      // The connection stays usable.
      auto again = co_await roundtrip(s, buf, request(verb::post, "/echo", "x"));
      EXPECT_EQ(again.result_int(), 200);
    }
    {
      auto s = co_await connect(ep_);
      beast::flat_buffer buf;
      co_await write_raw(s,
                         "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n0123456789");
      auto r = co_await read_response(s, buf);
      EXPECT_EQ(r.result_int(), 503);
      EXPECT_TRUE(r.body().empty());
      EXPECT_FALSE(r.keep_alive());
      EXPECT_TRUE(co_await closed_by_server(s, buf));
    }
  });
}

TEST_F(ServerTest, ChunkedBodyIsStreamedPieceByPiece) {
  constexpr std::size_t kPiece = 64 * 1024;
  // 65536 × 200 = 13,107,200 bytes.
  constexpr int kPieces = 200;  // 12.5 MiB
  Router router;
  router.route(verb::get, "/echo", echo)
      .route(verb::get, "/big", [](RequestContext&) -> asio::awaitable<Response> {
        Response r;
        r.headers.emplace_back("Content-Type", "application/json");
        auto next = std::make_shared<int>(0);
        // The callback fills `out` with the next piece and returns whether more follow. The shared
        // counter keeps copies of the lambda in step. On the 200th call, next is 199 and the piece
        // is 'a' + 199 % 26 = 'r'. Then ++next gives 200, which is not below 200, so false marks
        // that piece as the last; the size check expects all 200 pieces.
        r.chunks = [next](std::string& out) {
          out.assign(kPiece, static_cast<char>('a' + *next % 26));
          return ++*next < kPieces;
        };
        co_return r;
      });
  start(std::move(router));
  run([&]() -> asio::awaitable<void> {
    auto s = co_await connect(ep_);
    beast::flat_buffer buf;
    auto r = co_await roundtrip(s, buf, request(verb::get, "/big"));
    EXPECT_EQ(r.result_int(), 200);
    EXPECT_TRUE(r.chunked());
    EXPECT_EQ(r[bhttp::field::content_type], "application/json");
    EXPECT_EQ(r.body().size(), kPiece * kPieces);
    int wrong_pieces = 0;
    // The loop stops if the size is wrong, so no view reaches past the end of the body.
    for (int i = 0; i < kPieces && r.body().size() == kPiece * kPieces; ++i) {
      const std::string_view piece(r.body().data() + static_cast<std::size_t>(i) * kPiece, kPiece);
      if (piece != std::string(kPiece, static_cast<char>('a' + i % 26))) ++wrong_pieces;
    }
    EXPECT_EQ(wrong_pieces, 0);
    // HEAD on a chunked route must leave no payload behind. Otherwise the /echo exchange that
    // follows would misparse.
    auto h = co_await roundtrip(s, buf, request(verb::head, "/big"));
    EXPECT_EQ(h.result_int(), 200);
    EXPECT_TRUE(h.body().empty());
    auto e = co_await roundtrip(s, buf, request(verb::get, "/echo"));
    EXPECT_EQ(e.body(), "GET  over=0");
  });
}

// The request time-out bounds the handler, not the writing of its answer: a long body read
// slowly by the client is delivered whole, and the connection goes on.
TEST_F(ServerTest, RequestTimeoutDoesNotCutABodyThatIsStillBeingWritten) {
  constexpr std::size_t kPiece = 256 * 1024;
  // 262144 × 64 = 16,777,216 bytes.
  constexpr int kPieces = 64;  // 16 MiB: more than the socket buffers hold
  Router router;
  router.route(verb::get, "/echo", echo)
      .route(verb::get, "/big", [](RequestContext&) -> asio::awaitable<Response> {
        Response r;
        auto next = std::make_shared<int>(0);
        r.chunks = [next](std::string& out) {
          out.assign(kPiece, 'x');
          return ++*next < kPieces;
        };
        co_return r;
      });
  ServerOptions opts;
  // 30 ms is far shorter than the time the client spends not reading.
  opts.request_timeout = 30ms;
  start(std::move(router), opts);
  run([&]() -> asio::awaitable<void> {
    auto s = co_await connect(ep_);
    beast::flat_buffer buf;
    // Only the request is written. Nothing is read, so the server's writes back up once the socket
    // buffers fill.
    co_await bhttp::async_write(s, request(verb::get, "/big"), use_awaitable);
    asio::steady_timer pause(io_, 150ms);  // five time-outs long, reading nothing
    co_await pause.async_wait(use_awaitable);
    // The whole body must arrive despite the pause, so the timeout stopped applying once the
    // handler had answered.
    auto r = co_await read_response(s, buf);
    EXPECT_EQ(r.result_int(), 200);
    EXPECT_EQ(r.body().size(), kPiece * kPieces);
    auto again = co_await roundtrip(s, buf, request(verb::get, "/echo"));
    EXPECT_EQ(again.result_int(), 200);
  });
}

// A connection that asks queries does not wait behind every writer with a request ready: the
// reader's request, sent after one from each of 64 writers, is answered long before the last.
TEST_F(ServerTest, AReaderIsServedAheadOfWritersWhoseRequestsCameFirst) {
  // Each writer gets its own connection. The reader's request goes out after all of theirs.
  constexpr int kWriters = 64;
  std::vector<std::string> order;
  Router router;
  router
      .route(verb::get, "/q",
             [&](RequestContext&) -> asio::awaitable<Response> {
               order.push_back("reader");
               co_return Response::text(200, "q");
             })
      .route(verb::post, "/w", [&](RequestContext&) -> asio::awaitable<Response> {
        order.push_back("writer");
        co_return Response::text(202, "w");
      });
  start(std::move(router));
  run([&]() -> asio::awaitable<void> {
    auto reader = co_await connect(ep_);
    beast::flat_buffer reader_buf;
    // One exchange first gives the reader's connection the same warmed-up state as the writers'.
    EXPECT_EQ((co_await roundtrip(reader, reader_buf, request(verb::get, "/q"))).result_int(), 200);
    std::vector<beast::tcp_stream> writers;
    std::vector<beast::flat_buffer> writer_bufs(kWriters);
    // The warm-up exchange means every writer connection is accepted and waiting for its next
    // request before the measured round.
    for (int i = 0; i < kWriters; ++i) {
      writers.push_back(co_await connect(ep_));
      co_await roundtrip(writers.back(), writer_bufs[i], request(verb::post, "/w", "x"));
    }
    // The warm-up requests are dropped from the record, so only the measured round is ranked.
    order.clear();
    // Every request is on the wire before the server runs again: the writers' first.
    const std::string post = "POST /w HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\n\r\nx";
    // These writes are synchronous on the raw sockets and do not yield to the io_context. The
    // server's handlers cannot run until all 65 requests sit in the kernel buffers, with the
    // reader's last.
    for (auto& w : writers) asio::write(w.socket(), asio::buffer(post));
    asio::write(reader.socket(),
                asio::buffer(std::string_view("GET /q HTTP/1.1\r\nHost: h\r\n\r\n")));
    // The reader's answer is awaited first. The writers are read after it, each with its own
    // buffer.
    EXPECT_EQ((co_await read_response(reader, reader_buf)).result_int(), 200);
    for (int i = 0; i < kWriters; ++i) {
      EXPECT_EQ((co_await read_response(writers[i], writer_bufs[i])).result_int(), 202);
    }
    // This is the reader's position among the recorded requests. If it never ran, the position
    // equals the size of the order list and the check fails.
    const auto at = std::find(order.begin(), order.end(), "reader") - order.begin();
    // The reader must be served before half the writers, which came before it, have been served.
    EXPECT_LT(at, kWriters / 2) << "served after " << at << " writers";
  });
}

TEST_F(ServerTest, EventStreamDeliversEventsAndKeepalivesUntilTheClientLeaves) {
  auto probe = std::make_shared<StreamProbe>();
  Router router;
  // A keepalive comment is sent after 20 ms of silence.
  router.route(verb::get, "/events", event_stream(probe, 20ms));
  start(std::move(router));
  run([&]() -> asio::awaitable<void> {
    auto s = co_await connect(ep_);
    co_await bhttp::async_write(s, request(verb::get, "/events"), use_awaitable);
    std::string acc;
    EXPECT_TRUE(co_await read_until(s, acc, "data: one\n\n"));
    EXPECT_NE(acc.find("HTTP/1.1 200 OK\r\n"), std::string::npos);
    EXPECT_NE(acc.find("Content-Type: text/event-stream\r\n"), std::string::npos);
    // An event stream has no known length, so it is sent chunked.
    EXPECT_NE(acc.find("Transfer-Encoding: chunked\r\n"), std::string::npos);

    std::string two = "data: two\n\n";
    // There is room in the channel, so the send reports Queued rather than blocking or failing.
    EXPECT_EQ(probe->tx->try_send(two), util::SendStatus::Queued);
    EXPECT_TRUE(co_await read_until(s, acc, "data: two\n\n"));
    // Clearing means the keepalive match must come from bytes after "two", not from anything
    // already received.
    acc.clear();
    EXPECT_TRUE(co_await read_until(s, acc, ": ka\n\n"));  // after 20 ms of silence

    // Only the client closes here; the server is not asked to stop. The stream ending must come
    // from the server noticing the client is gone.
    s.close();
    // Receiving true shows that the guard was destroyed, so the server dropped the EventStream.
    EXPECT_EQ(co_await probe->released->receive(), std::optional<bool>(true));
    // One post yields a turn, letting the stream's task finish and drop the receiver before the
    // next send is checked.
    co_await asio::post(io_, use_awaitable);  // the stream's task ends after its release
    std::string three = "data: three\n\n";
    EXPECT_EQ(probe->tx->try_send(three), util::SendStatus::Closed);  // the receiver is gone
  });
}

TEST_F(ServerTest, GracefulShutdownFinishesTheRequestInFlightAndClosesIdleConnections) {
  asio::steady_timer gate(io_, asio::steady_timer::time_point::max());
  // The one-shot tells the client when the slow handler has started, so shutdown lands with a
  // request truly in flight.
  auto entered = util::make_oneshot<bool>();
  Router router;
  router.route(verb::get, "/echo", echo)
      .route(verb::get, "/slow",
             [&gate, tx = std::make_shared<util::OneShotSender<bool>>(std::move(entered.first))](
                 RequestContext&) -> asio::awaitable<Response> {
               tx->send(true);
               co_await gate.async_wait(kTuple);
               co_return Response::text(200, "done");
             });
  start(std::move(router));
  run([&]() -> asio::awaitable<void> {
    auto idle = co_await connect(ep_);
    beast::flat_buffer idle_buf;
    auto r = co_await roundtrip(idle, idle_buf, request(verb::get, "/echo"));
    EXPECT_EQ(r.result_int(), 200);

    auto busy = co_await connect(ep_);
    beast::flat_buffer busy_buf;
    co_await bhttp::async_write(busy, request(verb::get, "/slow"), use_awaitable);
    // Shutdown must not come until the handler is running. Otherwise the request might not be in
    // flight yet.
    co_await entered.second.receive();

    // Shutdown is called from inside the client, before run's own shutdown after the client ends.
    server_->shutdown();
    EXPECT_TRUE(co_await closed_by_server(idle, idle_buf));
    // serve has not returned because it waits for the in-flight request.
    EXPECT_FALSE(served_);  // the slow request is still in flight

    // Releasing the gate lets the slow handler answer. That answer must still reach the client
    // after shutdown.
    gate.cancel();
    auto done = co_await read_response(busy, busy_buf);
    EXPECT_EQ(done.result_int(), 200);
    EXPECT_EQ(done.body(), "done");
    // The connection is not kept alive after shutdown, so the in-flight answer closes it.
    EXPECT_FALSE(done.keep_alive());
    EXPECT_TRUE(co_await closed_by_server(busy, busy_buf));

    beast::tcp_stream late(io_);
    // The connect is awaited through kTuple, so a refused connection is seen as an error code
    // instead of an exception.
    auto [ec] = co_await late.async_connect(ep_, kTuple);
    EXPECT_TRUE(ec) << "the listener is closed";
  });
}

TEST_F(ServerTest, CloseAllEndsAnEventStream) {
  auto probe = std::make_shared<StreamProbe>();
  Router router;
  // No keepalive is set, so the stream stays silent after the first event and only close_all can
  // end it.
  router.route(verb::get, "/events", event_stream(probe, std::nullopt));
  start(std::move(router));
  run([&]() -> asio::awaitable<void> {
    auto s = co_await connect(ep_);
    co_await bhttp::async_write(s, request(verb::get, "/events"), use_awaitable);
    std::string acc;
    EXPECT_TRUE(co_await read_until(s, acc, "data: one\n\n"));
    server_->close_all();
    // The search text never appears, so false can only mean the connection ended.
    EXPECT_FALSE(co_await read_until(s, acc, "never sent"));
    // Close_all also releases the stream's guard, not just the socket.
    EXPECT_EQ(co_await probe->released->receive(), std::optional<bool>(true));
  });
}

TEST_F(ServerTest, UnframeableOrHostlessRequestsAreRefused) {
  Router router;
  router.route(verb::post, "/echo", echo).route(verb::get, "/echo", echo);
  start(std::move(router));
  struct Case {
    const char* name;
    std::string raw;
    int status;
  };
  // This prefix is a valid POST head with Host. Each case appends its own Transfer-Encoding lines
  // and body.
  const std::string post = "POST /echo HTTP/1.1\r\nHost: h\r\n";
  // The cases accept only chunked as the last coding. "gzip, chunked" is framed and served, while
  // codings without a final chunked, or split so that gzip follows, are refused. The Host rules
  // apply to HTTP/1.1 only.
  const Case cases[] = {
      {"gzip only", post + "Transfer-Encoding: gzip\r\n\r\nabc", 400},
      {"identity", post + "Transfer-Encoding: identity\r\n\r\nabc", 400},
      {"unknown coding", post + "Transfer-Encoding: xchunked\r\n\r\nabc", 400},
      {"chunked not last", post + "Transfer-Encoding: chunked, gzip\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       400},
      {"chunked then gzip lines",
       post + "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       400},
      {"empty coding", post + "Transfer-Encoding: \r\n\r\nabc", 400},
      {"no Host", "GET /echo HTTP/1.1\r\n\r\n", 400},
      {"two Hosts", "GET /echo HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"HTTP/1.0 without Host", "GET /echo HTTP/1.0\r\n\r\n", 200},
      {"chunked is framed", post + "Transfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       200},
  };
  run([&]() -> asio::awaitable<void> {
    for (const auto& tc : cases) {
      SCOPED_TRACE(tc.name);
      auto s = co_await connect(ep_);
      beast::flat_buffer buf;
      co_await write_raw(s, tc.raw);
      auto r = co_await read_response(s, buf);
      EXPECT_EQ(r.result_int(), tc.status);
      // Only refusals must close. A 200 answer leaves the connection open, and it is dropped when
      // `s` goes out of scope.
      if (tc.status == 400) {
        EXPECT_FALSE(r.keep_alive());
        EXPECT_TRUE(co_await closed_by_server(s, buf));
      }
    }
  });
}

// A layer that answers 401 without a key, and counts the requests it saw.
Layer key_layer(std::shared_ptr<int> seen) {
  // Every request that reaches the layer is counted, even refused ones. Without an X-Key field it
  // answers 401 and never calls the route.
  return [seen](RequestContext& ctx, const Handler& next) -> asio::awaitable<Response> {
    ++*seen;
    if (ctx.request.find("X-Key") == ctx.request.end()) co_return Response::empty(401);
    co_return co_await next(ctx);
  };
}

// The layers see the head before any of the body is read: a refused request is answered at once
// and its body never read, "100 Continue" goes out only after the layers let the request through,
// and a route reading its body itself does so after its own checks.
TEST_F(ServerTest, BodyIsReadOnlyAfterTheLayersAndTheRouteAskForIt) {
  auto seen = std::make_shared<int>(0);
  Router router;
  // /echo reads its body before the handler. /checked declares BodyRead::ByHandler and reads its
  // own. The key layer is added after the routes and guards both.
  router.route(verb::post, "/echo", echo)
      .route(
          verb::post, "/checked",
          [](RequestContext& ctx) -> asio::awaitable<Response> {
            if (ctx.request.find("X-Ok") == ctx.request.end()) co_return Response::empty(403);
            if (!co_await ctx.read_body()) co_return body_unread_response(ctx);
            co_return Response::text(200, "checked " + ctx.request.body());
          },
          BodyRead::ByHandler)
      .layer(key_layer(seen));
  start(std::move(router));
  run([&]() -> asio::awaitable<void> {
    {  // refused on the head: answered while the client has sent none of its body
      auto s = co_await connect(ep_);
      beast::flat_buffer buf;
      // One million bytes are promised and none sent. A 401 can only arrive if the server answered
      // on the head alone.
      co_await write_raw(s, "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 1000000\r\n\r\n");
      auto r = co_await read_response(s, buf);
      EXPECT_EQ(r.result_int(), 401);
      // The announced body is never read, so the server closes instead of keeping the connection.
      EXPECT_FALSE(r.keep_alive());
      EXPECT_TRUE(co_await closed_by_server(s, buf));
    }
    {  // Expect: 100-continue refused: the final answer comes without a 100 before it
      auto s = co_await connect(ep_);
      co_await write_raw(s,
                         "POST /echo HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\n"
                         "Content-Length: 5\r\n\r\n");
      std::string acc;
      // Only the first head is needed. If the server had sent 100 Continue it would come first and
      // fail the prefix check.
      EXPECT_TRUE(co_await read_until(s, acc, "\r\n\r\n"));
      EXPECT_TRUE(acc.starts_with("HTTP/1.1 401 ")) << acc;
    }
    {  // Expect: 100-continue admitted: 100 first, then the body is read and answered
      auto s = co_await connect(ep_);
      co_await write_raw(s,
                         "POST /echo HTTP/1.1\r\nHost: h\r\nX-Key: k\r\nExpect: 100-continue\r\n"
                         "Content-Length: 5\r\n\r\n");
      std::string acc;
      // The body is written only after the interim 100 arrives, as an Expect: 100-continue client
      // would.
      EXPECT_TRUE(co_await read_until(s, acc, "HTTP/1.1 100 Continue\r\n\r\n"));
      co_await write_raw(s, "hello");
      EXPECT_TRUE(co_await read_until(s, acc, "POST hello over=0"));
      EXPECT_NE(acc.find("HTTP/1.1 200 OK\r\n"), std::string::npos);
    }
    {  // the layers ran on the head alone, while the body was still on its way
      auto s = co_await connect(ep_);
      beast::flat_buffer buf;
      const int before = *seen;
      co_await write_raw(s,
                         "POST /echo HTTP/1.1\r\nHost: h\r\nX-Key: k\r\nContent-Length: 4\r\n\r\n");
      asio::steady_timer poll(io_);
      // The counter is polled for up to 200 × 5 ms = 1 s. The four body bytes are still unsent, so
      // a change proves the layer ran on the head alone.
      for (int i = 0; i < 200 && *seen == before; ++i) {
        poll.expires_after(5ms);
        co_await poll.async_wait(use_awaitable);
      }
      EXPECT_EQ(*seen, before + 1);
      co_await write_raw(s, "late");
      auto r = co_await read_response(s, buf);
      EXPECT_EQ(r.body(), "POST late over=0");
      // The body was read in full, so the connection is kept alive.
      EXPECT_TRUE(r.keep_alive());
    }
    {  // a route that reads its own body: refused before reading, or served after
      auto s = co_await connect(ep_);
      beast::flat_buffer buf;
      co_await write_raw(
          s, "POST /checked HTTP/1.1\r\nHost: h\r\nX-Key: k\r\nContent-Length: 9\r\n\r\n");
      auto r = co_await read_response(s, buf);
      EXPECT_EQ(r.result_int(), 403);
      // The 9 unread bytes leave the connection unusable, so the server closes it.
      EXPECT_TRUE(co_await closed_by_server(s, buf));
      auto s2 = co_await connect(ep_);
      beast::flat_buffer buf2;
      auto req = request(verb::post, "/checked", "body");
      req.set("X-Key", "k");
      req.set("X-Ok", "1");
      // With X-Key and X-Ok set, the handler reads the body itself and echoes it.
      auto ok = co_await roundtrip(s2, buf2, std::move(req));
      EXPECT_EQ(ok.body(), "checked body");
      EXPECT_TRUE(ok.keep_alive());
    }
  });
}

TEST_F(ServerTest, BodyTooSlowIsAnswered408AndClosed) {
  Router router;
  router.route(verb::post, "/echo", echo);
  ServerOptions opts;
  // A stalled body is now bounded by the body time-out, which answers 408 instead of the request
  // time-out's 503.
  opts.body_timeout = 50ms;
  start(std::move(router), opts);
  run([&]() -> asio::awaitable<void> {
    auto s = co_await connect(ep_);
    beast::flat_buffer buf;
    co_await write_raw(s,
                       "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n0123456789");
    auto r = co_await read_response(s, buf);
    EXPECT_EQ(r.result_int(), 408);
    EXPECT_FALSE(r.keep_alive());
    EXPECT_TRUE(co_await closed_by_server(s, buf));
  });
}

// A client that never reads its answer is cut off after the send time-out, and shutdown does
// not wait for it longer than that.
TEST_F(ServerTest, ClientThatStopsReadingIsClosedAfterTheSendTimeout) {
  constexpr std::size_t kPiece = 256 * 1024;
  // 262144 × 256 = 67,108,864 bytes.
  constexpr int kPieces = 256;  // 64 MiB: far more than the socket buffers hold
  // The count is shared, so the test can see how many pieces the server produced before the cut.
  auto produced = std::make_shared<int>(0);
  Router router;
  router.route(verb::get, "/big", [produced](RequestContext&) -> asio::awaitable<Response> {
    Response r;
    r.chunks = [produced](std::string& out) {
      out.assign(kPiece, 'x');
      return ++*produced < kPieces;
    };
    co_return r;
  });
  ServerOptions opts;
  opts.send_timeout = 100ms;
  start(std::move(router), opts);
  run([&]() -> asio::awaitable<void> {
    auto s = co_await connect(ep_);
    co_await bhttp::async_write(s, request(verb::get, "/big"), use_awaitable);
    // Nothing is read during the pause, so the server's write stalls against full buffers and the
    // 100 ms send time-out expires.
    asio::steady_timer pause(io_, 600ms);  // six send time-outs, reading nothing
    co_await pause.async_wait(use_awaitable);
    // The server stopped asking for pieces before the end, so the producer was abandoned.
    EXPECT_LT(*produced, kPieces);
    // What was sent before the cut is still there; then the connection ends.
    std::size_t total = 0;
    char scratch[65536];
    for (;;) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(scratch), kTuple);
      // Bytes from the final read are counted even when it also reports the error.
      total += n;
      if (ec) break;
    }
    // Fewer bytes than the whole body means the stream was cut, not completed.
    EXPECT_LT(total, kPiece * kPieces);
  });
}

// Room for one body of 3000 bytes at a time: while the first is held half-sent, a second is
// refused 503 with Retry-After on its head (no "100 Continue" invites it); once the first has been
// answered, its share is back and the next body is read.
TEST_F(ServerTest, BodiesBeyondTheBodyBudgetAreRefused503Unread) {
  // The test reads 7 back as Retry-After. With 5000, one 3000-byte body fits but a second, 6000 in
  // all, does not.
  auto budget = std::make_shared<BodyBudget>(5000, 7);
  Router router;
  router.route(verb::post, "/echo", echo);
  ServerOptions opts;
  opts.body_budget = budget;
  start(std::move(router), opts);
  run([&]() -> asio::awaitable<void> {
    const std::string head = "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 3000\r\n";
    const std::string body(3000, 'b');
    auto first = co_await connect(ep_);
    beast::flat_buffer first_buf;
    // The full head and 1000 of the 3000 bytes are sent, so the first request holds its share
    // while half read.
    co_await write_raw(first, head + "\r\n" + body.substr(0, 1000));
    // Reservation is polled for up to about 2 s. The expected 3000 shows the whole Content-Length
    // is reserved, not just the 1000 bytes received.
    for (int i = 0; i < 2000 && budget->in_use() == 0; ++i) {
      asio::steady_timer pause(io_, 1ms);
      co_await pause.async_wait(use_awaitable);
    }
    EXPECT_EQ(budget->in_use(), 3000u);

    auto second = co_await connect(ep_);
    beast::flat_buffer second_buf;
    // No body is sent. The refusal must come on the head alone, without a 100 Continue to invite
    // the body.
    co_await write_raw(second, head + "Expect: 100-continue\r\n\r\n");
    auto refused = co_await read_response(second, second_buf);
    EXPECT_EQ(refused.result_int(), 503);
    EXPECT_EQ(refused[bhttp::field::retry_after], "7");
    EXPECT_TRUE(refused.body().empty());
    EXPECT_FALSE(refused.keep_alive());
    EXPECT_TRUE(co_await closed_by_server(second, second_buf));

    // The rest of the first body arrives, so the first request can be answered and its share
    // returned.
    co_await write_raw(first, body.substr(1000));
    auto held = co_await read_response(first, first_buf);
    EXPECT_EQ(held.result_int(), 200);
    EXPECT_EQ(held.body(), "POST " + body + " over=0");

    auto third = co_await connect(ep_);
    beast::flat_buffer third_buf;
    // A second 3000-byte body now fits, proving the first share came back.
    auto again = co_await roundtrip(third, third_buf, request(verb::post, "/echo", body));
    EXPECT_EQ(again.result_int(), 200);
    EXPECT_EQ(again.body(), "POST " + body + " over=0");
  });
  // After run, every reservation has been returned, including the refused and completed ones.
  EXPECT_EQ(budget->in_use(), 0u);
}

TEST_F(ServerTest, ShutdownClosesAConnectionStillSendingItsHead) {
  Router router;
  router.route(verb::get, "/echo", echo);
  start(std::move(router));
  run([&]() -> asio::awaitable<void> {
    auto s = co_await connect(ep_);
    beast::flat_buffer buf;
    // The head stops partway through a field, so the server is still reading it.
    co_await write_raw(s, "GET /echo HTTP/1.1\r\nHost: h\r\nX-Half: ");
    // The pause gives the server time to take in the partial head before the stop.
    asio::steady_timer pause(io_, 20ms);
    co_await pause.async_wait(use_awaitable);
    server_->shutdown();
    // The connection must close promptly and not wait for the rest of the head.
    EXPECT_TRUE(co_await closed_by_server(s, buf));
  });
}

// The race of a stop with the bytes of a head: the bytes arrive and their read completes, and
// the stop reaches the connection's strand before that completion does, so it finds no read to
// cancel. The connection must still close at once, not wait out the head time-out for the rest
// of the head. Driven step by step on the test's thread to get that order every time.
TEST_F(ServerTest, ShutdownClosesAConnectionWhoseHeadBytesArriveWithTheStop) {
  Router router;
  router.route(verb::get, "/echo", echo);
  ServerOptions opts;
  opts.header_timeout = 30s;
  start(std::move(router), opts);
  // Poll until three polls in a row run no handler, so every pending step has finished. restart is
  // needed because poll leaves the context stopped once it runs out of work.
  auto settle = [this] {
    for (int idle = 0; idle < 3;) {
      io_.restart();
      idle = io_.poll() == 0 ? idle + 1 : 0;
    }
  };
  // The client uses blocking calls on the test thread, so its own actions add no handlers to io_.
  tcp::socket client(io_);
  client.connect(ep_);
  settle();  // accepted, waiting for the head
  asio::write(client, asio::buffer(std::string_view("GET /echo HTTP/1.1\r\n")));
  // After this settle the server has read the first line and has a read pending for the rest of
  // the head.
  settle();  // the first line taken, waiting for the rest of the head
  asio::write(client, asio::buffer(std::string_view("Host: h\r\n")));
  // Run next, after the reactor has completed the read and before that completion has run.
  asio::post(io_, [this] { server_->shutdown(); });
  io_.restart();
  // The head time-out is 30 s, so finishing within 3 s shows the stop itself closed the
  // connection.
  io_.run_for(3s);
  EXPECT_TRUE(served_) << "the connection still waits for its head";
  char byte;
  beast::error_code ec;
  // A non-blocking read returns at once: EOF if the server closed, would-block if the connection
  // is still open.
  client.non_blocking(true);
  client.read_some(asio::buffer(&byte, 1), ec);
  EXPECT_EQ(ec, asio::error::eof);
  // If the stop did not take, connections are closed by force so the fixture does not end with
  // serve still running.
  if (!served_) {
    server_->close_all();
    io_.restart();
    io_.run_for(2s);
  }
}

}  // namespace
}  // namespace larkspur::http

namespace larkspur::http {
namespace {

// The scrape text of the process registry.
std::string scraped() {
  // The registry is process-wide, so its text includes counters from every test run in the same
  // process.
  std::string out;
  metrics::Writer w(out);
  metrics::registry().write(w);
  return out;
}

std::string requests_line(std::string_view route, std::string_view method, std::string_view status,
                          std::uint64_t n) {
  // The expected line lists labels in the order listener, route, method, status, followed by the
  // count and a newline.
  return "larkspur_http_requests_total{listener=\"server-test\",route=\"" + std::string(route) +
         "\",method=\"" + std::string(method) + "\",status=\"" + std::string(status) + "\"} " +
         std::to_string(n) + "\n";
}

TEST_F(ServerTest, AnswersAreCountedByRoutePatternAndTimeoutsByRoute) {
  asio::steady_timer gate(io_, asio::steady_timer::time_point::max());
  metrics::Counter timeouts;
  Router router;
  router.route(verb::get, "/echo", echo)
      .route(verb::get, "/items/{id}", echo)
      .route(verb::get, "/slow",
             [&gate](RequestContext&) -> asio::awaitable<Response> {
               co_await gate.async_wait(kTuple);
               co_return Response::text(200, "late");
             })
      .count_timeouts(timeouts)
      .count_requests("server-test");
  ServerOptions opts;
  opts.request_timeout = 50ms;
  start(std::move(router), opts);
  run([&]() -> asio::awaitable<void> {
    auto s = co_await connect(ep_);
    beast::flat_buffer buf;
    // "/items/a" and "/items/b?x=1" match the same pattern, giving a count of 2 for "/items/{id}".
    // The query string does not change the route.
    for (const char* target : {"/echo", "/items/a", "/items/b?x=1", "/missing"}) {
      co_await roundtrip(s, buf, request(verb::get, target));
    }
    co_await roundtrip(s, buf, request(verb::head, "/echo"));
    co_await roundtrip(s, buf, request(verb::delete_, "/echo"));  // 405: no route takes it
    auto late = co_await roundtrip(s, buf, request(verb::get, "/slow"));
    gate.cancel();
    EXPECT_EQ(late.result_int(), 503);
  });
  const std::string text = scraped();
  for (const std::string& line : {
           requests_line("/echo", "GET", "200", 1),
           requests_line("/echo", "HEAD", "200", 1),
           requests_line("/items/{id}", "GET", "200", 2),
           requests_line("unmatched", "GET", "404", 1),
           requests_line("unmatched", "DELETE", "405", 1),
           requests_line("/slow", "GET", "503", 1),
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "in:\n" << text;
  }
  EXPECT_EQ(text.find("route=\"/items/a\""), std::string::npos) << "raw paths are no labels";
  // The duration histogram is labelled by pattern too. Its count of 2 matches the two /items
  // requests.
  EXPECT_NE(text.find("larkspur_http_request_duration_seconds_count{listener=\"server-test\","
                      "route=\"/items/{id}\"} 2\n"),
            std::string::npos);
  // Only the /slow request timed out, so the route's timeout counter reads 1.
  EXPECT_EQ(timeouts.value(), 1u);
}

// ---- The cap on open connections ----

// Opens a connection, asks GET /echo with "Connection: close" and returns every byte the server
// sends before the connection ends: empty when it was closed unanswered.
asio::awaitable<std::string> bytes_for_new_connection(tcp::endpoint ep) {
  auto s = co_await connect(ep);
  // Connection: close makes a served connection end after one answer, so the read loop below
  // finishes either way.
  constexpr std::string_view kAsk = "GET /echo HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n";
  co_await asio::async_write(s, asio::buffer(kAsk.data(), kAsk.size()), kTuple);
  std::string got;
  char scratch[1024];
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(scratch), kTuple);
    // Bytes from the final read are kept even when it also reports the end.
    got.append(scratch, n);
    if (ec) break;
  }
  co_return got;
}

// Waits (at most 2 s) until `server` holds `n` open connections; false if it never does.
asio::awaitable<bool> open_connections_become(const Server& server, std::size_t n) {
  asio::steady_timer pause(co_await asio::this_coro::executor);
  // The count is polled every 5 ms, 400 times, for about 2 s.
  for (int i = 0; i < 400; ++i) {
    if (server.open_connections() == n) co_return true;
    pause.expires_after(5ms);
    co_await pause.async_wait(use_awaitable);
  }
  // A last check after the final pause catches a change that came during it.
  co_return server.open_connections() == n;
}

metrics::Counter& refused_connections(std::string_view listener) {
  // This is the counter the test reads for the cap's refusals. It persists across tests, so
  // callers compare against a value taken before.
  return metrics::registry().counter("larkspur_connections_refused_total", "",
                                     {{"listener", listener}});
}

// Cap 2: two kept-alive clients are served; the next two connections are closed unanswered,
// counted and reported in one WARN line; once a client leaves, a new connection is served.
TEST_F(ServerTest, ConnectionsBeyondTheCapAreClosedUnansweredUntilOneEnds) {
  Router router;
  router.route(verb::get, "/echo", echo);
  ServerOptions opts;
  opts.max_connections = 2;
  opts.listener = "cap-test";
  metrics::Counter& refused = refused_connections("cap-test");
  // The registry outlives the test, so only the change from this starting value is checked.
  const std::uint64_t refused_before = refused.value();
  std::vector<std::string> lines;
  logging::configure_for_tests(logging::Format::Json, *logging::Filter::parse("warn"));
  // The sink captures `lines` by reference, so it must be removed before `lines` goes out of
  // scope.
  logging::set_test_sink([&](std::string_view line) { lines.emplace_back(line); });
  start(std::move(router), opts);
  run([&]() -> asio::awaitable<void> {
    auto a = co_await connect(ep_);
    auto b = co_await connect(ep_);
    beast::flat_buffer abuf, bbuf;
    EXPECT_EQ((co_await roundtrip(a, abuf, request(verb::get, "/echo"))).result_int(), 200);
    EXPECT_EQ((co_await roundtrip(b, bbuf, request(verb::get, "/echo"))).result_int(), 200);
    // A connection over the cap is closed before any answer, so no bytes arrive.
    EXPECT_EQ(co_await bytes_for_new_connection(ep_), "");
    EXPECT_EQ(co_await bytes_for_new_connection(ep_), "");
    EXPECT_EQ(refused.value() - refused_before, 2u);
    EXPECT_EQ(server_->open_connections(), 2u);
    // The two held are still served.
    EXPECT_EQ((co_await roundtrip(a, abuf, request(verb::get, "/echo"))).result_int(), 200);
    EXPECT_EQ((co_await roundtrip(b, bbuf, request(verb::get, "/echo"))).result_int(), 200);
    // Closing one held client frees a place, and the open count should drop to 1.
    a.close();
    EXPECT_TRUE(co_await open_connections_become(*server_, 1));
    // The freed place lets a new connection be served, so some bytes come back.
    EXPECT_NE(co_await bytes_for_new_connection(ep_), "");
    // The served connection did not add to the refusal count.
    EXPECT_EQ(refused.value() - refused_before, 2u);
  });
  // The sink and filter are reset before the assertions, so a failing ASSERT cannot leave the sink
  // pointing at a dead vector.
  logging::set_test_sink(nullptr);
  logging::configure_for_tests(logging::Format::Json, logging::Filter());
  ASSERT_EQ(lines.size(), 1u);  // the second refusal falls within the minute
  const auto line = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(line["level"], "WARN");
  EXPECT_EQ(line["fields"]["message"], "Connection limit reached, closing new connections");
  EXPECT_EQ(line["fields"]["listener"], "cap-test");
  EXPECT_EQ(line["fields"]["limit"], 2);
  // Only the first refusal logged, with closed equal to 1. The second, within the same minute, was
  // counted but not logged.
  EXPECT_EQ(line["fields"]["closed"], 1);
  // The scrape shows the same refusal total the counter holds.
  EXPECT_NE(scraped().find("larkspur_connections_refused_total{listener=\"cap-test\"} " +
                           std::to_string(refused.value()) + "\n"),
            std::string::npos);
}

// Cap 1: however a connection ends, its place is given back, so the next one is served.
TEST_F(ServerTest, EveryWayAConnectionEndsGivesBackItsPlace) {
  Router router;
  router.route(verb::get, "/echo", echo)
      .route(verb::post, "/echo", echo)
      .route(verb::get, "/throw",
             [](RequestContext&) -> asio::awaitable<Response> {
               throw std::runtime_error("handler failed");
               // This co_return is never reached, but it makes the lambda a coroutine, so the
               // throw surfaces when the server awaits the handler rather than when it calls it.
               co_return Response::empty(200);
             })
      .route(verb::get, "/slow", [](RequestContext&) -> asio::awaitable<Response> {
        // 200 ms is longer than the 50 ms request time-out, so the watchdog answers first and the
        // handler runs on afterwards.
        asio::steady_timer t(co_await asio::this_coro::executor, 200ms);
        co_await t.async_wait(kTuple);
        co_return Response::text(200, "late");
      });
  ServerOptions opts;
  // With a cap of 1, any place not given back would leave the next connection closed unanswered.
  opts.max_connections = 1;
  opts.listener = "cap-test-endings";
  // The head and idle time-outs are 1 s, so those two endings finish quickly.
  opts.header_timeout = 1s;
  opts.idle_timeout = 1s;
  opts.request_timeout = 50ms;
  start(std::move(router), opts);
  struct Ending {
    const char* name;
    std::string sent;  // then, unless `leave`, read until the server closes
    bool leave;        // the client closes its end after sending
  };
  // A `sent` of "" with `leave` set is a client that connects and goes away without sending
  // anything.
  const std::vector<Ending> endings = {
      {"client leaves an idle connection", "", true},
      {"client leaves after an answer", "GET /echo HTTP/1.1\r\nHost: h\r\n\r\n", true},
      {"client leaves mid-body",
       "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n0123", true},
      {"malformed head, answered 400", "NOT HTTP\r\n\r\n", false},
      {"handler throws, answered 500", "GET /throw HTTP/1.1\r\nHost: h\r\n\r\n", false},
      {"head not complete in time", "GET /echo HTTP/1.1\r\n", false},
      {"idle time-out", "GET /echo HTTP/1.1\r\nHost: h\r\n\r\n", false},
      {"request time-out, answered by the watchdog",
       "GET /slow HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", false},
  };
  run([&]() -> asio::awaitable<void> {
    for (const Ending& e : endings) {
      SCOPED_TRACE(e.name);
      {
        // `s` is destroyed at the end of this block, closing the client's end before the place is
        // checked.
        auto s = co_await connect(ep_);
        // The wait until the connection is counted ensures the ending being tested applies to an
        // accepted connection.
        EXPECT_TRUE(co_await open_connections_become(*server_, 1));  // accepted
        if (!e.sent.empty()) co_await write_raw(s, e.sent);
        if (e.leave) {
          std::string acc;
          // For a GET the client first waits for the echo, so it leaves after an answer. The idle
          // and mid-body clients leave at once.
          if (e.sent.starts_with("GET")) co_await read_until(s, acc, "over=0");
        } else {
          std::string acc;
          // The search text never appears, so the read ends only when the server closes the
          // connection.
          EXPECT_FALSE(co_await read_until(s, acc, "never sent"));
        }
      }
      // Whatever the ending, the count returns to 0, so the place was given back.
      EXPECT_TRUE(co_await open_connections_become(*server_, 0));
      // Under a cap of 1, only a freed place lets this new connection be answered.
      EXPECT_NE(co_await bytes_for_new_connection(ep_), "");
      // The probe connection asked for close, so it must give its place back too before the next
      // ending.
      EXPECT_TRUE(co_await open_connections_become(*server_, 0));
    }
    // The slow handler's own task ends after its answer was dropped.
    asio::steady_timer pause(io_, 300ms);
    // The abandoned slow handler runs 200 ms past its 503. The 300 ms pause lets it finish before
    // the final count.
    co_await pause.async_wait(use_awaitable);
    EXPECT_EQ(server_->open_connections(), 0u);
  });
}

}  // namespace
}  // namespace larkspur::http
