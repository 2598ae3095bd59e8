#include "http/server.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <exception>
#include <limits>
#include <string>
#include <vector>

// GCC 12 pairs asio's coroutine-frame operator new (which wraps aligned_alloc) with the free()
// in its operator delete and warns wrongly.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace larkspur::http {

namespace {

// The server's own events (accept errors, escaped exceptions), outside the service's targets.
constexpr std::string_view kTarget = "http::server";

using Clock = std::chrono::steady_clock;
using tcp = asio::ip::tcp;
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);

constexpr std::size_t kFirstReadSize = 4096;
constexpr auto kAcceptBackoff = std::chrono::milliseconds(50);
// After an error answer the rest of the request is read and discarded for up to this long, so
// that closing with unread data does not reset the connection before the client reads the answer.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr std::size_t kLingerBytes = std::size_t{4} << 20;

void log_exception(std::string_view what, std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    LK_ERROR(kTarget, "task failed", {"task", what}, {"error", ex.what()});
  } catch (...) {
    LK_ERROR(kTarget, "task failed", {"task", what}, {"error", "unknown exception"});
  }
}

bool no_body_status(unsigned status) { return status / 100 == 1 || status == 204 || status == 304; }

template <class Body>
void fill_head(bhttp::response<Body>& m, const Response& r, unsigned version, bool keep_alive) {
  m.version(version);
  m.result(r.status);
  for (const auto& [name, value] : r.headers) m.insert(name, value);
  m.keep_alive(keep_alive);
}

// A malformed request (answered 400), as opposed to a connection that ended or timed out.
bool is_malformed(const beast::error_code& ec) {
  if (ec.category() != bhttp::make_error_code(bhttp::error::bad_method).category()) return false;
  return ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message &&
         ec != bhttp::error::need_more && ec != bhttp::error::need_buffer &&
         ec != bhttp::error::header_limit && ec != bhttp::error::body_limit;
}

}  // namespace

struct Server::Conn {
  Conn(std::uint64_t conn_id, tcp::socket s)
      : id(conn_id), ex(s.get_executor()), stream(std::move(s)) {}

  const std::uint64_t id;
  const asio::any_io_executor ex;  // the connection's strand
  beast::tcp_stream stream;
  beast::flat_buffer buffer;  // reused for every request of the connection

  // Touched only on `ex`:
  bool idle = false;                 // waiting for the first byte of a request
  bool draining = false;             // shutdown(): close once the request in flight is answered
  bool aborted = false;              // close_all(): the socket is closed
  bool peer_gone = false;            // the watcher saw the client leave while a stream was written
  util::Notifier* wakeup = nullptr;  // the event stream's notifier while one is written

  // Runs on `ex`.
  void stop(bool abort) {
    draining = true;
    beast::error_code ec;
    if (abort) {
      aborted = true;
      stream.close();
    } else if (idle) {
      stream.socket().cancel(ec);
    }
    if (wakeup != nullptr) wakeup->notify();
  }
};

