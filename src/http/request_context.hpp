// The vocabulary of the HTTP layer: the request as read (RequestContext), the answer a handler
// returns (Response, plain, chunked or an event stream), and the Handler and Layer types the
// router composes. Including this header also brings in the Router and the query-string helpers,
// which is all a route handler or a layer needs.
//
// Thread safety: a RequestContext belongs to the one request task handling it; Response values
// are moved, never shared.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "logging/log.hpp"
#include "util/channel.hpp"

namespace larkspur::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace asio = boost::asio;

// Headers and body as read from the connection.
using Request = bhttp::request<bhttp::string_body>;

// A text/event-stream response body. The connection writes each string taken from `events`
// (already formatted SSE text such as "data: ...\n\n") as soon as it arrives and, when
// `keepalive` is set, writes `keepalive_text` whenever `keepalive` has passed without anything
// written. The stream ends when `events` is closed and drained, when the client disconnects, or
// when the server shuts down or closes all connections; the connection then destroys the stream
// (drops `events` and `guard`) and closes the connection.
// REQUIRES: the Notifier of `events` was created on the connection's executor
// (`co_await asio::this_coro::executor` inside the handler).
struct EventStream {
  util::Receiver<std::string> events;
  std::optional<std::chrono::steady_clock::duration> keepalive;
  std::string keepalive_text;  // e.g. ": larkspur-keepalive\n\n"
  std::shared_ptr<void>
      guard;  // released when the stream ends (disconnect signal, keep-open Sender)
};

struct Response {
  unsigned status = 200;
  // Written in this order after the status line; the connection adds only Content-Length or
  // Transfer-Encoding and Connection. Add Content-Type yourself.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // used when neither `chunks` nor `events` is set

  // Streamed body, written with chunked transfer encoding: each call appends the next piece to
  // `out` (which the connection has cleared) and returns false once nothing more follows; the
  // pieces appended by that last call are still written. For documents too large to build at
  // once: produce them piece by piece (e.g. 64 KiB at a time). Not called for HEAD.
  std::function<bool(std::string& out)> chunks;

  std::optional<EventStream> events;  // set => event stream (takes precedence over `chunks`)

  static Response text(unsigned status, std::string body,
                       std::string content_type = "text/plain; charset=utf-8");
  static Response json(unsigned status, std::string body);  // Content-Type "application/json"
  static Response empty(unsigned status);                   // no body, no Content-Type

  // Sets header `name` to `value`, replacing any header of that name (case-insensitive).
  void set_header(std::string_view name, std::string value);
  // The first header named `name` (case-insensitive), or nullptr.
  const std::string* find_header(std::string_view name) const;
};

// A request's answer deadline (ServerOptions::request_timeout), watched by the connection that
// read the request: when the handler has not answered by then, the connection answers 503 itself
// and goes on serving, while the handler finishes alone and its answer is dropped.
struct RequestDeadline {
  std::chrono::steady_clock::time_point at = std::chrono::steady_clock::time_point::max();
  bool expired = false;  // the connection has answered 503; the handler's answer is dropped
};

struct RequestContext;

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

using Handler = std::function<asio::awaitable<Response>(RequestContext&)>;
// A middleware: gets the request and the rest of the chain, and returns the response.
// `next` stays valid for as long as the router lives; copy it to use it beyond that.
using Layer = std::function<asio::awaitable<Response>(RequestContext&, const Handler& next)>;

}  // namespace larkspur::http

// Handlers get the router and the query-string helpers with this header.
#include "http/query.hpp"   // IWYU pragma: export
#include "http/router.hpp"  // IWYU pragma: export
