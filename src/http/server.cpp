/*
 * Accepts TCP connections on strand_, registers each in conns_ under mu_ up to max_connections,
 * and serves each one as a coroutine on its own strand, watched by a per-connection watchdog. Each
 * task loops: read a head, match the route, take or defer the body, run the router under the
 * request deadline, then count and write the answer. When a handler misses its deadline, the
 * watchdog has spawn_connection start a successor task that answers 503. stop() sets stopping_ and
 * stops the acceptor and every connection, and serve() then waits on drained_ until conns_ is
 * empty.
 */
#include "http/server.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <limits>
#include <vector>

#include "http/request_reader.hpp"
#include "http/response_writer.hpp"
#include "http/watchdog.hpp"

namespace larkspur::http {

namespace {

// The server's own events (accept errors, escaped exceptions), outside the service's targets.
constexpr std::string_view kTarget = "http::server";

using tcp = asio::ip::tcp;
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kAcceptBackoff = std::chrono::milliseconds(50);

// The shortest configured time-out, so the watchdog wakes at least once within each deadline it
// enforces, floored at 1 ms so that a time-out of zero never gives a zero sleep. Example: header
// 30 s, idle 120 s, body 30 s, send 60 s and request 10 s give 10 s.
Clock::duration watchdog_tick(const ServerOptions& o) {
  Clock::duration t = std::min<Clock::duration>(o.header_timeout, o.idle_timeout);
  t = std::min({t, o.body_timeout, o.send_timeout});
  if (o.request_timeout) t = std::min(t, *o.request_timeout);
  return std::max<Clock::duration>(t, std::chrono::milliseconds(1));
}

metrics::Counter& refused_counter(const std::string& listener) {
  return metrics::registry().counter(
      "larkspur_connections_refused_total",
      "Connections closed unanswered on accept because the listener held its most open connections",
      {{"listener", listener}});
}

}  // namespace

Server::Server(asio::any_io_executor ex, std::shared_ptr<const Router> router, ServerOptions opts)
    : ex_(ex),
      router_(std::move(router)),
      opts_(opts),
      tick_(watchdog_tick(opts_)),
      strand_(asio::make_strand(ex)),
      acceptor_(strand_),
      drained_(std::make_shared<util::Notifier>(ex)),
      lane_(QueryLane::make(strand_)),
      refused_(refused_counter(opts_.listener)),
      refusal_report_(kConnectionLimitReportInterval) {}

util::Result<std::shared_ptr<Server>> Server::bind(asio::any_io_executor ex, tcp::endpoint ep,
                                                   std::shared_ptr<const Router> router,
                                                   ServerOptions opts) {
  // Each step runs only while no earlier one failed, so the first error's message is returned and
  // the unbound server is dropped.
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
  if (lane_)
    asio::co_spawn(strand_, QueryLane::run(lane_), logging::LogTaskFailure{kTarget, "query lane"});
  co_await asio::co_spawn(strand_, accept_loop(), asio::use_awaitable);
  // Stopped: wait until every connection has ended. (drained_ is waited on without a time-out,
  // so waiting from this task's executor is fine.)
  for (;;) {
    {
      // Checked again after every wake-up, since stop() also notifies drained_ while connections
      // may still be open.
      util::MutexLock lk(mu_);
      if (conns_.empty()) break;
    }
    co_await drained_->wait();
  }
}

asio::awaitable<void> Server::accept_loop() {
  asio::steady_timer backoff(strand_);
  for (;;) {
    {
      util::MutexLock lk(mu_);
      if (stopping_) break;
    }
    // A fresh strand per connection: the accepted socket is bound to it, and that connection's
    // tasks and watchdog run there.
    asio::any_io_executor conn_ex = util::make_task_strand(ex_);
    auto [ec, socket] = co_await acceptor_.async_accept(conn_ex, kUseTuple);
    // After stop() closes the acceptor, the pending accept fails; stopping_ tells that apart from
    // a real error, which is logged and retried after kAcceptBackoff so that a lasting failure
    // does not spin.
    if (ec) {
      {
        util::MutexLock lk(mu_);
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
    ConnectionPtr c;
    {
      // The stop check and the registration share this lock with stop()'s snapshot, so no
      // connection is registered after stop() has collected the ones to stop.
      util::MutexLock lk(mu_);
      if (stopping_) break;
      if (conns_.size() < opts_.max_connections) {
        c = std::make_shared<Connection>(next_id_++, std::move(socket), opts_.send_timeout);
        conns_.emplace(c->id, c);
      }
    }
    if (!c) {
      refuse(socket);
      continue;
    }
    // Posted because start_watchdog must run on the connection's strand; the watchdog starts
    // before the first task.
    asio::post(c->ex, [self = shared_from_this(), c] {
      start_watchdog(c, self->tick_, [self](const ConnectionPtr& conn, TimedOutRequest answer) {
        self->spawn_connection(conn, answer);
      });
      self->spawn_connection(c, std::nullopt);
    });
  }
  beast::error_code ignored;
  acceptor_.close(ignored);
}

void Server::spawn_connection(ConnectionPtr c, std::optional<TimedOutRequest> timed_out) {
  // Bumping the task number hands the connection to this task. Example: task 1's handler times out
  // and the watchdog spawns task 2, so c->task becomes 2, and task 1's completion below then
  // returns without touching the connection.
  const std::uint64_t task = ++c->task;
  asio::co_spawn(c->ex, serve_connection(c, task, timed_out),
                 [self = shared_from_this(), c, task](std::exception_ptr e) {
                   logging::LogTaskFailure{kTarget, "connection"}(e);
                   // A task that lost the connection to a successor (time-out) leaves it be.
                   if (c->task != task) return;
                   // Marking the connection closed and cancelling its timer end the watchdog's
                   // chain; the removal may wake serve() when this was the last connection.
                   c->closed = true;
                   c->timer.cancel();
                   self->remove_connection(c->id);
                 });
}

std::size_t Server::open_connections() const {
  util::MutexLock lk(mu_);
  return conns_.size();
}

void Server::refuse(tcp::socket& socket) {
  beast::error_code ignored;
  socket.close(ignored);
  refused_.inc();
  // The throttle lets through at most one line per kConnectionLimitReportInterval; `closed` counts
  // the refusals since the last line, so 4 suppressed refusals plus this one report 5.
  const auto admitted = refusal_report_.admit(Clock::now());
  if (!admitted.write) return;
  LK_WARN(kTarget, "Connection limit reached, closing new connections",
          {"listener", opts_.listener},
          {"limit", static_cast<std::uint64_t>(opts_.max_connections)},
          {"closed", admitted.suppressed + 1});
}

void Server::remove_connection(std::uint64_t id) {
  bool last;
  {
    util::MutexLock lk(mu_);
    conns_.erase(id);
    last = conns_.empty();
  }
  if (last) drained_->notify();
}

void Server::shutdown() { stop(false); }

void Server::close_all() { stop(true); }

void Server::stop(bool abort) {
  // Taken under the same lock that sets stopping_, so every registered connection is stopped and
  // none is added afterwards.
  std::vector<ConnectionPtr> conns;
  {
    util::MutexLock lk(mu_);
    stopping_ = true;
    conns.reserve(conns_.size());
    for (const auto& [id, c] : conns_) conns.push_back(c);
  }
  // The acceptor is touched only on strand_; closing it fails the pending accept, which ends
  // accept_loop.
  asio::post(strand_, [self = shared_from_this()] {
    beast::error_code ignored;
    self->acceptor_.close(ignored);
    if (self->lane_) self->lane_->close();
  });
  for (auto& c : conns) asio::post(c->ex, [c, abort] { c->stop(abort); });
  drained_->notify();
}

asio::awaitable<void> Server::serve_connection(ConnectionPtr c, std::uint64_t task,
                                               std::optional<TimedOutRequest> timed_out) {
  // header_timeout fills both time limits of the first head; later heads wait for their first byte
  // for idle_timeout instead. header_limit is clamped to the 32-bit field.
  const HeadLimits head_limits{opts_.header_timeout, opts_.header_timeout,
                               static_cast<std::uint32_t>(std::min<std::size_t>(
                                   opts_.header_limit, std::numeric_limits<std::uint32_t>::max()))};

  if (timed_out) {
    // The previous task's request missed its deadline in the handler: answer it here.
    Response r = Response::empty(503);
    router_->count(timed_out->route, timed_out->method, r.status, timed_out->received_at,
                   Clock::now(), true);
    const bool keep_alive = timed_out->keep_alive && !c->draining;
    if (c->aborted) co_return;
    if (!co_await write_response(c, r, timed_out->version, timed_out->head, keep_alive)) {
      co_await close_connection(c, c->body_unread);
      co_return;
    }
  }

  beast::error_code peer_error;  // a peer already gone leaves the address unspecified
  const asio::ip::address peer = c->socket.remote_endpoint(peer_error).address();
  // A successor's first head follows a request that was already answered, so it gets the idle
  // wait.
  bool first = !timed_out;
  bool linger = false;  // close with a lingering read (after an error answer)
  while (!c->draining) {
    RequestParser parser;
    HeadLimits limits = head_limits;
    if (!first) limits.first_byte_wait = opts_.idle_timeout;
    first = false;
    const HeadOutcome head_read = co_await read_head(c, parser, limits, lane_.get());
    if (head_read.kind == HeadOutcome::Closed) break;
    if (head_read.kind == HeadOutcome::Refused) {
      co_await write_empty(c, head_read.status);
      linger = true;
      break;
    }
    const auto received_at = Clock::now();

    // The body: what arrived with the head is taken now; the rest only when the route asks.
    const auto& head_fields = parser.get();
    // Matched from the head alone, so the route's own body limit applies, capped by max_body_read:
    // a route limit of 8 MiB under the default cap reads at most 1 MiB.
    const Router::Match route =
        router_->match(head_fields.method(), target_path(head_fields.target()));
    const std::size_t body_limit = std::min(route.body_limit, opts_.max_body_read);
    const BufferedBody buffered = take_buffered_body(*c, parser, body_limit);
    if (buffered == BufferedBody::Malformed) {
      co_await write_empty(c, 400);
      linger = true;
      break;
    }
    const bool over = buffered == BufferedBody::OverLimit;
    RequestContext ctx;
    std::optional<BodyReader> body;
    if (buffered == BufferedBody::Pending) {
      // Only the head is handed on; the parser goes on reading the body into its own message.
      ctx.request = Request(parser.get().base());
      // The body deadline is body_timeout after the head, unless the request time-out ends no
      // later; in that case the failed read is answered 503 instead of 408. Example: 30 s and 10 s
      // give received_at + 10 s and 503.
      Clock::time_point body_deadline = received_at + opts_.body_timeout;
      unsigned timeout_status = 408;
      if (opts_.request_timeout && received_at + *opts_.request_timeout <= body_deadline) {
        body_deadline = received_at + *opts_.request_timeout;
        timeout_status = 503;
      }
      body.emplace(c, task, parser, body_limit, body_deadline, timeout_status, opts_.body_budget);
      ctx.body_source = &*body;
      // While this is set, the watchdog answers a handler time-out without keep-alive, and a
      // successor's failed write closes with a lingering read.
      c->body_unread = true;
    } else {
      ctx.request = parser.release();
      if (over) {
        ctx.body_over_limit = true;
        ctx.request.body().clear();
      }
    }
    ctx.received_at = received_at;
    ctx.peer = peer;
    // Taken now: a layer may move the context away.
    const bhttp::verb method = ctx.request.method();
    const bool head = method == bhttp::verb::head;
    const unsigned version = ctx.request.version();
    bool keep_alive = ctx.request.keep_alive() && !over;

    // The handler, watched for the request's deadline.
    RequestDeadline deadline;
    if (opts_.request_timeout) deadline.at = received_at + *opts_.request_timeout;
    ctx.deadline = &deadline;
    c->handler_deadline = &deadline;
    c->timeout_answer =
        TimedOutRequest{version, head, keep_alive, route.route, method, received_at};
    Response res;
    bool failed = false;
    try {
      res = co_await router_->handle(ctx, route.route);
    } catch (...) {
      LK_ERROR(kTarget, "request handler failed",
               {"error", logging::exception_text(std::current_exception())});
      failed = true;
    }
    if (c->task != task) co_return;  // answered 503 by the successor task
    c->handler_deadline = nullptr;
    if (failed) {
      res = Response::empty(500);
      keep_alive = false;
    }
    if (c->aborted) break;
    keep_alive = keep_alive && !c->draining;
    linger = over;
    bool timed_out_body = false;  // the body missed the request time-out
    if (body && body->state() != BodyReader::State::Complete) {
      // The rest of the body is still on the wire, or its read failed: answer, then close.
      keep_alive = false;
      linger = true;
      if (body->state() == BodyReader::State::Failed) {
        if (body->failure_status() == 0) break;  // the client is gone
        // The body's failure answer replaces the handler's when their statuses differ or the
        // budget refused the body; for example, a handler's 200 for a body that timed out becomes
        // 408.
        if (res.status != body->failure_status() || body->over_budget()) {
          res = body->failure_response();
        }
        // Only a 503 that did not come from the budget is the request time-out, and only that one
        // is counted as timed out.
        timed_out_body = body->failure_status() == 503 && !body->over_budget();
      }
    }
    router_->count(route.route, method, res.status, received_at, Clock::now(), timed_out_body);
    c->body_unread = false;
    if (!co_await write_response(c, res, version, head, keep_alive)) break;
    if (lane_) {
      // Readers ride the lane; a connection that posts waits its turn with the others.
      if (method == bhttp::verb::get || head) {
        lane_->join(*c);
      } else {
        lane_->leave(*c);
      }
      lane_->poll();
    }
  }
  // The loop's exits leave the lane, then close with a lingering read after an error answer or an
  // unread or oversize body.
  if (lane_) lane_->leave(*c);
  co_await close_connection(c, linger);
}

}  // namespace larkspur::http
