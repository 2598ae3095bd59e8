// QueryLane: lets connections that ask queries skip the queue of connections with requests ready.
//
// While writers flood the service every connection is served once per pass over the ready ones,
// so a reader's query waits behind one request of every writer. A connection whose last request
// was a GET or HEAD joins the lane (up to kMaxMembers at once) and waits for its next request on
// the lane's own epoll set instead of the reactor's: every connection task looks at that set
// after each answer (at most once per kPollInterval) and serves a member whose request has
// arrived there and then. When nothing else runs, the lane's task waits on the set through the
// reactor, so members are served as promptly as any connection.
//
// Thread safety: every member function may be called from any thread. A member waits only on its
// own connection's strand.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "http/connection.hpp"
#include "util/notifier.hpp"
#include "util/thread_annotations.hpp"

namespace larkspur::http {

class QueryLane {
 public:
  static constexpr std::size_t kMaxMembers = 16;
  // Members served by one poll at most: the rest wait for the next. With kPollInterval this bounds
  // the share of a busy thread that readers can take from writers (about a fifth).
  static constexpr int kMaxPerPoll = 4;
  // The longest a member's request waits for a poll while every thread is busy, and so the
  // share of the service a member gets: one answer per interval at most, which leaves a reader
  // that asks without pause (about 6 500 answers a second) at over half its rate on an idle
  // service while the writers keep over 80 % of theirs.
  static constexpr std::chrono::microseconds kPollInterval{150};

  // A lane on `ex`; none (nullptr) when the system refuses an epoll set.
  static std::shared_ptr<QueryLane> make(asio::any_io_executor ex);

  // The lane's task, until close(): serves members whenever the set shows a request ready.
  static asio::awaitable<void> run(std::shared_ptr<QueryLane> lane);
  // Ends run() and wakes every member.
  void close();

  // Makes `c` a member when there is room; does nothing when it already is one.
  void join(Connection& c);
  // Takes `c` out of the lane; does nothing when it is not a member.
  void leave(Connection& c);

  // A member's read of its next request: waits until bytes arrive, the watchdog cancels the wait
  // (beast::error::timeout) or the connection is stopped (operation_aborted), then reads at most
  // `size` bytes into the connection's buffer.
  asio::awaitable<beast::error_code> read(ConnectionPtr c, Clock::time_point deadline,
                                          std::size_t size);

  // Serves the members whose next request has arrived; at most once per kPollInterval.
  void poll() {
    if (members_.load(std::memory_order_relaxed) == 0) return;
    poll_now(false);
  }

  ~QueryLane();
  QueryLane(const QueryLane&) = delete;
  QueryLane& operator=(const QueryLane&) = delete;

 private:
  QueryLane(asio::any_io_executor ex, int epoll_fd);
  void poll_now(bool always);
  bool arm(Connection& c);

  const int epoll_fd_;
  asio::posix::stream_descriptor watch_;  // a duplicate of epoll_fd_ in the reactor; run()'s
  std::atomic<bool> closed_{false};
  std::atomic<std::size_t> members_{0};
  std::atomic<std::int64_t> last_poll_ns_{0};

  util::Mutex mu_;
  // Connection id -> its wake-up.
  std::unordered_map<std::uint64_t, std::shared_ptr<util::Notifier>> wakeups_ GUARDED_BY(mu_);
};

}  // namespace larkspur::http
