// What a route answers (Response: plain, chunked or an event stream) and the function types the
// router composes (Handler, Layer). A handler sees the request as a RequestContext
// (http/request_context.hpp); this header only names it, so the router and the query-string
// helpers can use these types without the request's vocabulary.
//
// Thread safety: Response values are moved, never shared.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/channel.hpp"

namespace larkspur::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace asio = boost::asio;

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

struct RequestContext;  // http/request_context.hpp

using Handler = std::function<asio::awaitable<Response>(RequestContext&)>;
// A middleware: gets the request and the rest of the chain, and returns the response.
// `next` stays valid for as long as the router lives; copy it to use it beyond that.
using Layer = std::function<asio::awaitable<Response>(RequestContext&, const Handler& next)>;

}  // namespace larkspur::http
