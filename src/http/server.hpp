// Server: an HTTP/1.1 listener serving one Router. One task per connection, each on its own
// strand, with keep-alive, header/body/idle/send time-outs, a request time-out, body limits,
// chunked and event-stream bodies, and graceful or abortive shutdown. The parts:
//  - request_reader.hpp: the head (size, time, framing and Host checks) and the body, read only
//    when the route asks for it, after the layers' checks; "100 Continue" goes out only then;
//  - response_writer.hpp: the answer, plain, chunked or as an event stream;
//  - watchdog.hpp: one timer per connection enforcing every time-out;
//  - this file: accepting, the connection registry (and its cap), the request loop and shutdown.
// A body that was not read in full (refused, over the limit, over the body budget, or failed)
// closes the connection after the answer.
//
// Thread safety: bind() and serve() are called by the owning task; shutdown() and close_all()
// may be called from any thread, any number of times. The connection registry's mutex (mu_) is
// taken when a connection is accepted or ends, by the accept loop's and serve()'s checks for the
// stop, by open_connections() and by shutdown()/close_all(), each time for one step; the query
// lane has its own, the body budget is atomics, and notifiers lock only inside.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "http/body_budget.hpp"
#include "http/connection.hpp"
#include "http/query_lane.hpp"
#include "http/request_context.hpp"
#include "logging/line_throttle.hpp"
#include "metrics/metrics.hpp"
#include "util/notifier.hpp"
#include "util/result.hpp"
#include "util/thread_annotations.hpp"

namespace larkspur::http {

// The default cap on a listener's open connections, well within the descriptors the service's
// unit allows (LimitNOFILE=65536) for both listeners together and the stores' files.
inline constexpr std::size_t kDefaultMaxConnections = 20000;

// How often a listener at its connection cap reports the connections it closed.
inline constexpr std::chrono::seconds kConnectionLimitReportInterval{60};

struct ServerOptions {
  // Time to receive a complete request head (also the wait for a new connection's first byte).
  std::chrono::seconds header_timeout{30};
  // Time a keep-alive connection may wait for its next request.
  std::chrono::seconds idle_timeout{120};
  // Largest request head; a larger one is answered 431 and the connection closed.
  std::size_t header_limit = 16 * 1024;
  // Time to receive a request's body, measured from when its head was read: a body not received
  // in time is answered 408 with an empty body and the connection closed.
  std::chrono::steady_clock::duration body_timeout = std::chrono::seconds(30);
  // When set, the time from the head's arrival to the handler's answer (body read included): a
  // request not answered in time is answered 503 with an empty body, its handler finishes alone
  // and its answer is dropped (RequestDeadline::expired). Writing the answer is not bounded by
  // it. Default: none.
  std::optional<std::chrono::steady_clock::duration> request_timeout;
  // Longest a response write may go without the peer accepting a byte; the connection is then
  // closed. Bounds what a client that never reads can pin, and how long shutdown waits for it.
  std::chrono::steady_clock::duration send_timeout = std::chrono::seconds(60);
  // Hard cap on the body read in full, whatever the route's limit (Router::body_limit).
  std::size_t max_body_read = std::size_t{1} << 20;
  // The bytes of request bodies being read that this server shares with others (see
  // body_budget.hpp): a body that does not fit is answered 503 with Retry-After unread.
  // Default: the process-wide budget, BodyBudget::process(). Null: no budget.
  std::shared_ptr<BodyBudget> body_budget = BodyBudget::process();
  // Most connections open at once. A connection accepted while this many are open is closed at
  // once, unanswered, and counted in larkspur_connections_refused_total{listener}; WARN
  // "Connection limit reached, closing new connections" {listener, limit, closed} reports them,
  // at most once per kConnectionLimitReportInterval (`closed`: the connections closed since the
  // previous line, this one included). A connection counts from its accept until its task ends,
  // however it ends. Must be > 0.
  std::size_t max_connections = kDefaultMaxConnections;
  // The listener's name in that counter and line ("api", "mcp").
  std::string listener = "api";
};

class Server : public std::enable_shared_from_this<Server> {
 public:
  // Binds `ep` (SO_REUSEADDR) and listens. The error is the OS error description, e.g.
  // "Address already in use"; the caller writes its own message around it.
  static util::Result<std::shared_ptr<Server>> bind(asio::any_io_executor ex,
                                                    asio::ip::tcp::endpoint ep,
                                                    std::shared_ptr<const Router> router,
                                                    ServerOptions opts);

  asio::ip::tcp::endpoint local_endpoint() const { return local_; }

  // The connections open now: accepted and not yet ended (at most max_connections).
  std::size_t open_connections() const;

  // Accepts and serves until shutdown() or close_all(); completes once every connection has
  // ended. Accept errors (e.g. too many open files) are logged and retried after 50 ms.
  // Call once.
  asio::awaitable<void> serve();

  // Graceful: stops accepting; connections without a request in flight (waiting for one, or
  // still receiving its head) close, a request in flight is answered (with Connection: close)
  // and its connection then closes; event streams end. serve() completes when all connections
  // are gone, which the send time-out bounds for clients that stop reading.
  void shutdown();

  // Abortive: stops accepting and closes every socket now, event streams included. Handlers
  // already running finish on their own (their answer is then lost).
  void close_all();

  // Use bind().
  Server(asio::any_io_executor ex, std::shared_ptr<const Router> router, ServerOptions opts);

 private:
  asio::awaitable<void> accept_loop();
  // Serves `c` as its task number `task`; with `timed_out`, first answers that request 503.
  asio::awaitable<void> serve_connection(ConnectionPtr c, std::uint64_t task,
                                         std::optional<TimedOutRequest> timed_out);
  void spawn_connection(ConnectionPtr c, std::optional<TimedOutRequest> timed_out);
  void stop(bool abort);
  void remove_connection(std::uint64_t id);
  // A connection accepted beyond max_connections: closed, counted and reported.
  void refuse(asio::ip::tcp::socket& socket);

  const asio::any_io_executor ex_;  // connections get strands of this
  const std::shared_ptr<const Router> router_;
  const ServerOptions opts_;
  const std::chrono::steady_clock::duration tick_;  // longest watchdog sleep
  asio::strand<asio::any_io_executor> strand_;      // the acceptor's
  asio::ip::tcp::acceptor acceptor_;                // touched only on strand_
  asio::ip::tcp::endpoint local_;
  const std::shared_ptr<util::Notifier> drained_;  // notified when the last connection ends
  const std::shared_ptr<QueryLane> lane_;          // null when the system refused one
  metrics::Counter& refused_;                      // connections closed at the cap
  logging::LineThrottle refusal_report_;           // of the cap's WARN line

  mutable util::Mutex mu_;
  std::unordered_map<std::uint64_t, ConnectionPtr> conns_ GUARDED_BY(mu_);  // the open connections
  std::uint64_t next_id_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;  // no connection is registered once set
};

}  // namespace larkspur::http
