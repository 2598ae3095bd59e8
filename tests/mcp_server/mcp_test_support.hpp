// Test support for the MCP server: the real storage engine (support/engine.hpp), a log capture,
// payload texts, and a small Beast client (plain requests and event streams) for the loopback
// tests. Everything runs on the engine's one io_context, driven to completion by run().
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "http/server.hpp"
#include "logging/log.hpp"
#include "mcp_server/mcp_server.hpp"
#include "models/stats.hpp"
#include "service/app_state.hpp"
#include "service/query_service.hpp"
#include "storage/dispatcher.hpp"
#include "support/engine.hpp"
#include "support/stats_fixtures.hpp"
#include "util/version.hpp"

namespace larkspur::mcp_server::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// The server's answer to initialize with id 1, as it writes it (the version from util/version.hpp).
inline std::string initialize_answer() {
  // The expected answer text has the protocol version written in and the server version spliced
  // from util::kVersion, so it follows the build's version.
  return R"({"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2025-06-18","serverInfo":{"name":"larkspur","version":")" +
         std::string(util::kVersion) + R"("}},"id":1})";
}

// A client payload (see test::payload_text) whose "sent" and "uptime_ms" (1000 + sent) tell
// records apart.
inline std::string client_payload(const std::string& tag, std::uint64_t sent = 1) {
  // With sent 5 the payload carries sent "5" and uptime_ms "1005"; sent defaults to 1.
  return test::payload_text<models::ClientStats>(
      tag, {{"uptime_ms", std::to_string(1000 + sent)}, {"sent", std::to_string(sent)}});
}

inline std::string server_payload(const std::string& tag) {
  return test::payload_text<models::ServerStats>(tag);
}

// Captures every log line (DEBUG and up) as parsed JSON while it lives.
class LogCapture {
 public:
  // Switches logging to JSON at debug level and hands each line, parsed, to this object. The sink
  // captures this, which is why the destructor removes it and copying is deleted.
  LogCapture() {
    logging::configure_for_tests(logging::Format::Json, *logging::Filter::parse("debug"));
    logging::set_test_sink(
        [this](std::string_view line) { lines_.push_back(nlohmann::json::parse(line)); });
  }
  // Detaches the sink first, then turns logging off again, the quiet state QuietLogs sets up.
  ~LogCapture() {
    logging::set_test_sink(nullptr);
    logging::configure_for_tests(logging::Format::Json, *logging::Filter::parse("off"));
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines with this message, in order.
  std::vector<nlohmann::json> with_message(std::string_view message) const {
    std::vector<nlohmann::json> out;
    for (const auto& l : lines_) {
      // Matches on the exact text of fields.message.
      if (l["fields"]["message"] == message) out.push_back(l);
    }
    return out;
  }
  void clear() { lines_.clear(); }

 private:
  std::vector<nlohmann::json> lines_;
};

// Tests log nothing unless they capture the lines.
class QuietLogs : public ::testing::Environment {
 public:
  // Runs before the tests, so tests log nothing unless a LogCapture turns logging on.
  void SetUp() override {
    logging::configure_for_tests(logging::Format::Json, *logging::Filter::parse("off"));
  }
};
// The inline variable's initializer registers the environment during static initialization, before
// the tests run; gtest takes ownership of the new object.
inline ::testing::Environment* const kQuietLogs =
    ::testing::AddGlobalTestEnvironment(new QuietLogs);

using test::Engine;
using test::small_storage;

struct Reply {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Header names compare case-insensitively; with repeated names the first value is returned, and
  // nullopt when none matches.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
      if (beast::iequals(n, name)) return v;
    }
    return std::nullopt;
  }
};

using Headers = std::vector<std::pair<std::string, std::string>>;

inline Reply to_reply(const bhttp::response<bhttp::string_body>& res) {
  Reply r;
  r.status = res.result_int();
  // Copies every field in order, repeated names included.
  for (const auto& f : res) r.headers.emplace_back(f.name_string(), f.value());
  r.body = res.body();
  return r;
}

