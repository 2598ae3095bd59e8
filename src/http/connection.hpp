// Connection: one accepted connection's state, shared by the task serving it (which reads requests
// with request_reader.hpp and writes answers with response_writer.hpp) and by its watchdog
// (watchdog.hpp). Internal to the HTTP server; handlers never see it.
//
// Thread safety: `id`, `ex` and `send_timeout` are immutable; everything else is touched only on
// `ex`, the connection's strand.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "http/request_context.hpp"
#include "util/notifier.hpp"

namespace larkspur::http {

using Clock = std::chrono::steady_clock;
inline constexpr Clock::time_point kNever = Clock::time_point::max();

// How to answer a request whose handler missed its deadline: the task that takes the connection
// over answers it 503 in the request's HTTP version.
struct TimedOutRequest {
  unsigned version = 11;
  bool head = false;
  bool keep_alive = false;
  std::size_t route = 0;  // Router::Match::route, for counting the answer
  bhttp::verb method = bhttp::verb::unknown;
  Clock::time_point received_at{};
};

struct Connection {
  Connection(std::uint64_t conn_id, asio::ip::tcp::socket s, Clock::duration send_limit)
      : id(conn_id),
        ex(s.get_executor()),
        send_timeout(send_limit),
        socket(std::move(s)),
        timer(ex) {}

  const std::uint64_t id;
  const asio::any_io_executor ex;      // the connection's strand
  const Clock::duration send_timeout;  // longest wait for the peer to take more bytes
  asio::ip::tcp::socket socket;
  beast::flat_buffer buffer;  // bytes read and not yet parsed; reused for every request
  asio::steady_timer timer;   // the watchdog's
  std::string out;            // the response head being written; reused

  std::uint64_t task = 0;  // number of the task serving the connection (it changes on a time-out)
  bool closed = false;     // the serving task has ended; the watchdog stops

  // The read or write in progress and when the watchdog cancels it; it then sets `timed_out`.
  Clock::time_point deadline = kNever;
  bool timed_out = false;

  RequestDeadline* handler_deadline = nullptr;  // of the request in the handler, when one is
  TimedOutRequest timeout_answer;               // how to answer that request if it times out

  bool awaiting_head = false;  // waiting for a request or reading its head: nothing in flight
  bool reading_body = false;   // the handler is waiting for the body to arrive
  bool body_unread = false;    // the request in the handler has body bytes not yet read
  bool draining = false;       // shutdown(): close once the request in flight is answered
  bool aborted = false;        // close_all(): the socket is closed
  bool peer_gone = false;      // the client left while an event stream was written
  util::Notifier* stream_wakeup = nullptr;  // the event stream's notifier while one is written
  // While the connection is a member of the server's query lane: what wakes its wait for the
  // next request (the lane, the watchdog, stop()).
  std::shared_ptr<util::Notifier> lane_wakeup;

  // Ends the read in progress: the socket's own, or a lane member's wait.
  void interrupt_read() {
    beast::error_code ec;
    socket.cancel(ec);
    if (lane_wakeup) lane_wakeup->notify();
  }

  // Graceful (`abort` false) or abortive stop, on `ex`: a connection without a request in flight
  // is closed at once; an event stream ends.
  void stop(bool abort) {
    draining = true;
    beast::error_code ec;
    if (abort) {
      aborted = true;
      socket.close(ec);
      if (lane_wakeup) lane_wakeup->notify();
    } else if (awaiting_head) {
      interrupt_read();
    }
    if (stream_wakeup != nullptr) stream_wakeup->notify();
  }
};

using ConnectionPtr = std::shared_ptr<Connection>;

}  // namespace larkspur::http
