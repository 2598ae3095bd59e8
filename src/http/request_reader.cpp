#include "http/request_reader.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <string_view>
#include <utility>

#include "http/response_writer.hpp"
#include "util/strings.hpp"

namespace larkspur::http {

namespace {

using tcp = asio::ip::tcp;
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
// The first read of a request waits with a small buffer, which an idle keep-alive connection
// holds for as long as it waits: a collect's head and payload fit in it; a longer head is read on
// in larger pieces, and a buffer grown past kHeadReadSize is given back before the next request.
constexpr std::size_t kFirstReadSize = 1024;
constexpr std::size_t kHeadReadSize = 4096;
constexpr std::size_t kBodyReadSize = 16 * 1024;
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr std::size_t kLingerBytes = std::size_t{4} << 20;

// A malformed request (answered 400), as opposed to a connection that ended or timed out.
bool is_malformed(const beast::error_code& ec) {
  if (ec.category() != bhttp::make_error_code(bhttp::error::bad_method).category()) return false;
  return ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message &&
         ec != bhttp::error::need_more && ec != bhttp::error::need_buffer &&
         ec != bhttp::error::header_limit && ec != bhttp::error::body_limit;
}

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
        last_coding = util::trim_ows(v.substr(0, comma));
        v = comma == std::string_view::npos ? std::string_view{} : v.substr(comma + 1);
      }
    }
    if (!beast::iequals(last_coding, "chunked") || !parser.chunked()) return false;
  }
  const auto hosts = head.count(bhttp::field::host);
  return hosts == 1 || (hosts == 0 && head.version() < 11);
}

}  // namespace

// Reads more bytes into the connection's buffer, giving up at `deadline` (the watchdog then
// cancels the read and the result is beast::error::timeout).
asio::awaitable<beast::error_code> read_more(ConnectionPtr c, Clock::time_point deadline,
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

asio::awaitable<HeadOutcome> read_head(ConnectionPtr c, RequestParser& parser, HeadLimits limits,
                                       QueryLane* lane) {
  c->awaiting_head = true;
  beast::error_code ec;
  // A stop (Connection::stop) cancels the read in progress, but not one whose bytes had already
  // arrived and whose completion was still queued when it ran: so no read starts once draining.
  if (c->draining) ec = asio::error::operation_aborted;
  if (!ec && c->buffer.size() == 0) {
    if (c->buffer.capacity() > kHeadReadSize) c->buffer.shrink_to_fit();
    const auto deadline = Clock::now() + limits.first_byte_wait;
    if (lane != nullptr && c->lane_wakeup) {
      ec = co_await lane->read(c, deadline, kFirstReadSize);
    } else {
      ec = co_await read_more(c, deadline, kFirstReadSize);
    }
  }
  // Parsed from what is buffered, reading more only while the head is incomplete.
  if (!ec) {
    parser.header_limit(limits.header_limit);
    parser.body_limit(boost::none);
    Clock::time_point head_deadline = kNever;
    for (;;) {
      c->buffer.consume(parser.put(c->buffer.data(), ec));
      if (ec != bhttp::error::need_more) break;
      if (c->draining) {
        ec = asio::error::operation_aborted;
        break;
      }
      if (head_deadline == kNever) head_deadline = Clock::now() + limits.head_timeout;
      ec = co_await read_more(c, head_deadline, kHeadReadSize);
      if (ec) break;
    }
  }
  c->awaiting_head = false;
  if (ec == bhttp::error::header_limit) co_return HeadOutcome{HeadOutcome::Refused, 431};
  if (is_malformed(ec) || (!ec && !framing_ok(parser))) {
    co_return HeadOutcome{HeadOutcome::Refused, 400};
  }
  if (ec || c->draining) co_return HeadOutcome{HeadOutcome::Closed};
  co_return HeadOutcome{HeadOutcome::Ready};
}

BufferedBody take_buffered_body(Connection& c, RequestParser& parser, std::size_t limit) {
  if (parser.is_done()) return BufferedBody::Complete;
  const auto length = parser.content_length();
  if (length && *length > limit) return BufferedBody::OverLimit;
  parser.body_limit(limit);
  if (c.buffer.size() != 0) {
    beast::error_code ec;
    c.buffer.consume(parser.put(c.buffer.data(), ec));
    if (ec == bhttp::error::body_limit) return BufferedBody::OverLimit;
    if (ec && ec != bhttp::error::need_more) return BufferedBody::Malformed;
  }
  return parser.is_done() ? BufferedBody::Complete : BufferedBody::Pending;
}

BodyReader::BodyReader(ConnectionPtr c, std::uint64_t task, RequestParser& parser,
                       std::size_t limit, Clock::time_point deadline, unsigned timeout_status,
                       std::shared_ptr<BodyBudget> budget)
    : c_(std::move(c)),
      task_(task),
      parser_(parser),
      limit_(limit),
      deadline_(deadline),
      timeout_status_(timeout_status),
      charge_(std::move(budget)) {}

asio::awaitable<bool> BodyReader::read(RequestContext& ctx) {
  // A handler abandoned at its deadline no longer owns the socket.
  if (c_->task != task_ || c_->aborted) co_return fail(ctx, 0);
  // Charged before a byte more is read or invited: the declared length, or what a chunked body
  // holds so far (it is charged as it grows).
  const auto length = parser_.content_length();
  if (!charge_.grow_to(length ? *length : parser_.get().body().size())) co_return refuse(ctx);
  const auto& head = parser_.get();
  if (head.version() >= 11) {
    auto it = head.find(bhttp::field::expect);
    if (it != head.end() && beast::iequals(it->value(), "100-continue")) {
      if (co_await write_text(c_, "HTTP/1.1 100 Continue\r\n\r\n")) co_return fail(ctx, 0);
    }
  }
  c_->reading_body = true;
  beast::error_code ec;
  while (!parser_.is_done()) {
    if (c_->buffer.size() == 0) {
      ec = co_await read_more(c_, deadline_, kBodyReadSize);
      if (ec) break;
    }
    c_->buffer.consume(parser_.put(c_->buffer.data(), ec));
    if (!charge_.grow_to(parser_.get().body().size())) {
      c_->reading_body = false;
      co_return refuse(ctx);
    }
    if (ec == bhttp::error::need_more) {
      // An incomplete chunk header or the like: more bytes are needed.
      ec = co_await read_more(c_, deadline_, kBodyReadSize);
    }
    if (ec) break;
  }
  c_->reading_body = false;
  if (!ec) {
    ctx.request.body() = std::move(parser_.get().body());
    state_ = State::Complete;
    c_->body_unread = false;
    co_return true;
  }
  if (ec == bhttp::error::body_limit) {
    ctx.body_over_limit = true;
    state_ = State::OverLimit;
    co_return false;
  }
  if (ec == beast::error::timeout && !c_->aborted) {
    const bool request_expired = ctx.deadline != nullptr && ctx.deadline->expired;
    co_return fail(ctx, request_expired ? 503 : timeout_status_);
  }
  co_return fail(ctx, is_malformed(ec) ? 400 : 0);
}

bool BodyReader::fail(RequestContext& ctx, unsigned status) {
  state_ = State::Failed;
  failure_status_ = status;
  ctx.body_failure_status = status;
  return false;
}

bool BodyReader::refuse(RequestContext& ctx) {
  const unsigned retry_after = charge_.budget()->retry_after_secs();
  retry_after_ = static_cast<int>(retry_after);
  ctx.body_retry_after_secs = retry_after;
  return fail(ctx, 503);
}

asio::awaitable<void> close_connection(ConnectionPtr c, bool linger) {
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

}  // namespace larkspur::http
