/*
 * Runs a self-rearming timer for each connection: each expiry calls check, which handles an
 * expired handler deadline first and otherwise an expired read or write deadline, then re-arms the
 * timer. The Watch shared by every wait carries the connection, the tick and the handler-timeout
 * callback; a wait that finds Connection::closed set ends the chain.
 */
#include "http/watchdog.hpp"

#include <algorithm>
#include <memory>
#include <utility>

namespace larkspur::http {

namespace {

struct Watch {
  ConnectionPtr c;
  Clock::duration tick;
  HandlerTimeout on_handler_timeout;
};

void arm(std::shared_ptr<const Watch> w, Clock::time_point at);

void check(const std::shared_ptr<const Watch>& w) {
  Connection& c = *w->c;
  const auto now = Clock::now();
  if (c.handler_deadline != nullptr && now >= c.handler_deadline->at) {
    c.handler_deadline->expired = true;
    c.handler_deadline = nullptr;
    if (c.reading_body) {
      // Still waiting for the body: the read fails, and the request's own task answers 503.
      c.timed_out = true;
      c.deadline = kNever;
      c.interrupt_read();
    } else {
      TimedOutRequest answer = c.timeout_answer;
      answer.keep_alive = answer.keep_alive && !c.body_unread;
      w->on_handler_timeout(w->c, answer);
    }
  } else if (now >= c.deadline) {
    c.timed_out = true;
    c.deadline = kNever;
    c.interrupt_read();
  }
  // The next wake is the earliest of now plus tick, the connection deadline and the handler
  // deadline. A connection deadline skipped this round because the handler's deadline expired is
  // already due, so the timer fires again at once.
  auto next = std::min(now + w->tick, c.deadline);
  if (c.handler_deadline != nullptr) next = std::min(next, c.handler_deadline->at);
  arm(w, next);
}

void arm(std::shared_ptr<const Watch> w, Clock::time_point at) {
  w->c->timer.expires_at(at);
  w->c->timer.async_wait([w = std::move(w)](beast::error_code ec) {
    if (w->c->closed) return;
    if (ec == asio::error::operation_aborted) {
      // Moved earlier (linger) rather than stopped: wait for the new expiry.
      arm(w, w->c->timer.expiry());
      return;
    }
    check(w);
  });
}

}  // namespace

void start_watchdog(ConnectionPtr c, Clock::duration tick, HandlerTimeout on_handler_timeout) {
  const auto first = Clock::now() + tick;
  arm(std::make_shared<const Watch>(Watch{std::move(c), tick, std::move(on_handler_timeout)}),
      first);
}

}  // namespace larkspur::http
