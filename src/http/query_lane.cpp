/*
 * Keeps a second epoll set through which member connections are woken for their next request. join
 * adds a socket with no events and gives it a Notifier keyed by connection id. read arms the
 * socket one-shot and suspends on that notifier. poll_now runs from run(), when the reactor
 * reports the set readable, or through poll(). It looks up the ready ids under mu_ and notifies
 * them outside the lock. close sets closed_, ends run()'s wait and wakes every member so that
 * pending reads return.
 */
#include "http/query_lane.hpp"

#include <fcntl.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <vector>

namespace larkspur::http {

namespace {

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::shared_ptr<QueryLane> QueryLane::make(asio::any_io_executor ex) {
  const int fd = ::epoll_create1(EPOLL_CLOEXEC);
  // A refused epoll set gives no lane, so callers must handle nullptr.
  if (fd < 0) return nullptr;
  return std::shared_ptr<QueryLane>(new QueryLane(std::move(ex), fd));
}

QueryLane::QueryLane(asio::any_io_executor ex, int epoll_fd)
    : epoll_fd_(epoll_fd), watch_(std::move(ex)) {
  // The reactor is given a duplicate because watch_ owns what it is assigned, while the destructor
  // closes epoll_fd_. If the duplicate fails, watch_ stays unassigned.
  const int dup = ::fcntl(epoll_fd_, F_DUPFD_CLOEXEC, 0);
  beast::error_code ignored;
  if (dup >= 0) watch_.assign(dup, ignored);
}

QueryLane::~QueryLane() { ::close(epoll_fd_); }

asio::awaitable<void> QueryLane::run(std::shared_ptr<QueryLane> lane) {
  while (!lane->closed_.load(std::memory_order_relaxed)) {
    auto [ec] = co_await lane->watch_.async_wait(asio::posix::descriptor_base::wait_read,
                                                 asio::as_tuple(asio::use_awaitable));
    // Any error ends the task, including the cancellation caused by close() closing watch_.
    if (ec) break;
    // Passing true skips the kPollInterval throttle, because the reactor has just reported events.
    lane->poll_now(true);
  }
}

void QueryLane::close() {
  closed_.store(true, std::memory_order_relaxed);
  beast::error_code ignored;
  watch_.close(ignored);
  std::vector<std::shared_ptr<util::Notifier>> all;
  {
    util::MutexLock lk(mu_);
    // The notifiers are copied out so that notify() runs without holding mu_.
    for (auto& [id, w] : wakeups_) all.push_back(w);
  }
  for (auto& w : all) w->notify();
}

void QueryLane::join(Connection& c) {
  // This is a lock-free early check; the size is checked again under mu_ because concurrent joins
  // may race past it.
  if (c.lane_wakeup || members_.load(std::memory_order_relaxed) >= kMaxMembers) return;
  {
    util::MutexLock lk(mu_);
    if (wakeups_.size() >= kMaxMembers) return;
    epoll_event ev{};
    // The connection id is stored rather than a pointer, so poll_now looks it up in wakeups_ and
    // can skip ids that have left.
    ev.data.u64 = c.id;
    // Disarmed until the member waits (arm()).
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, c.socket.native_handle(), &ev) != 0) return;
    // This is reached only after a successful add. A non-null lane_wakeup is what marks a member
    // for join, leave and read_head.
    c.lane_wakeup = std::make_shared<util::Notifier>(c.ex);
    wakeups_.emplace(c.id, c.lane_wakeup);
    // members_ mirrors the map size for the lock-free checks in join() and poll().
    members_.store(wakeups_.size(), std::memory_order_relaxed);
  }
}

void QueryLane::leave(Connection& c) {
  if (!c.lane_wakeup) return;
  util::MutexLock lk(mu_);
  epoll_event ev{};
  // A socket closed already left the set with its descriptor (whose number may be taken again).
  if (c.socket.is_open()) ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, c.socket.native_handle(), &ev);
  wakeups_.erase(c.id);
  members_.store(wakeups_.size(), std::memory_order_relaxed);
  c.lane_wakeup.reset();
}

bool QueryLane::arm(Connection& c) {
  epoll_event ev{};
  // EPOLLONESHOT disarms the socket after one report, so each read() re-arms it and each readiness
  // wakes the member once.
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = c.id;
  return ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, c.socket.native_handle(), &ev) == 0;
}

asio::awaitable<beast::error_code> QueryLane::read(ConnectionPtr c, Clock::time_point deadline,
                                                   std::size_t size) {
  c->deadline = deadline;
  beast::error_code ec;
  for (;;) {
    if (closed_.load(std::memory_order_relaxed) || !arm(*c)) {
      ec = asio::error::operation_aborted;
      break;
    }
    co_await c->lane_wakeup->wait();
    // A wake-up caused by the watchdog, a drain or an abort is not a readiness report, so no read
    // is tried.
    if (c->timed_out || c->draining || c->aborted) break;
    // This read does not wait. If a wake-up finds nothing to read (would_block or try_again), the
    // loop re-arms the socket and waits again.
    const std::size_t n = c->socket.read_some(c->buffer.prepare(size), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (!ec) c->buffer.commit(n);
    break;
  }
  c->deadline = kNever;
  // timed_out is cleared here so that the next read starts clear, as read_more does.
  if (c->timed_out) {
    c->timed_out = false;
    co_return beast::error::timeout;
  }
  // Bytes read during a drain or an abort stay committed to the buffer, but the caller still gets
  // operation_aborted.
  if (!ec && (c->draining || c->aborted)) ec = asio::error::operation_aborted;
  co_return ec;
}

void QueryLane::poll_now(bool always) {
  const std::int64_t now = now_ns();
  std::int64_t last = last_poll_ns_.load(std::memory_order_relaxed);
  if (!always) {
    constexpr std::int64_t interval =
        std::chrono::duration_cast<std::chrono::nanoseconds>(kPollInterval).count();
    // The throttle works like this: a call made 100 µs after the last poll returns at once when
    // the interval is 150 µs.
    if (now - last < interval) return;
    // Of the callers that saw the same last value, only the one whose compare-exchange wins goes
    // on to poll.
    if (!last_poll_ns_.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
  } else {
    last_poll_ns_.store(now, std::memory_order_relaxed);
  }
  std::array<epoll_event, kMaxPerPoll> events;
  // With a timeout of 0 this never blocks. At most kMaxPerPoll events are taken, and the rest stay
  // ready for a later call.
  const int n = ::epoll_wait(epoll_fd_, events.data(), kMaxPerPoll, 0);
  if (n <= 0) return;
  std::array<std::shared_ptr<util::Notifier>, kMaxPerPoll> ready;
  {
    util::MutexLock lk(mu_);
    for (int i = 0; i < n; ++i) {
      const std::uint64_t id = events[i].data.u64;  // a copy: epoll_event is packed
      auto it = wakeups_.find(id);
      // An id with no entry left the lane after it was reported, and it is skipped.
      if (it != wakeups_.end()) ready[i] = it->second;
    }
  }
  // Each wake-up resumes its member here, on this thread, when its strand is free.
  for (int i = 0; i < n; ++i) {
    if (ready[i]) ready[i]->notify();
  }
}

}  // namespace larkspur::http
