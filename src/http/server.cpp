#include "http/server.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/status.hpp>
#include <exception>
#include <limits>
#include <string>
#include <vector>

#include "util/json_text.hpp"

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
constexpr auto kNever = Clock::time_point::max();

constexpr std::size_t kFirstReadSize = 4096;
constexpr std::size_t kBodyReadSize = 16 * 1024;
constexpr std::size_t kMinChunkWrite = 256 * 1024;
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

// A malformed request (answered 400), as opposed to a connection that ended or timed out.
bool is_malformed(const beast::error_code& ec) {
  if (ec.category() != bhttp::make_error_code(bhttp::error::bad_method).category()) return false;
  return ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message &&
         ec != bhttp::error::need_more && ec != bhttp::error::need_buffer &&
         ec != bhttp::error::header_limit && ec != bhttp::error::body_limit;
}

// How the response body is framed on the wire.
enum class Framing { Length, Chunked, None };

// Writes the status line and the headers of `r` into `out`: the handler's headers in order, then
// Connection (only when it differs from the version's default), then the framing header.
void append_head(std::string& out, const Response& r, unsigned version, bool keep_alive,
                 Framing framing, std::size_t content_length) {
  out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  util::append_uint(out, r.status);
  out.push_back(' ');
  out += bhttp::obsolete_reason(bhttp::int_to_status(r.status));
  out += "\r\n";
  for (const auto& [name, value] : r.headers) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  if (version >= 11 && !keep_alive) out += "Connection: close\r\n";
  if (version < 11 && keep_alive) out += "Connection: keep-alive\r\n";
  switch (framing) {
    case Framing::Length:
      out += "Content-Length: ";
      util::append_uint(out, content_length);
      out += "\r\n";
      break;
    case Framing::Chunked:
      out += "Transfer-Encoding: chunked\r\n";
      break;
    case Framing::None:
      break;
  }
  out += "\r\n";
}

}  // namespace

struct Server::Resume {
  unsigned version;
  bool head;
  bool keep_alive;
};

struct Server::Conn {
  Conn(std::uint64_t conn_id, tcp::socket s, Clock::duration send_limit)
      : id(conn_id),
        ex(s.get_executor()),
        send_timeout(send_limit),
        socket(std::move(s)),
        timer(ex) {}

  const std::uint64_t id;
  const asio::any_io_executor ex;  // the connection's strand
  const Clock::duration send_timeout;
  tcp::socket socket;
  beast::flat_buffer buffer;  // reused for every request of the connection
  asio::steady_timer timer;   // the watchdog (Server::watch)
  std::string out;            // the response head being written; reused

  // Touched only on `ex`:
  std::uint64_t task = 0;  // number of the task serving the connection (see Server::Resume)
  bool closed = false;     // the serving task has ended; the watchdog stops
  Clock::time_point deadline = kNever;       // of the read or write in progress
  bool timed_out = false;                    // the watchdog cancelled it at its deadline
  RequestDeadline* handling = nullptr;       // the request in the handler, when one is
  Resume handling_answer{11, false, false};  // how to answer it if it times out
  bool awaiting_head = false;        // waiting for a request or reading its head: nothing in flight
  bool reading_body = false;         // the handler is waiting for the body to arrive
  bool body_unread = false;          // the request in the handler has body bytes not yet read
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
      socket.close(ec);
    } else if (awaiting_head) {
      socket.cancel(ec);
    }
    if (wakeup != nullptr) wakeup->notify();
  }
};