namespace {

using ConnPtr = std::shared_ptr<Server::Conn>;

asio::awaitable<beast::error_code> write_empty(ConnPtr c, unsigned status) {
  bhttp::response<bhttp::empty_body> m;
  m.version(11);
  m.result(status);
  m.content_length(0);
  m.keep_alive(false);
  auto [ec, n] = co_await bhttp::async_write(c->stream, m, kUseTuple);
  co_return ec;
}

// Closes the connection: FIN first; with `linger`, what the client still sends is read and
// dropped for a short while.
asio::awaitable<void> close_connection(ConnPtr c, bool linger) {
  beast::error_code ec;
  if (!c->aborted) {
    c->stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (linger && !ec) {
      c->stream.expires_after(kLingerTime);
      std::array<char, 8192> scratch;
      std::size_t total = 0;
      while (total < kLingerBytes && !c->aborted) {
        auto [rec, n] = co_await c->stream.async_read_some(asio::buffer(scratch), kUseTuple);
        if (rec) break;
        total += n;
      }
    }
  }
  c->stream.close();
}

asio::awaitable<beast::error_code> write_plain(ConnPtr c, Response& r, unsigned version, bool head,
                                               bool keep_alive) {
  bhttp::response<bhttp::string_body> m;
  fill_head(m, r, version, keep_alive);
  if (!no_body_status(r.status)) {
    m.body() = std::move(r.body);
    m.content_length(m.body().size());
  }
  if (head) {
    bhttp::response_serializer<bhttp::string_body> sr(m);
    auto [ec, n] = co_await bhttp::async_write_header(c->stream, sr, kUseTuple);
    co_return ec;
  }
  auto [ec, n] = co_await bhttp::async_write(c->stream, m, kUseTuple);
  co_return ec;
}

// Writes the head of a chunked (HTTP/1.1) or close-delimited (HTTP/1.0) response.
asio::awaitable<beast::error_code> write_stream_head(ConnPtr c, const Response& r, unsigned version,
                                                     bool keep_alive) {
  bhttp::response<bhttp::empty_body> m;
  fill_head(m, r, version, keep_alive && version >= 11);
  if (version >= 11) m.chunked(true);
  bhttp::response_serializer<bhttp::empty_body> sr(m);
  auto [ec, n] = co_await bhttp::async_write_header(c->stream, sr, kUseTuple);
  co_return ec;
}

asio::awaitable<beast::error_code> write_piece(ConnPtr c, const std::string& piece, bool chunked) {
  if (piece.empty()) co_return beast::error_code{};
  if (chunked) {
    auto [ec, n] =
        co_await asio::async_write(c->stream, bhttp::make_chunk(asio::buffer(piece)), kUseTuple);
    co_return ec;
  }
  auto [ec, n] = co_await asio::async_write(c->stream, asio::buffer(piece), kUseTuple);
  co_return ec;
}

asio::awaitable<beast::error_code> write_last_chunk(ConnPtr c) {
  auto [ec, n] = co_await asio::async_write(c->stream, bhttp::make_chunk_last(), kUseTuple);
  co_return ec;
}

// Returns whether the connection may carry another request.
asio::awaitable<bool> write_chunks(ConnPtr c, Response& r, unsigned version, bool keep_alive) {
  const bool chunked = version >= 11;
  if (co_await write_stream_head(c, r, version, keep_alive)) co_return false;
  std::string piece;
  for (bool more = true; more;) {
    piece.clear();
    try {
      more = r.chunks(piece);
    } catch (const std::exception& e) {
      LK_ERROR(kTarget, "response body producer failed", {"error", e.what()});
      co_return false;  // the client sees a truncated body
    }
    if (co_await write_piece(c, piece, chunked)) co_return false;
  }
  if (!chunked) co_return false;
  co_return !co_await write_last_chunk(c) && keep_alive;
}

// Reads (and drops) whatever the client sends while an event stream is written; notices EOF.
asio::awaitable<void> watch_peer(ConnPtr c) {
  std::array<char, 1024> scratch;
  for (;;) {
    auto [ec, n] = co_await c->stream.async_read_some(asio::buffer(scratch), kUseTuple);
    if (ec) break;
  }
  c->peer_gone = true;
  if (c->wakeup != nullptr) c->wakeup->notify();
}

asio::awaitable<void> write_event_stream(ConnPtr c, Response& r, unsigned version) {
  const bool chunked = version >= 11;
  if (co_await write_stream_head(c, r, version, false)) co_return;
  EventStream& es = *r.events;
  util::Notifier& notifier = es.events.notifier();
  c->stream.expires_never();
  c->wakeup = &notifier;
  c->peer_gone = false;
  asio::co_spawn(c->ex, watch_peer(c), [](std::exception_ptr e) { log_exception("watch", e); });

  bool finished = false;  // the events channel was closed and drained
  bool failed = false;
  auto deadline = Clock::now() + es.keepalive.value_or(Clock::duration::zero());
  std::string item;
  while (!c->peer_gone && !c->draining && !failed) {
    const auto status = es.events.try_receive(item);
    if (status == util::ReceiveStatus::Closed) {
      finished = true;
      break;
    }
    if (status == util::ReceiveStatus::Item) {
      failed = static_cast<bool>(co_await write_piece(c, item, chunked));
      if (es.keepalive) deadline = Clock::now() + *es.keepalive;
      continue;
    }
    if (!es.keepalive) {
      co_await notifier.wait();
      continue;
    }
    const auto now = Clock::now();
    if (now >= deadline) {
      failed = static_cast<bool>(co_await write_piece(c, es.keepalive_text, chunked));
      deadline = Clock::now() + *es.keepalive;
      continue;
    }
    co_await notifier.wait(deadline - now);
  }
  c->wakeup = nullptr;
  r.events.reset();  // drops the receiver and the guard
  // A clean end (channel closed, or graceful shutdown) gets the terminating chunk.
  if ((finished || c->draining) && chunked && !c->peer_gone && !c->aborted) {
    co_await write_last_chunk(c);
  }
}

}  // namespace