inline bhttp::request<bhttp::string_body> make_request(bhttp::verb method, std::string target,
                                                       const Headers& headers, std::string body) {
  // 11 means HTTP/1.1; Host is always set to the loopback address, and prepare_payload then sets
  // the framing headers from the body.
  bhttp::request<bhttp::string_body> req{method, target, 11};
  req.set(bhttp::field::host, "127.0.0.1");
  for (const auto& [n, v] : headers) req.insert(n, v);  // insert: repeated names stay repeated
  req.body() = std::move(body);
  req.prepare_payload();
  return req;
}

// One request on a connection of its own.
inline asio::awaitable<Reply> http_call(tcp::endpoint ep, bhttp::verb method, std::string target,
                                        Headers headers = {}, std::string body = {}) {
  // Each call opens a fresh connection, so requests never share a connection.
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  co_await stream.async_connect(ep, asio::use_awaitable);
  auto req = make_request(method, std::move(target), headers, std::move(body));
  co_await bhttp::async_write(stream, req, asio::use_awaitable);
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  // body_limit(none) removes the parser's default size limit.
  parser.body_limit(boost::none);  // large tool results
  co_await bhttp::async_read(stream, buffer, parser, asio::use_awaitable);
  beast::error_code ignored;
  // Errors from the shutdown are ignored; the reply is already parsed by then.
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  co_return to_reply(parser.get());
}

// An event-stream response read event by event.
class EventStreamClient {
 public:
  static asio::awaitable<std::unique_ptr<EventStreamClient>> open(tcp::endpoint ep,
                                                                  std::string target,
                                                                  Headers headers = {}) {
    auto c = std::make_unique<EventStreamClient>(co_await asio::this_coro::executor);
    co_await c->stream_.async_connect(ep, asio::use_awaitable);
    auto req = make_request(bhttp::verb::get, std::move(target), headers, {});
    co_await bhttp::async_write(c->stream_, req, asio::use_awaitable);
    c->parser_.body_limit(boost::none);
    // Only the header is read here; the body stays in the parser and next_event pulls it in piece
    // by piece, so a stream that never ends does not block open.
    co_await bhttp::async_read_header(c->stream_, c->buffer_, c->parser_, asio::use_awaitable);
    c->head_ = to_reply(c->parser_.get());
    co_return c;
  }

  explicit EventStreamClient(asio::any_io_executor ex) : stream_(std::move(ex)) {}

  const Reply& head() const { return head_; }

  // The next event (its text up to and including the blank line), or nullopt at the end of the
  // stream.
  asio::awaitable<std::optional<std::string>> next_event() {
    for (;;) {
      // The parser appends to one growing body string, and consumed_ marks where the next event
      // starts. With body "a\n\nb" and consumed_ 0, end is 1, "a\n\n" is returned, consumed_
      // becomes 3, and "b" waits for more data.
      std::string& body = parser_.get().body();
      const auto end = body.find("\n\n", consumed_);
      if (end != std::string::npos) {
        std::string event = body.substr(consumed_, end + 2 - consumed_);
        consumed_ = end + 2;
        co_return event;
      }
      // Once the message is complete and no full event is left, the stream has ended, and any
      // trailing partial event is dropped.
      if (parser_.is_done()) co_return std::nullopt;
      auto [ec, n] = co_await bhttp::async_read_some(stream_, buffer_, parser_,
                                                     asio::as_tuple(asio::use_awaitable));
      // Any read error, such as the server closing the connection, is treated as the end of the
      // stream.
      if (ec) co_return std::nullopt;
    }
  }

  // Shuts down and closes the socket, ignoring errors, so the server sees the disconnect; later
  // reads then fail and next_event returns nullopt.
  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
  }

 private:
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  bhttp::response_parser<bhttp::string_body> parser_;
  Reply head_;
  // Offset in the parsed body up to which events have been handed out.
  std::size_t consumed_ = 0;
};