namespace {

using ConnPtr = std::shared_ptr<Server::Conn>;

// Reads more bytes into the connection's buffer, giving up at `deadline` (the watchdog then
// cancels the read and the result is beast::error::timeout).
asio::awaitable<beast::error_code> read_more(ConnPtr c, Clock::time_point deadline,
                                             std::size_t size) {
  c->deadline = deadline;
  auto [ec, n] = co_await c->socket.async_read_some(c->buffer.prepare(size), kUseTuple);
  c->deadline = kNever;
  if (c->timed_out) {
    c->timed_out = false;
    co_return beast::error::timeout;
  }
  if (!ec) c->buffer.commit(n);
  co_return ec;
}

// Writes `buffers` completely: first straight away (a small answer normally fits in the socket's
// send buffer, so no asynchronous operation is needed), then the rest asynchronously. Each wait
// for the peer to take more bytes may last up to the send time-out; then the write fails with
// beast::error::timeout (the watchdog has cancelled it).
template <class Buffers>
asio::awaitable<beast::error_code> write_all(ConnPtr c, const Buffers& buffers) {
  beast::error_code ec;
  const std::size_t total = asio::buffer_size(buffers);
  const std::size_t n = c->socket.write_some(buffers, ec);
  if (!ec && n == total) co_return ec;
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
  beast::buffers_suffix<Buffers> rest(buffers);
  std::size_t left = total - (ec ? 0 : n);
  rest.consume(total - left);
  while (left > 0) {
    c->deadline = Clock::now() + c->send_timeout;
    auto [wec, written] = co_await c->socket.async_write_some(rest, kUseTuple);
    c->deadline = kNever;
    if (c->timed_out) {
      c->timed_out = false;
      co_return beast::error::timeout;
    }
    if (wec) co_return wec;
    rest.consume(written);
    left -= written;
  }
  co_return beast::error_code{};
}

asio::awaitable<beast::error_code> write_text(ConnPtr c, std::string_view text) {
  co_return co_await write_all(c, asio::const_buffer(text.data(), text.size()));
}

asio::awaitable<beast::error_code> write_empty(ConnPtr c, unsigned status) {
  c->out.clear();
  append_head(c->out, Response::empty(status), 11, false, Framing::Length, 0);
  co_return co_await write_all(c, asio::const_buffer(c->out.data(), c->out.size()));
}

// Closes the connection: FIN first; with `linger`, what the client still sends is read and
// dropped for a short while.
asio::awaitable<void> close_connection(ConnPtr c, bool linger) {
  beast::error_code ec;
  if (!c->aborted) {
    c->socket.shutdown(tcp::socket::shutdown_send, ec);
    if (linger && !ec) {
      const auto until = Clock::now() + kLingerTime;
      if (until < c->timer.expiry()) {
        // The watchdog sleeps longer than the linger time: wake it earlier.
        c->timer.expires_at(until);
      }
      std::array<char, 8192> scratch;
      std::size_t total = 0;
      while (total < kLingerBytes && !c->aborted) {
        c->deadline = until;
        auto [rec, n] = co_await c->socket.async_read_some(asio::buffer(scratch), kUseTuple);
        c->deadline = kNever;
        if (rec || c->timed_out) break;
        total += n;
      }
      c->timed_out = false;
    }
  }
  c->socket.close(ec);
}

asio::awaitable<beast::error_code> write_plain(ConnPtr c, Response& r, unsigned version, bool head,
                                               bool keep_alive) {
  c->out.clear();
  const bool has_body = !no_body_status(r.status);
  append_head(c->out, r, version, keep_alive, has_body ? Framing::Length : Framing::None,
              r.body.size());
  if (head || !has_body || r.body.empty()) co_return co_await write_text(c, c->out);
  const std::array<asio::const_buffer, 2> parts{asio::buffer(c->out), asio::buffer(r.body)};
  co_return co_await write_all(c, parts);
}

// Writes the head of a chunked (HTTP/1.1) or close-delimited (HTTP/1.0) response.
asio::awaitable<beast::error_code> write_stream_head(ConnPtr c, const Response& r, unsigned version,
                                                     bool keep_alive) {
  c->out.clear();
  append_head(c->out, r, version, keep_alive && version >= 11,
              version >= 11 ? Framing::Chunked : Framing::None, 0);
  co_return co_await write_text(c, c->out);
}

asio::awaitable<beast::error_code> write_piece(ConnPtr c, const std::string& piece, bool chunked) {
  if (piece.empty()) co_return beast::error_code{};
  if (chunked) co_return co_await write_all(c, bhttp::make_chunk(asio::buffer(piece)));
  co_return co_await write_text(c, piece);
}

asio::awaitable<beast::error_code> write_last_chunk(ConnPtr c) {
  co_return co_await write_text(c, "0\r\n\r\n");
}

// Returns whether the connection may carry another request.
asio::awaitable<bool> write_chunks(ConnPtr c, Response& r, unsigned version, bool keep_alive) {
  const bool chunked = version >= 11;
  if (co_await write_stream_head(c, r, version, keep_alive)) co_return false;
  std::string piece, next;
  for (bool more = true; more;) {
    piece.clear();
    try {
      // Small pieces are gathered into one write of at least kMinChunkWrite bytes. (Each call
      // gets a cleared string: producers may assign rather than append.)
      more = r.chunks(piece);
      while (more && piece.size() < kMinChunkWrite) {
        next.clear();
        more = r.chunks(next);
        piece += next;
      }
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
    auto [ec, n] = co_await c->socket.async_read_some(asio::buffer(scratch), kUseTuple);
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

Clock::duration watchdog_tick(const ServerOptions& o) {
  Clock::duration t = std::min<Clock::duration>(o.header_timeout, o.idle_timeout);
  t = std::min({t, o.body_timeout, o.send_timeout});
  if (o.request_timeout) t = std::min(t, *o.request_timeout);
  return std::max<Clock::duration>(t, std::chrono::milliseconds(1));
}

}  // namespace

Server::Server(asio::any_io_executor ex, std::shared_ptr<const Router> router, ServerOptions opts)
    : ex_(ex),
      router_(std::move(router)),
      opts_(opts),
      tick_(watchdog_tick(opts_)),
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
    asio::any_io_executor conn_ex = util::make_task_strand(ex_);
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
    socket.non_blocking(true, ignored);  // for write_all's first attempt
    std::shared_ptr<Conn> c;
    {
      std::lock_guard lk(mu_);
      if (stopping_) break;
      c = std::make_shared<Conn>(next_id_++, std::move(socket), opts_.send_timeout);
      conns_.emplace(c->id, c);
    }
    asio::post(c->ex, [self = shared_from_this(), c] {
      self->watch(c, Clock::now() + self->tick_);
      self->spawn_connection(c, std::nullopt);
    });
  }
  beast::error_code ignored;
  acceptor_.close(ignored);
}

void Server::spawn_connection(std::shared_ptr<Conn> c, std::optional<Resume> resume) {
  const std::uint64_t task = ++c->task;
  asio::co_spawn(c->ex, run_connection(c, task, resume),
                 [self = shared_from_this(), c, task](std::exception_ptr e) {
                   log_exception("connection", e);
                   // A task that lost the connection to a successor (time-out) leaves it be.
                   if (c->task != task) return;
                   c->closed = true;
                   c->timer.cancel();
                   self->remove_connection(c->id);
                 });
}

// Arms the watchdog for `at`. The watchdog never sleeps longer than tick_, and every deadline a
// connection records is at least tick_ ahead of when it is recorded, so recording a deadline never
// needs the timer moved.
void Server::watch(std::shared_ptr<Conn> c, Clock::time_point at) {
  c->timer.expires_at(at);
  c->timer.async_wait([self = shared_from_this(), c](beast::error_code ec) {
    if (c->closed) return;
    if (ec == asio::error::operation_aborted) {
      // Moved earlier (linger) rather than stopped: wait for the new expiry.
      self->watch(c, c->timer.expiry());
      return;
    }
    self->on_watchdog(c);
  });
}

void Server::on_watchdog(std::shared_ptr<Conn> c) {
  const auto now = Clock::now();
  if (c->handling != nullptr && now >= c->handling->at) {
    c->handling->expired = true;
    c->handling = nullptr;
    if (c->reading_body) {
      // Still waiting for the body: the body read fails, and the request's own task answers 503.
      c->timed_out = true;
      c->deadline = kNever;
      beast::error_code ignored;
      c->socket.cancel(ignored);
    } else {
      // The handler has not answered in time: a new task answers 503 and serves the connection
      // from here; the handler's task finishes alone and drops its answer.
      Resume answer = c->handling_answer;
      answer.keep_alive = answer.keep_alive && !c->body_unread;
      spawn_connection(c, answer);
    }
  } else if (now >= c->deadline) {
    c->timed_out = true;
    c->deadline = kNever;
    beast::error_code ignored;
    c->socket.cancel(ignored);
  }
  auto next = std::min(now + tick_, c->deadline);
  if (c->handling != nullptr) next = std::min(next, c->handling->at);
  watch(c, next);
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

namespace {

// RFC 9112 framing rules Beast leaves to the server: a Transfer-Encoding whose last coding is not
// "chunked" cannot be framed (answered 400, never read as a body-less request), and an HTTP/1.1
// request needs exactly one Host (any request at most one).
bool framing_ok(const bhttp::request_parser<bhttp::string_body>& parser) {
  const auto& head = parser.get();
  auto [first, last] = head.equal_range(bhttp::field::transfer_encoding);
  if (first != last) {
    std::string_view last_coding;
    for (auto it = first; it != last; ++it) {
      std::string_view v = it->value();
      while (!v.empty()) {
        const auto comma = v.find(',');
        std::string_view coding = v.substr(0, comma);
        while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) {
          coding.remove_prefix(1);
        }
        while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) {
          coding.remove_suffix(1);
        }
        last_coding = coding;
        v = comma == std::string_view::npos ? std::string_view{} : v.substr(comma + 1);
      }
    }
    if (!beast::iequals(last_coding, "chunked") || !parser.chunked()) return false;
  }
  const auto hosts = head.count(bhttp::field::host);
  return hosts == 1 || (hosts == 0 && head.version() < 11);
}

}  // namespace