Server::Server(asio::any_io_executor ex, std::shared_ptr<const Router> router, ServerOptions opts)
    : ex_(ex),
      router_(std::move(router)),
      opts_(opts),
      strand_(asio::make_strand(ex)),
      acceptor_(strand_),
      drained_(std::make_shared<util::Notifier>(ex)) {}

util::Result<std::shared_ptr<Server>> Server::bind(asio::any_io_executor ex, tcp::endpoint ep,
                                                   std::shared_ptr<const Router> router,
                                                   ServerOptions opts) {
  auto server = std::make_shared<Server>(ex, std::move(router), opts);
  auto& a = server->acceptor_;
  beast::error_code ec;
  a.open(ep.protocol(), ec);
  if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) server->local_ = a.local_endpoint(ec);
  if (ec) return util::Err{ec.message()};
  return server;
}

asio::awaitable<void> Server::serve() {
  auto self = shared_from_this();
  co_await asio::co_spawn(strand_, accept_loop(), asio::use_awaitable);
  // Stopped: wait until every connection has ended. (drained_ is waited on without a time-out,
  // so waiting from this task's executor is fine.)
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (conns_.empty()) break;
    }
    co_await drained_->wait();
  }
}

asio::awaitable<void> Server::accept_loop() {
  asio::steady_timer backoff(strand_);
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (stopping_) break;
    }
    asio::any_io_executor conn_ex = asio::make_strand(ex_);
    auto [ec, socket] = co_await acceptor_.async_accept(conn_ex, kUseTuple);
    if (ec) {
      {
        std::lock_guard lk(mu_);
        if (stopping_) break;
      }
      LK_WARN(kTarget, "accept error", {"error", ec.message()});
      backoff.expires_after(kAcceptBackoff);
      co_await backoff.async_wait(kUseTuple);
      continue;
    }
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    std::shared_ptr<Conn> c;
    {
      std::lock_guard lk(mu_);
      if (stopping_) break;
      c = std::make_shared<Conn>(next_id_++, std::move(socket));
      conns_.emplace(c->id, c);
    }
    asio::co_spawn(c->ex, run_connection(c),
                   [self = shared_from_this(), id = c->id](std::exception_ptr e) {
                     log_exception("connection", e);
                     self->remove_connection(id);
                   });
  }
  beast::error_code ignored;
  acceptor_.close(ignored);
}

void Server::remove_connection(std::uint64_t id) {
  bool last;
  {
    std::lock_guard lk(mu_);
    conns_.erase(id);
    last = conns_.empty();
  }
  if (last) drained_->notify();
}

void Server::shutdown() { stop(false); }

void Server::close_all() { stop(true); }

void Server::stop(bool abort) {
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
    conns.reserve(conns_.size());
    for (const auto& [id, c] : conns_) conns.push_back(c);
  }
  asio::post(strand_, [self = shared_from_this()] {
    beast::error_code ignored;
    self->acceptor_.close(ignored);
  });
  for (auto& c : conns) asio::post(c->ex, [c, abort] { c->stop(abort); });
  drained_->notify();
}

