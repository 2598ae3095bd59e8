// Request reader: takes requests off a connection. It waits for a request, reads and checks its
// head (size, time, framing, Host), takes the part of the body that arrived with the head, and
// reads the rest only when the route asks for it (BodyReader), so that nothing is buffered for a
// request its layers refuse. After an error answer it closes with a short lingering read.
//
// Every function runs on the connection's strand, from the task serving the connection.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <cstdint>

#include "http/body_budget.hpp"
#include "http/connection.hpp"
#include "http/query_lane.hpp"

namespace larkspur::http {

using RequestParser = bhttp::request_parser<bhttp::string_body>;

// Reads more bytes into the connection's buffer, giving up at `deadline` (the watchdog then
// cancels the read and the result is beast::error::timeout).
asio::awaitable<beast::error_code> read_more(ConnectionPtr c, Clock::time_point deadline,
                                             std::size_t size);

struct HeadLimits {
  Clock::duration first_byte_wait;  // for the request's first byte
  Clock::duration head_timeout;     // for the rest of the head, from its first byte
  std::uint32_t header_limit;       // bytes
};

// The outcome of reading a head: Ready, or the status to refuse it with (400 malformed or not
// framed, 431 too large), or Closed (the client left, it timed out, or the server stops).
struct HeadOutcome {
  enum Kind { Ready, Refused, Closed } kind;
  unsigned status = 0;  // for Refused
};

// Reads the next request's head into `parser`. While it waits, the connection is marked
// `awaiting_head` (a graceful stop closes it). A member of `lane` waits for the head's first
// bytes there.
asio::awaitable<HeadOutcome> read_head(ConnectionPtr c, RequestParser& parser, HeadLimits limits,
                                       QueryLane* lane = nullptr);

// What came of the body bytes that arrived with the head.
enum class BufferedBody { Complete, Pending, OverLimit, Malformed };

// Feeds the buffered bytes to `parser` without waiting for more. A body announced longer than
// `limit` is OverLimit without being read.
BufferedBody take_buffered_body(Connection& c, RequestParser& parser, std::size_t limit);

// The rest of a Pending body, read when the route asks for it (RequestContext::read_body): charges
// `budget` (when set) with the declared length, or a chunked body as it grows, then sends
// "100 Continue" when the client expects it and reads until `deadline`. A body over the budget
// fails with 503 and the budget's Retry-After; a body not received in time with
// `timeout_status`, or 503 when the request's own deadline passed first. The charge is released
// when the reader is destroyed, with the request.
class BodyReader final : public BodySource {
 public:
  enum class State { Unread, Complete, OverLimit, Failed };

  BodyReader(ConnectionPtr c, std::uint64_t task, RequestParser& parser, std::size_t limit,
             Clock::time_point deadline, unsigned timeout_status,
             std::shared_ptr<BodyBudget> budget = nullptr);

  asio::awaitable<bool> read(RequestContext& ctx) override;

  State state() const { return state_; }
  // When Failed: the answer (0: the client is gone).
  unsigned failure_status() const { return failure_status_; }
  // When Failed: whether the body was refused for the budget rather than lost or late.
  bool over_budget() const { return retry_after_ >= 0; }
  // When Failed (and the status is not 0): the answer to send, with Retry-After when over budget.
  Response failure_response() const {
    return body_failure_response(failure_status_,
                                 retry_after_ > 0 ? static_cast<unsigned>(retry_after_) : 0);
  }

 private:
  bool fail(RequestContext& ctx, unsigned status);
  bool refuse(RequestContext& ctx);  // over the budget

  const ConnectionPtr c_;
  const std::uint64_t task_;  // the serving task that read the head
  RequestParser& parser_;
  const std::size_t limit_;
  const Clock::time_point deadline_;
  const unsigned timeout_status_;
  BodyBudget::Charge charge_;
  State state_ = State::Unread;
  unsigned failure_status_ = 0;
  int retry_after_ = -1;  // when refused for the budget: its Retry-After (0: none)
};

// Closes the connection: FIN first; with `linger`, what the client still sends is read and
// dropped for up to a second (at most 4 MiB), so that it reads the answer rather than a reset.
asio::awaitable<void> close_connection(ConnectionPtr c, bool linger);

}  // namespace larkspur::http