// The body of the request in the handler, read when the route asks for it. Lives in the frame of
// the task that read the request's head.
struct Server::BodyReader final : BodySource {
  enum class State { Unread, Complete, OverLimit, Failed };

  BodyReader(ConnPtr conn, std::uint64_t serving_task, bhttp::request_parser<bhttp::string_body>& p,
             std::size_t body_limit, Clock::time_point body_deadline, bool deadline_answers_503)
      : c(std::move(conn)),
        task(serving_task),
        parser(p),
        limit(body_limit),
        deadline(body_deadline),
        timeout_status(deadline_answers_503 ? 503 : 408) {}

  asio::awaitable<bool> read(RequestContext& ctx) override {
    // A handler abandoned at its deadline no longer owns the socket.
    if (c->task != task || c->aborted) co_return fail(ctx, 0);
    const auto& head = parser.get();
    if (head.version() >= 11) {
      auto it = head.find(bhttp::field::expect);
      if (it != head.end() && beast::iequals(it->value(), "100-continue")) {
        if (co_await write_text(c, "HTTP/1.1 100 Continue\r\n\r\n")) co_return fail(ctx, 0);
      }
    }
    c->reading_body = true;
    beast::error_code ec;
    while (!parser.is_done()) {
      if (c->buffer.size() == 0) {
        ec = co_await read_more(c, deadline, kBodyReadSize);
        if (ec) break;
      }
      c->buffer.consume(parser.put(c->buffer.data(), ec));
      if (ec == bhttp::error::need_more) {
        // An incomplete chunk header or the like: more bytes are needed.
        ec = co_await read_more(c, deadline, kBodyReadSize);
      }
      if (ec) break;
    }
    c->reading_body = false;
    if (!ec) {
      ctx.request.body() = std::move(parser.get().body());
      state = State::Complete;
      c->body_unread = false;
      co_return true;
    }
    if (ec == bhttp::error::body_limit) {
      ctx.body_over_limit = true;
      state = State::OverLimit;
      co_return false;
    }
    if (ec == beast::error::timeout && !c->aborted) {
      const bool handler_expired = ctx.deadline != nullptr && ctx.deadline->expired;
      co_return fail(ctx, handler_expired ? 503 : timeout_status);
    }
    co_return fail(ctx, is_malformed(ec) ? 400 : 0);
  }