asio::awaitable<void> Server::run_connection(std::shared_ptr<Conn> c) {
  const auto header_limit = static_cast<std::uint32_t>(
      std::min<std::size_t>(opts_.header_limit, std::numeric_limits<std::uint32_t>::max()));
  const std::size_t body_limit = std::min(router_->body_limit(), opts_.max_body_read);
  bool first = true;
  bool linger = false;  // close with a lingering read (after an error answer)

  while (!c->draining) {
    // Wait for the request's first byte: the idle state that shutdown() ends.
    if (c->buffer.size() == 0) {
      c->idle = true;
      c->stream.expires_after(first ? opts_.header_timeout : opts_.idle_timeout);
      auto [ec, n] =
          co_await c->stream.async_read_some(c->buffer.prepare(kFirstReadSize), kUseTuple);
      c->idle = false;
      if (ec) break;  // closed by the client, timed out, or stopped
      c->buffer.commit(n);
    }
    first = false;

    // The head.
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(header_limit);
    parser.body_limit(boost::none);
    c->stream.expires_after(opts_.header_timeout);
    {
      auto [ec, n] = co_await bhttp::async_read_header(c->stream, c->buffer, parser, kUseTuple);
      if (ec == bhttp::error::header_limit) {
        co_await write_empty(c, 431);
        linger = true;
        break;
      }
      if (is_malformed(ec)) {
        co_await write_empty(c, 400);
        linger = true;
        break;
      }
      if (ec) break;
    }
    const auto received_at = Clock::now();
    c->stream.expires_never();

    // The body, up to the limit.
    bool over = false;
    if (!parser.is_done()) {
      const auto length = parser.content_length();
      if (length && *length > body_limit) {
        over = true;
      } else {
        const auto& head = parser.get();
        if (head.version() >= 11) {
          auto it = head.find(bhttp::field::expect);
          if (it != head.end() && beast::iequals(it->value(), "100-continue")) {
            static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
            auto [ec, n] = co_await asio::async_write(
                c->stream, asio::buffer(kContinue.data(), kContinue.size()), kUseTuple);
            if (ec) break;
          }
        }
        parser.body_limit(body_limit);
        auto timed_out = std::make_shared<bool>(false);
        std::optional<asio::steady_timer> deadline;
        if (opts_.request_timeout) {
          deadline.emplace(c->ex, received_at + *opts_.request_timeout);
          deadline->async_wait([c, timed_out](beast::error_code ec) {
            if (ec) return;
            *timed_out = true;
            beast::error_code ignored;
            c->stream.socket().cancel(ignored);
          });
        }
        auto [ec, n] = co_await bhttp::async_read(c->stream, c->buffer, parser, kUseTuple);
        if (deadline) deadline->cancel();
        if (ec == bhttp::error::body_limit) {
          over = true;
        } else if (ec && *timed_out && !c->aborted) {
          co_await write_empty(c, 503);
          linger = true;
          break;
        } else if (is_malformed(ec)) {
          co_await write_empty(c, 400);
          linger = true;
          break;
        } else if (ec) {
          break;
        }
      }
    }

    RequestContext ctx;
    ctx.request = parser.release();
    if (over) {
      ctx.body_over_limit = true;
      ctx.request.body().clear();
    }
    ctx.received_at = received_at;
    // Taken now: a layer may move the context away.
    const bool head = ctx.request.method() == bhttp::verb::head;
    const unsigned version = ctx.request.version();
    bool keep_alive = ctx.request.keep_alive() && !over;

    Response res;
    bool failed = false;
    try {
      res = co_await router_->handle(ctx);
    } catch (const std::exception& e) {
      LK_ERROR(kTarget, "request handler failed", {"error", e.what()});
      failed = true;
    } catch (...) {
      LK_ERROR(kTarget, "request handler failed", {"error", "unknown exception"});
      failed = true;
    }
    if (failed) {
      res = Response::empty(500);
      keep_alive = false;
    }
    if (c->aborted) break;
    keep_alive = keep_alive && !c->draining;
    linger = over;

    if (res.events && !head) {
      co_await write_event_stream(c, res, version);
      break;
    }
    if (res.events || res.chunks) {
      res.events.reset();
      if (head) {
        if (co_await write_stream_head(c, res, version, keep_alive) || !keep_alive ||
            version < 11) {
          break;
        }
        continue;
      }
      if (!co_await write_chunks(c, res, version, keep_alive)) break;
      continue;
    }
    if (co_await write_plain(c, res, version, head, keep_alive) || !keep_alive) break;
  }
  co_await close_connection(c, linger);
}

}  // namespace larkspur::http
