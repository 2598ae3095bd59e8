#include "http/response_writer.hpp"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/status.hpp>
#include <exception>
#include <string>

#include "util/json_text.hpp"

namespace larkspur::http {

namespace {

// The server's own events (escaped exceptions, failed body producers), outside the service's
// targets.
constexpr std::string_view kTarget = "http::server";
constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
// Small pieces of a chunked body are gathered into writes of at least this size. A write is one
// turn of the thread: larger writes save system calls, smaller ones leave the other connections
// more turns while a large answer is written (at 64 KiB a reader dumping back to back leaves
// writers about 80 % of their pace, at 256 KiB about 60 %).
constexpr std::size_t kMinChunkWrite = 64 * 1024;

bool no_body_status(unsigned status) { return status / 100 == 1 || status == 204 || status == 304; }

// How the response body is framed on the wire.
enum class Framing { Length, Chunked, None };

// Writes the status line and the headers of `r` into `out`: the handler's headers in order, then
// Connection (only when it differs from the version's default), then the framing header.
void append_head(std::string& out, const Response& r, unsigned version, bool keep_alive,
                 Framing framing, std::size_t content_length) {
  out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  util::append_uint(out, r.status);
  out.push_back(' ');
  out += bhttp::obsolete_reason(bhttp::int_to_status(r.status));
  out += "\r\n";
  for (const auto& [name, value] : r.headers) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  if (version >= 11 && !keep_alive) out += "Connection: close\r\n";
  if (version < 11 && keep_alive) out += "Connection: keep-alive\r\n";
  switch (framing) {
    case Framing::Length:
      out += "Content-Length: ";
      util::append_uint(out, content_length);
      out += "\r\n";
      break;
    case Framing::Chunked:
      out += "Transfer-Encoding: chunked\r\n";
      break;
    case Framing::None:
      break;
  }
  out += "\r\n";
}

// Writes `buffers` completely: first straight away (a small answer normally fits in the socket's
// send buffer, so no asynchronous operation is needed), then the rest asynchronously. Each wait
// for the peer to take more bytes may last up to the send time-out; then the write fails with
// beast::error::timeout (the watchdog has cancelled it).
template <class Buffers>
asio::awaitable<beast::error_code> write_all(ConnectionPtr c, const Buffers& buffers) {
  beast::error_code ec;
  const std::size_t total = asio::buffer_size(buffers);
  const std::size_t n = c->socket.write_some(buffers, ec);
  if (!ec && n == total) co_return ec;
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
  beast::buffers_suffix<Buffers> rest(buffers);
  std::size_t left = total - (ec ? 0 : n);
  rest.consume(total - left);
  while (left > 0) {
    c->deadline = Clock::now() + c->send_timeout;
    auto [wec, written] = co_await c->socket.async_write_some(rest, kUseTuple);
    c->deadline = kNever;
    if (c->timed_out) {
      c->timed_out = false;
      co_return beast::error::timeout;
    }
    if (wec) co_return wec;
    rest.consume(written);
    left -= written;
  }
  co_return beast::error_code{};
}

}  // namespace

asio::awaitable<beast::error_code> write_text(ConnectionPtr c, std::string_view text) {
  co_return co_await write_all(c, asio::const_buffer(text.data(), text.size()));
}

asio::awaitable<beast::error_code> write_empty(ConnectionPtr c, unsigned status) {
  c->out.clear();
  append_head(c->out, Response::empty(status), 11, false, Framing::Length, 0);
  co_return co_await write_all(c, asio::const_buffer(c->out.data(), c->out.size()));
}

namespace {

asio::awaitable<beast::error_code> write_plain(ConnectionPtr c, Response& r, unsigned version,
                                               bool head, bool keep_alive) {
  c->out.clear();
  const bool has_body = !no_body_status(r.status);
  append_head(c->out, r, version, keep_alive, has_body ? Framing::Length : Framing::None,
              r.body.size());
  if (head || !has_body || r.body.empty()) co_return co_await write_text(c, c->out);
  const std::array<asio::const_buffer, 2> parts{asio::buffer(c->out), asio::buffer(r.body)};
  co_return co_await write_all(c, parts);
}

// Writes the head of a chunked (HTTP/1.1) or close-delimited (HTTP/1.0) response.
asio::awaitable<beast::error_code> write_stream_head(ConnectionPtr c, const Response& r,
                                                     unsigned version, bool keep_alive) {
  c->out.clear();
  append_head(c->out, r, version, keep_alive && version >= 11,
              version >= 11 ? Framing::Chunked : Framing::None, 0);
  co_return co_await write_text(c, c->out);
}

asio::awaitable<beast::error_code> write_piece(ConnectionPtr c, const std::string& piece,
                                               bool chunked) {
  if (piece.empty()) co_return beast::error_code{};
  if (chunked) co_return co_await write_all(c, bhttp::make_chunk(asio::buffer(piece)));
  co_return co_await write_text(c, piece);
}

asio::awaitable<beast::error_code> write_last_chunk(ConnectionPtr c) {
  co_return co_await write_text(c, "0\r\n\r\n");
}

// Returns whether the connection may carry another request.
asio::awaitable<bool> write_chunks(ConnectionPtr c, Response& r, unsigned version,
                                   bool keep_alive) {
  const bool chunked = version >= 11;
  if (co_await write_stream_head(c, r, version, keep_alive)) co_return false;
  std::string piece, next;
  for (bool more = true; more;) {
    piece.clear();
    try {
      // Small pieces are gathered into one write of at least kMinChunkWrite bytes. (Each call
      // gets a cleared string: producers may assign rather than append.)
      more = r.chunks(piece);
      while (more && piece.size() < kMinChunkWrite) {
        next.clear();
        more = r.chunks(next);
        piece += next;
      }
    } catch (...) {
      LK_ERROR(kTarget, "response body producer failed",
               {"error", logging::exception_text(std::current_exception())});
      co_return false;  // the client sees a truncated body
    }
    if (co_await write_piece(c, piece, chunked)) co_return false;
    // A client that reads as fast as we write never makes a write wait: step aside between
    // pieces so that the other connections on this thread are served meanwhile.
    if (more) co_await asio::post(c->ex, asio::use_awaitable);
  }
  if (!chunked) co_return false;
  co_return !co_await write_last_chunk(c) && keep_alive;
}

// Reads (and drops) whatever the client sends while an event stream is written; notices EOF.
asio::awaitable<void> watch_peer(ConnectionPtr c) {
  std::array<char, 1024> scratch;
  for (;;) {
    auto [ec, n] = co_await c->socket.async_read_some(asio::buffer(scratch), kUseTuple);
    if (ec) break;
  }
  c->peer_gone = true;
  if (c->stream_wakeup != nullptr) c->stream_wakeup->notify();
}

asio::awaitable<void> write_event_stream(ConnectionPtr c, Response& r, unsigned version) {
  const bool chunked = version >= 11;
  if (co_await write_stream_head(c, r, version, false)) co_return;
  EventStream& es = *r.events;
  util::Notifier& notifier = es.events.notifier();
  c->stream_wakeup = &notifier;
  c->peer_gone = false;
  asio::co_spawn(c->ex, watch_peer(c), logging::LogTaskFailure{kTarget, "watch"});

  bool finished = false;  // the events channel was closed and drained
  bool failed = false;
  auto deadline = Clock::now() + es.keepalive.value_or(Clock::duration::zero());
  std::string item;
  while (!c->peer_gone && !c->draining && !failed) {
    const auto status = es.events.try_receive(item);
    if (status == util::ReceiveStatus::Closed) {
      finished = true;
      break;
    }
    if (status == util::ReceiveStatus::Item) {
      failed = static_cast<bool>(co_await write_piece(c, item, chunked));
      co_await asio::post(c->ex, asio::use_awaitable);  // as between pieces of a chunked body
      if (es.keepalive) deadline = Clock::now() + *es.keepalive;
      continue;
    }
    if (!es.keepalive) {
      co_await notifier.wait();
      continue;
    }
    const auto now = Clock::now();
    if (now >= deadline) {
      failed = static_cast<bool>(co_await write_piece(c, es.keepalive_text, chunked));
      deadline = Clock::now() + *es.keepalive;
      continue;
    }
    co_await notifier.wait(deadline - now);
  }
  c->stream_wakeup = nullptr;
  r.events.reset();  // drops the receiver and the guard
  // A clean end (channel closed, or graceful shutdown) gets the terminating chunk.
  if ((finished || c->draining) && chunked && !c->peer_gone && !c->aborted) {
    co_await write_last_chunk(c);
  }
}

}  // namespace

asio::awaitable<bool> write_response(ConnectionPtr c, Response& r, unsigned version, bool head,
                                     bool keep_alive) {
  if (r.events && !head) {
    co_await write_event_stream(c, r, version);
    co_return false;
  }
  if (r.events || r.chunks) {
    r.events.reset();
    if (head) {
      const auto ec = co_await write_stream_head(c, r, version, keep_alive);
      co_return !ec && keep_alive && version >= 11;
    }
    co_return co_await write_chunks(c, r, version, keep_alive);
  }
  const auto ec = co_await write_plain(c, r, version, head, keep_alive);
  co_return !ec && keep_alive;
}

}  // namespace larkspur::http
