// Watchdog: one timer per connection enforces every time-out of that connection, so a time-out
// costs nothing per request. It wakes at least every `tick` and compares the clock with the
// deadlines the connection recorded (plain stores, no timer moves):
//  - Connection::deadline, of the read or write in progress: the watchdog sets `timed_out` and
//    cancels the socket's operations;
//  - the request in the handler's RequestDeadline: the request is marked expired; while its body
//    is still being read, that read is cancelled as above (the request's task then answers 503),
//    otherwise `on_handler_timeout` is called to let a new task answer 503 and take the
//    connection over while the handler finishes alone.
// Every deadline recorded must lie at least `tick` after the moment it is recorded; then the
// watchdog never needs to be woken early (close_connection's linger moves the timer itself).
//
// Runs on the connection's strand; stops once Connection::closed is set.
#pragma once

#include <functional>

#include "http/connection.hpp"

namespace larkspur::http {

using HandlerTimeout = std::function<void(const ConnectionPtr&, TimedOutRequest)>;

// Starts watching `c`; call on its strand.
void start_watchdog(ConnectionPtr c, Clock::duration tick, HandlerTimeout on_handler_timeout);

}  // namespace larkspur::http