// Waits (in small steps, at most about 5 s) until `done()` holds; returns whether it did.
template <class Pred>
asio::awaitable<bool> eventually(Pred done) {
  // 5000 steps of 1 ms give about 5 s, and each wait yields to the io_context so the server can
  // make progress; after the last step done() is checked once more.
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (int i = 0; i < 5000; ++i) {
    if (done()) co_return true;
    timer.expires_after(std::chrono::milliseconds(1));
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return done();
}

// The MCP router served on a loopback port of the engine's io_context.
class McpHarness {
 public:
  explicit McpHarness(std::optional<std::string> secret = std::nullopt, bool allow_collect = true,
                      McpRouterOptions options = {},
                      storage::DispatcherOptions storage = small_storage(),
                      std::size_t max_streams = kMaxOpenStreams)
      : engine(storage) {
    // Builds the state the router needs: the app with the given secret, a fresh session registry,
    // the collect flag and a limit of max_streams. The registry and the limit are also kept in
    // public members so tests can inspect them.
    auto state = std::make_shared<McpState>();
    state->app = engine.app_with_secret(std::move(secret));
    state->sessions = std::make_shared<SessionRegistry>();
    state->allow_collect = allow_collect;
    state->streams = std::make_shared<StreamLimit>(max_streams);
    sessions = state->sessions;
    streams = state->streams;
    // Port 0 picks a free port, and the bound one is read back into endpoint; a bind failure
    // throws, as no test here can go on without a server.
    auto bound = http::Server::bind(engine.executor(), {asio::ip::make_address("127.0.0.1"), 0},
                                    mcp_router(std::move(state), options), http::ServerOptions{});
    if (!bound) throw std::runtime_error(bound.error());
    server_ = std::move(bound.value());
    endpoint = server_->local_endpoint();
    // Runs serve() on the engine's executor; the completion handler sets served_ whether serve
    // ends normally or with an exception.
    asio::co_spawn(engine.executor(), server_->serve(),
                   [this](std::exception_ptr) { served_ = true; });
  }
  ~McpHarness() {
    // close_all ends serving, and the destructor then drives the io_context until served_ is set,
    // so the completion handler, which captures this, has run before the harness goes away.
    server_->close_all();
    engine.drive_until([this] { return served_; });
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    return engine.run(std::move(task));
  }
  void run(asio::awaitable<void> task) { engine.run(std::move(task)); }

  // Stores client records 0..count-1 (client_payload(tag_of(i), i)) through the service.
  template <class TagOf>
  void insert_client_records(std::uint64_t count, TagOf tag_of) {
    // Record i gets sent i and uptime_ms 1000 + i, so records can be told apart; value() expects
    // each payload to parse.
    for (std::uint64_t i = 0; i < count; ++i) {
      run(service::insert_record(
          *engine.app(), models::parse_stats_payload(client_payload(tag_of(i), i)).value()));
    }
  }

  Engine engine;
  std::shared_ptr<SessionRegistry> sessions;
  std::shared_ptr<StreamLimit> streams;
  tcp::endpoint endpoint;

 private:
  std::shared_ptr<http::Server> server_;
  bool served_ = false;
};

// Accept names both reply kinds the streamable endpoint may use, and Content-Type declares the
// body JSON.
inline const Headers kMcpHeaders = {{"Accept", "application/json, text/event-stream"},
                                    {"Content-Type", "application/json"}};

// "Basic " + Base64 of "user:password" (short ASCII texts only).
inline std::string basic(std::string_view user, std::string_view password) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string in = std::string(user) + ":" + std::string(password);
  std::string out = "Basic ";
  // Each group of up to three bytes becomes four characters: the 24-bit value n is cut into four
  // 6-bit indices into the Base64 alphabet, and positions beyond the input become '='. For "mcp:"
  // (4 bytes) the second group has one byte and ends in "==", giving "Basic " plus 8 characters.
  for (std::size_t i = 0; i < in.size(); i += 3) {
    std::uint32_t n = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) n |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) n |= static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

// Accepts exactly ten lowercase hex digits, the form of the id "0123456789" used in the tests.
inline bool is_session_id(std::string_view s) {
  return s.size() == 10 && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace larkspur::mcp_server::testing