  bool fail(RequestContext& ctx, unsigned status) {
    state = State::Failed;
    failure_status = status;
    ctx.body_failure_status = status;
    return false;
  }

  const ConnPtr c;
  const std::uint64_t task;
  bhttp::request_parser<bhttp::string_body>& parser;
  const std::size_t limit;
  const Clock::time_point deadline;
  const unsigned timeout_status;
  State state = State::Unread;
  unsigned failure_status = 0;  // when Failed: the answer (0: the connection is gone)
};

asio::awaitable<void> Server::run_connection(std::shared_ptr<Conn> c, std::uint64_t task,
                                             std::optional<Resume> resume) {
  const auto header_limit = static_cast<std::uint32_t>(
      std::min<std::size_t>(opts_.header_limit, std::numeric_limits<std::uint32_t>::max()));
  const std::size_t body_limit = std::min(router_->body_limit(), opts_.max_body_read);
  bool first = !resume;
  bool linger = false;  // close with a lingering read (after an error answer)

  if (resume) {
    // The previous task's request timed out in its handler: answer it here.
    Response r = Response::empty(503);
    const bool keep_alive = resume->keep_alive && !c->draining;
    if (c->aborted) co_return;
    if (co_await write_plain(c, r, resume->version, resume->head, keep_alive) || !keep_alive) {
      co_await close_connection(c, c->body_unread);
      co_return;
    }
  }

  while (!c->draining) {
    // Waiting for a request and reading its head: nothing is in flight, so shutdown() ends it.
    c->awaiting_head = true;
    if (c->buffer.size() == 0) {
      const auto ec = co_await read_more(
          c, Clock::now() + (first ? opts_.header_timeout : opts_.idle_timeout), kFirstReadSize);
      if (ec) break;  // closed by the client, timed out, or stopped
    }
    first = false;

    // The head: parsed from what is buffered, reading more only when it is incomplete.
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(header_limit);
    parser.body_limit(boost::none);
    beast::error_code ec;
    Clock::time_point head_deadline = kNever;
    for (;;) {
      c->buffer.consume(parser.put(c->buffer.data(), ec));
      if (ec != bhttp::error::need_more) break;
      if (head_deadline == kNever) head_deadline = Clock::now() + opts_.header_timeout;
      ec = co_await read_more(c, head_deadline, kFirstReadSize);
      if (ec) break;
    }
    c->awaiting_head = false;
    if (ec == bhttp::error::header_limit) {
      co_await write_empty(c, 431);
      linger = true;
      break;
    }
    if (is_malformed(ec) || (!ec && !framing_ok(parser))) {
      co_await write_empty(c, 400);
      linger = true;
      break;
    }
    if (ec || c->draining) break;
    const auto received_at = Clock::now();

    // The body: what has already arrived with the head is taken now; the rest is read only when
    // the route asks for it (BodyReader), after the layers' checks.
    bool over = false;
    if (!parser.is_done()) {
      const auto length = parser.content_length();
      if (length && *length > body_limit) {
        over = true;
      } else {
        parser.body_limit(body_limit);
        if (c->buffer.size() != 0) {
          c->buffer.consume(parser.put(c->buffer.data(), ec));
          if (ec == bhttp::error::need_more) ec = {};
          if (ec == bhttp::error::body_limit) {
            over = true;
          } else if (ec) {
            co_await write_empty(c, 400);
            linger = true;
            break;
          }
        }
      }
    }

    RequestContext ctx;
    std::optional<BodyReader> body;
    if (over || parser.is_done()) {
      ctx.request = parser.release();
      if (over) {
        ctx.body_over_limit = true;
        ctx.request.body().clear();
      }
    } else {
      // Only the head is handed on; the parser keeps reading the body into its own message.
      ctx.request = Request(parser.get().base());
      Clock::time_point body_deadline = received_at + opts_.body_timeout;
      bool answers_503 = false;
      if (opts_.request_timeout && received_at + *opts_.request_timeout <= body_deadline) {
        body_deadline = received_at + *opts_.request_timeout;
        answers_503 = true;
      }
      body.emplace(c, task, parser, body_limit, body_deadline, answers_503);
      ctx.body_source = &*body;
      c->body_unread = true;
    }
    ctx.received_at = received_at;
    // Taken now: a layer may move the context away.
    const bool head = ctx.request.method() == bhttp::verb::head;
    const unsigned version = ctx.request.version();
    bool keep_alive = ctx.request.keep_alive() && !over;

    // The handler, watched for the deadline a time-out layer may record.
    RequestDeadline deadline;
    deadline.resolution = tick_;
    ctx.deadline = &deadline;
    c->handling = &deadline;
    c->handling_answer = Resume{version, head, keep_alive};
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
    if (c->task != task) co_return;  // answered 503 by the successor task
    c->handling = nullptr;
    if (failed) {
      res = Response::empty(500);
      keep_alive = false;
    }
    if (c->aborted) break;
    keep_alive = keep_alive && !c->draining;
    linger = over;
    if (body && body->state != BodyReader::State::Complete) {
      // The rest of the body is still on the wire (or the read failed): answer, then close.
      keep_alive = false;
      linger = true;
      if (body->state == BodyReader::State::Failed) {
        if (body->failure_status == 0) break;  // the connection is gone
        if (res.status != body->failure_status) res = Response::empty(body->failure_status);
      }
    }
    c->body_unread = false;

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
