// The request as a handler sees it (RequestContext: the head and body as read, the route's path
// parameter, the spans, the deadline), its body source, and the request-target helpers.
// Including this header also brings in what a route handler or a layer needs besides:
// Response, Handler and Layer (http/response.hpp), the Router and the query-string helpers.
//
// Thread safety: a RequestContext belongs to the one request task handling it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "http/query.hpp"     // IWYU pragma: export
#include "http/response.hpp"  // IWYU pragma: export
#include "http/router.hpp"    // IWYU pragma: export
#include "logging/log.hpp"

namespace larkspur::http {

// Headers and body as read from the connection.
using Request = bhttp::request<bhttp::string_body>;

// A request's answer deadline (ServerOptions::request_timeout), watched by the connection that
// read the request: when the handler has not answered by then, the connection answers 503 itself
// and goes on serving, while the handler finishes alone and its answer is dropped.
struct RequestDeadline {
  std::chrono::steady_clock::time_point at = std::chrono::steady_clock::time_point::max();
  bool expired = false;  // the connection has answered 503; the handler's answer is dropped
};

// The unread rest of a request body, held by the connection that read the request's head. The
// server reads the head, runs the layers (request ID, access control, time-out), and reads the
// body only when the route asks for it, so nothing is buffered for a request that is refused.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads the rest of the body into ctx.request.body(), up to the router's limit. True when the
  // body is complete. False when it is over the limit (ctx.body_over_limit set, the rest is not
  // read) or when the connection failed, timed out or sent a malformed body
  // (ctx.body_failure_status): the connection then answers that status whatever the handler
  // returns, and closes.
  virtual asio::awaitable<bool> read(RequestContext& ctx) = 0;
};

struct RequestContext {
  Request request;               // the body is complete once read_body() has returned true
  bool body_over_limit = false;  // the body exceeded the router's limit and was not read in full

  // Set while the body is unread; null once it is read or when the router is driven directly
  // with a complete request.
  BodySource* body_source = nullptr;

  // Reads the body unless it is already read (see BodySource::read); later calls repeat the first
  // call's answer. Routes registered with BodyRead::BeforeHandler have it read before the handler
  // runs; BodyRead::ByHandler routes call it themselves, after their own checks.
  asio::awaitable<bool> read_body();
  bool body_failed = false;  // read_body() answered false without body_over_limit
  // When body_failed: the status the connection answers with (408 body too slow, 503 request
  // time-out or body budget full, 400 malformed body; 0 when the client is gone). See
  // body_unread_response().
  unsigned body_failure_status = 0;
  // When the body was refused for the body budget: the Retry-After of the 503 (0: none).
  unsigned body_retry_after_secs = 0;

  std::string_view path() const;   // the target without the query ("/" when empty)
  std::string_view query() const;  // the text after '?', possibly empty

  std::string path_param;  // the router's path parameter (percent-decoded), for "{name}" routes
  // The route answering the request (Router::Match::route; Router::route_count() for the 404/405
  // answer), set by Router::handle.
  std::size_t route = 0;

  logging::SpanContext spans;  // the enabled spans enclosing this request; layers push and pop
  const logging::SpanContext* span_ptr() const { return spans.spans.empty() ? nullptr : &spans; }

  // When the request head had been read; time-outs are measured from here.
  std::chrono::steady_clock::time_point received_at = std::chrono::steady_clock::now();

  // Set by the server for the duration of the request (null when a router is driven directly).
  RequestDeadline* deadline = nullptr;

  // The client's IP address, set by the server (unspecified when a router is driven directly).
  asio::ip::address peer;
};

// The path of a request target, as RequestContext::path() gives it.
std::string_view target_path(std::string_view target);

}  // namespace larkspur::http
