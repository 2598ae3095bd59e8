// End-to-end reliability tests of the MCP listener: a collect flood over the Streamable HTTP
// transport against tiny storage channels, SSE clients that never read their streams, requests
// nested a million levels deep, and large query results on both transports while /health is
// probed and memory is watched. Each test runs the real binary on free loopback ports and stops it
// before returning. Figures worth quoting are printed on lines starting with "RELIABILITY:".
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/flood.hpp"
#include "support/load_support.hpp"
#include "support/service_process.hpp"
#include "support/temp_dir.hpp"

namespace larkspur::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string kBusyText = "Error: server overloaded, try again later";

// The HTTP API on `port` and the MCP listener, with collect allowed, on `mcp_port`.
// `sections`: further members of the top-level object, each with its leading comma.
std::string mcp_config(int port, int mcp_port, const std::string& sections = "") {
  return R"({"network":{"listen_address":"127.0.0.1","port":)" + std::to_string(port) +
         R"(},"mcp":{"enabled":true,"listen_address":"127.0.0.1","port":)" +
         std::to_string(mcp_port) + R"(,"allow_collect":true})" + sections + "}";
}

std::string jsonrpc(int id, const std::string& method, const nlohmann::json& params) {
  nlohmann::json msg = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.is_null()) msg["params"] = params;
  return msg.dump();
}

std::string tool_call(int id, const std::string& tool, const nlohmann::json& arguments) {
  return jsonrpc(id, "tools/call", {{"name", tool}, {"arguments", arguments}});
}

// The headers of a POST /mcp, in session `session` unless it is empty.
std::vector<std::pair<std::string, std::string>> mcp_headers(const std::string& session) {
  std::vector<std::pair<std::string, std::string>> headers = {
      {"Content-Type", "application/json"},
      {"Accept", "application/json, text/event-stream"},
      {"MCP-Protocol-Version", "2025-06-18"}};
  if (!session.empty()) headers.emplace_back("Mcp-Session-Id", session);
  return headers;
}

// initialize, then notifications/initialized, on `c`: the session ID, or nullopt (with a failure
// recorded) if refused.
std::optional<std::string> mcp_handshake(HttpConnection& c) {
  auto init = c.request("POST", "/mcp",
                        jsonrpc(1, "initialize",
                                {{"protocolVersion", "2025-06-18"},
                                 {"capabilities", nlohmann::json::object()},
                                 {"clientInfo", {{"name", "reliability"}, {"version", "1"}}}}),
                        mcp_headers(""));
  if (!init || init->status != 200) {
    ADD_FAILURE() << "initialize not answered 200";
    return std::nullopt;
  }
  const auto session = init->header("mcp-session-id");
  static const std::regex kSessionId("[0-9a-f]{10}");  // built once: writers run this at once
  if (!session || !std::regex_match(*session, kSessionId)) {
    ADD_FAILURE() << "initialize without a session ID";
    return std::nullopt;
  }
  auto done = c.request("POST", "/mcp", R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
                        mcp_headers(*session));
  if (!done || done->status != 202) {
    ADD_FAILURE() << "notifications/initialized not answered 202";
    return std::nullopt;
  }
  return session;
}

// A Streamable HTTP client on one keep-alive connection.
class McpClient {
 public:
  explicit McpClient(int mcp_port) : conn_(mcp_port) {}

  bool connected() const { return conn_.connected(); }

  // See mcp_handshake; false if refused.
  bool handshake() {
    auto session = mcp_handshake(conn_);
    if (!session) return false;
    session_ = *session;
    return true;
  }

  std::optional<HttpResponse> post(const std::string& body) {
    return conn_.request("POST", "/mcp", body, mcp_headers(session_));
  }

 private:
  HttpConnection conn_;
  std::string session_;
};

// What one tools/call answer on POST /mcp was.
struct ToolAnswer {
  enum Kind { Ok, Failed, Malformed } kind = Malformed;
  std::string text;  // the tool result's text (Ok, Failed) or a description (Malformed)
};

ToolAnswer read_tool_answer(const HttpResponse& r, int id) {
  if (r.status != 200) return {ToolAnswer::Malformed, "status " + std::to_string(r.status)};
  const auto doc = nlohmann::json::parse(r.body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || doc.value("jsonrpc", "") != "2.0" ||
      doc.value("id", -1) != id || !doc.contains("result")) {
    return {ToolAnswer::Malformed, "body: " + r.body};
  }
  const auto& result = doc["result"];
  if (result.size() != 2 || !result.contains("isError") || !result["isError"].is_boolean() ||
      !result.contains("content") || result["content"].size() != 1 ||
      result["content"][0].value("type", "") != "text" || !result["content"][0].contains("text") ||
      !result["content"][0]["text"].is_string()) {
    return {ToolAnswer::Malformed, "result: " + r.body};
  }
  return {result["isError"].get<bool>() ? ToolAnswer::Failed : ToolAnswer::Ok,
          result["content"][0]["text"].get<std::string>()};
}

std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

// Waits until the output holds `needle` at least `n` times; the count seen last.
std::size_t wait_count(const ServiceProcess& proc, const std::string& needle, std::size_t n,
                       milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::size_t seen = 0;
  while ((seen = count_of(proc.out(), needle)) < n && Clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  return seen;
}

// ---------------------------------------------------------------------------------------------
// Overload through MCP: tiny storage channels, many concurrent collect calls, two worker threads
// and every insert synced to disk before its answer (so actors fall behind). Every answer is a
// stored sequence number or the overload tool error, and exactly the acknowledged records are
// stored.

TEST(McpReliability, CollectFloodAnswersStoredOrOverloadedAndLosesNothingAcknowledged) {
  constexpr int kConnections = 48;
  constexpr int kCallsPerConnection = 60;
  constexpr int kTags = 4;
  const int port = free_port();
  const int mcp_port = free_port();
  test::TempDir dir("larkspur-mcp-overload");
  ServiceProcess proc(
      LARKSPUR_BINARY,
      mcp_config(port, mcp_port,
                 R"(,"storage":{"client":{"count":8,"buffer_length":100000}},)"
                 R"("backpressure":{"handler_channel_size":2,"actor_channel_size":2,)"
                 R"("retry_after_secs":3},"persistence":{"dir":")" +
                     dir.path() + R"(","flush_interval_ms":0})"),
      {}, {"LARKSPUR_LOG=info", "NO_COLOR=1", "LARKSPUR_WORKER_THREADS=2"});
  ASSERT_TRUE(proc.wait_ready(port)) << proc.err();
  ASSERT_TRUE(proc.wait_ready(mcp_port)) << proc.out();

  HealthProbe health(port);
  FloodOptions o;
  o.port = mcp_port;
  o.writers = kConnections;
  o.requests_per_writer = kCallsPerConnection;
  o.tag_prefix = "mcp-flood-";
  o.tags = kTags;
  o.greet = mcp_handshake;
  o.request = [](const FloodSlot& s) {
    const std::string payload = client_payload(s.tag, 1 + static_cast<std::uint64_t>(s.index));
    return request_text("POST", "/mcp", tool_call(100 + s.index, "collect", {{"payload", payload}}),
                        mcp_headers(s.session));
  };
  o.classify = [](const FloodSlot& s, const HttpResponse& r) {
    const ToolAnswer a = read_tool_answer(r, 100 + s.index);
    if (a.kind == ToolAnswer::Ok) {
      const auto doc = nlohmann::json::parse(a.text, nullptr, false);
      if (doc.is_discarded() || doc.size() != 2 || !doc.contains("sequence") ||
          !doc["sequence"].is_number_unsigned() || doc["status"] != "ok") {
        return FloodVerdict{"other", std::nullopt, "success text: " + a.text};
      }
      return FloodVerdict{"stored", doc["sequence"].get<std::uint64_t>(), ""};
    }
    if (a.kind == ToolAnswer::Failed && a.text == kBusyText) {
      return FloodVerdict{"overloaded", std::nullopt, ""};
    }
    return FloodVerdict{"other", std::nullopt, a.text};
  };
  const FloodResult flood = Flood(o).join();
  health.stop();

  expect_flood_served(flood, health);
  EXPECT_GT(flood.tally("overloaded"), 0) << "the flood never overloaded the channels";

  const auto totals = expect_stored_as_acknowledged(port, o.tag_prefix, flood.acknowledged);
  expect_rss_bounded(proc, "after the MCP collect flood");
  EXPECT_EQ(proc.stop(), 0);

  std::printf(
      "RELIABILITY: mcp overload: %d connections x %d tools/call collect over %d tags "
      "(handler_channel_size 2, actor_channel_size 2) in %lld ms: sent %ld, answered %ld "
      "(stored: %d, overloaded: %d, other: %d), failed reads %d\n",
      kConnections, kCallsPerConnection, kTags, flood.elapsed_ms, flood.sent, flood.answered,
      flood.tally("stored"), flood.tally("overloaded"), flood.tally("other"), flood.broken);
  std::printf(
      "RELIABILITY: mcp overload: acknowledged %zu, retrieved by dump %zu; /health %d x 200, "
      "%d other during the flood\n",
      totals.acknowledged, totals.stored, health.ok(), health.bad());
}

// ---------------------------------------------------------------------------------------------
// SSE streams whose clients never read: each session's event channel holds 64 events, after
// which POSTs to that session wait for room; nobody else waits, and memory stays bounded.

TEST(McpReliability, SseClientsThatNeverReadDoNotBlockOthers) {
  constexpr int kStreams = 50;
  constexpr int kPosters = 8;      // streams whose sessions are also sent tool calls
  constexpr int kRecords = 100;    // records in the dumped tag: each event is one dump
  constexpr int kMaxPosts = 2000;  // a session accepting this many never held back
  constexpr std::size_t kChannel = 64;
  const auto blocked_after = milliseconds(1500);  // an unanswered POST counts as waiting
  const int port = free_port();
  const int mcp_port = free_port();
  ServiceProcess proc(LARKSPUR_BINARY,
                      mcp_config(port, mcp_port, R"(,"storage":{"client":{"buffer_length":5000}})"),
                      {}, {"LARKSPUR_LOG=info,larkspur::mcp_server=debug", "NO_COLOR=1"});
  ASSERT_TRUE(proc.wait_ready(port)) << proc.err();
  ASSERT_TRUE(proc.wait_ready(mcp_port)) << proc.out();
  const std::string tag = "sse-bulk";
  {
    HttpConnection c(port);
    std::string batch;
    for (int i = 0; i < kRecords; ++i) batch += post_request(client_payload(tag, 1 + i));
    ASSERT_TRUE(c.send_raw(batch));
    for (int i = 0; i < kRecords; ++i) {
      auto r = c.read_response();
      ASSERT_TRUE(r);
      ASSERT_EQ(r->status, 202);
    }
  }

  // A normal client: /health on the HTTP API and a tool call on POST /mcp, each round on fresh
  // connections; rounds run until the hogs are gone.
  std::atomic<bool> hogging{true};
  std::atomic<int> rounds{0}, round_failures{0};
  std::atomic<long long> worst_round_ms{0};
  std::thread normal([&] {
    while (hogging) {
      const auto start = Clock::now();
      auto h = http_request(port, "GET", "/health");
      McpClient m(mcp_port);
      const bool mcp_ok = m.connected() && m.handshake();
      auto s = mcp_ok ? m.post(tool_call(7, "get_status", {{"tag", tag}, {"type", "client"}}))
                      : std::nullopt;
      const bool good =
          h && h->status == 200 && s && read_tool_answer(*s, 7).kind == ToolAnswer::Ok;
      const auto ms = std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
      round_failures += !good;
      ++rounds;
      long long prev = worst_round_ms;
      while (ms > prev && !worst_round_ms.compare_exchange_weak(prev, ms)) {
      }
      std::this_thread::sleep_for(milliseconds(20));
    }
  });

  // Open every stream; read only the endpoint event of the posters' streams.
  std::vector<std::unique_ptr<HttpConnection>> streams;
  std::vector<std::string> sessions;
  const std::regex endpoint("event: endpoint\r?\ndata: /mcp/message/([0-9a-f]{10})\r?\n");
  for (int i = 0; i < kStreams; ++i) {
    streams.push_back(std::make_unique<HttpConnection>(mcp_port));
    ASSERT_TRUE(streams.back()->connected());
    ASSERT_TRUE(streams.back()->send_raw("GET /mcp/sse HTTP/1.1\r\nHost: t\r\n\r\n"));
    if (i < kPosters) {
      std::string seen;
      std::smatch m;
      const auto deadline = Clock::now() + seconds(5);
      while (!std::regex_search(seen, m, endpoint) && Clock::now() < deadline) {
        seen += streams.back()->read_some(milliseconds(200));
      }
      ASSERT_TRUE(std::regex_search(seen, m, endpoint)) << seen;
      ASSERT_NE(seen.find("text/event-stream"), std::string::npos) << seen;
      sessions.push_back(m[1]);
    }
  }
  ASSERT_EQ(wait_count(proc, "MCP SSE session established", kStreams, seconds(10)),
            std::size_t{kStreams});

  // Each poster sends dump_tag calls to its session one by one until a POST is not answered.
  const std::string call = tool_call(1, "dump_tag", {{"tag", tag}, {"type", "client"}});
  const std::string message_head_tail =
      " HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(call.size()) + "\r\n\r\n";
  std::vector<std::unique_ptr<HttpConnection>> posters;
  std::vector<int> answered(kPosters, 0);
  std::vector<bool> waiting(kPosters, false);
  std::vector<std::string> problems(kPosters);
  {
    std::vector<std::thread> threads;
    for (int p = 0; p < kPosters; ++p) {
      posters.push_back(std::make_unique<HttpConnection>(mcp_port));
      threads.emplace_back([&, p] {
        HttpConnection& c = *posters[p];
        c.read_timeout(blocked_after);
        const std::string post = "POST /mcp/message/" + sessions[p] + message_head_tail + call;
        for (int k = 0; k < kMaxPosts; ++k) {
          if (!c.send_raw(post)) {
            problems[p] = "send failed";
            return;
          }
          auto r = c.read_response();
          if (!r) {
            waiting[p] = true;
            return;
          }
          if (r->status != 200 || !r->body.empty()) {
            problems[p] = "answer " + std::to_string(r->status) + ": " + r->body;
            return;
          }
          ++answered[p];
        }
      });
    }
    for (auto& t : threads) t.join();
  }
  const long rss_held = expect_rss_bounded(proc, "while 8 unread SSE sessions are full");
  std::size_t event_bytes = 0;
  {
    McpClient m(mcp_port);
    ASSERT_TRUE(m.handshake());
    auto r = m.post(call);
    ASSERT_TRUE(r);
    event_bytes = r->body.size();
  }
  for (int p = 0; p < kPosters; ++p) {
    SCOPED_TRACE("poster " + std::to_string(p));
    EXPECT_EQ(problems[p], "");
    EXPECT_TRUE(waiting[p]) << "the session took " << kMaxPosts << " events from a non-reader";
    // The channel alone holds 64 events before a POST has to wait.
    EXPECT_GE(answered[p], static_cast<int>(kChannel));
  }
  // The waiting POSTs hold back no one else: further streams open and other sessions serve.
  {
    HttpConnection extra(mcp_port);
    ASSERT_TRUE(extra.send_raw("GET /mcp/sse HTTP/1.1\r\nHost: t\r\n\r\n"));
    std::string seen;
    const auto deadline = Clock::now() + seconds(5);
    while (seen.find("data: /mcp/message/") == std::string::npos && Clock::now() < deadline) {
      seen += extra.read_some(milliseconds(200));
    }
    EXPECT_NE(seen.find("data: /mcp/message/"), std::string::npos) << seen;
  }

  // The clients go away: each waiting POST is answered 200 (its event dropped with the stream)
  // and the sessions are removed.
  const auto released = Clock::now();
  streams.clear();
  int released_answers = 0;
  for (int p = 0; p < kPosters; ++p) {
    if (!waiting[p]) continue;
    SCOPED_TRACE("poster " + std::to_string(p));
    posters[p]->read_timeout(seconds(10));
    auto r = posters[p]->read_response();
    ASSERT_TRUE(r) << "a POST still waits after its stream was closed";
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "");
    ++released_answers;
  }
  const auto release_ms = std::chrono::duration_cast<milliseconds>(Clock::now() - released).count();
  EXPECT_EQ(wait_count(proc, "MCP SSE session cleaned up on disconnect", kStreams + 1, seconds(10)),
            std::size_t{kStreams + 1});
  for (int p = 0; p < kPosters; ++p) {
    SCOPED_TRACE("poster " + std::to_string(p));
    auto r = posters[p]->request("POST", "/mcp/message/" + sessions[p], call,
                                 {{"Content-Type", "application/json"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(r->body, "Session not found");
  }
  posters.clear();
  hogging = false;
  normal.join();

  EXPECT_GT(rounds, 0);
  EXPECT_EQ(round_failures, 0);
  // Generous: a blocked service would not answer at all.
  EXPECT_LT(worst_round_ms, 2000);
  auto h = http_request(port, "GET", "/health");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200);
  {
    McpClient m(mcp_port);
    ASSERT_TRUE(m.handshake());
    auto r = m.post(tool_call(9, "collect", {{"payload", client_payload(tag, kRecords + 1)}}));
    ASSERT_TRUE(r);
    const ToolAnswer a = read_tool_answer(*r, 9);
    EXPECT_EQ(a.kind, ToolAnswer::Ok) << a.text;
    EXPECT_EQ(a.text, R"({"sequence":)" + std::to_string(kRecords) + R"(,"status":"ok"})");
  }
  expect_rss_bounded(proc, "after the SSE non-readers left");
  EXPECT_EQ(proc.stop(), 0);

  const auto [fewest, most] = std::minmax_element(answered.begin(), answered.end());
  std::printf(
      "RELIABILITY: mcp sse: %d streams never read, %d of them sent dump_tag calls (%zu-byte "
      "answers): %d..%d POSTs answered per session before one waited; RSS %ld KiB then\n",
      kStreams, kPosters, event_bytes, *fewest, *most, rss_held);
  std::printf(
      "RELIABILITY: mcp sse: normal client (/health + MCP get_status) %d rounds, worst %lld ms, "
      "%d failed; %d waiting POSTs answered 200 within %lld ms of the streams closing\n",
      rounds.load(), worst_round_ms.load(), round_failures.load(), released_answers,
      static_cast<long long>(release_ms));
}

// ---------------------------------------------------------------------------------------------
// Requests nested a million levels deep, on both transports: each is answered with the parse
// error, and the service goes on serving.

// The events of an SSE stream read so far, in order: the text of each "data: " line.
class SseReader {
 public:
  explicit SseReader(HttpConnection& c) : c_(c) {}

  // The next message event's data, or nullopt when none arrives within `wait`.
  std::optional<std::string> next_data(milliseconds wait = seconds(10)) {
    const auto deadline = Clock::now() + wait;
    for (;;) {
      const auto at = seen_.find("data: ", consumed_);
      if (at != std::string::npos) {
        const auto end = seen_.find("\n\n", at);
        if (end != std::string::npos) {
          consumed_ = end + 2;
          return seen_.substr(at + 6, end - at - 6);
        }
      }
      if (Clock::now() > deadline) return std::nullopt;
      seen_ += c_.read_some(milliseconds(100));
    }
  }

  // The session ID of the endpoint event.
  std::string session() {
    const std::regex endpoint("data: /mcp/message/([0-9a-f]{10})\r?\n");
    std::smatch m;
    const auto deadline = Clock::now() + seconds(10);
    while (!std::regex_search(seen_, m, endpoint) && Clock::now() < deadline) {
      seen_ += c_.read_some(milliseconds(100));
    }
    if (!std::regex_search(seen_, m, endpoint)) return "";
    consumed_ = static_cast<std::size_t>(m.position(0) + m.length(0));
    return m[1];
  }

 private:
  HttpConnection& c_;
  std::string seen_;
  std::size_t consumed_ = 0;
};

const std::string kHeaders =
    "Content-Type: application/json\r\nAccept: application/json, text/event-stream\r\n";

TEST(McpReliability, RequestsNestedAMillionLevelsDeepAreParseErrors) {
  const int port = free_port();
  const int mcp_port = free_port();
  ServiceProcess proc(LARKSPUR_BINARY, mcp_config(port, mcp_port), {},
                      {"LARKSPUR_LOG=info", "NO_COLOR=1"});
  ASSERT_TRUE(proc.wait_ready(port)) << proc.err();
  ASSERT_TRUE(proc.wait_ready(mcp_port)) << proc.out();

  const std::string head = R"({"jsonrpc":"2.0","method":"ping",)";
  auto repeat = [](const std::string& unit, std::size_t n) {
    std::string s;
    s.reserve(unit.size() * n);
    for (std::size_t i = 0; i < n; ++i) s += unit;
    return s;
  };
  // Each within the listener's 1 MiB body limit.
  struct Case {
    const char* name;
    std::string body;
  };
  const Case cases[] = {
      {"a million unclosed arrays as the id", head + "\"id\":" + std::string(1'000'000, '[')},
      {"half a million arrays as the id",
       head + "\"id\":" + std::string(500'000, '[') + std::string(500'000, ']') + "}"},
      {"objects as the id",
       head + "\"id\":" + repeat(R"({"a":)", 170'000) + "1" + std::string(170'000, '}') + "}"},
      {"a million unclosed arrays in params",
       head + "\"id\":1,\"params\":" + std::string(1'000'000, '[')},
      {"unclosed objects in params", head + "\"id\":1,\"params\":" + repeat(R"({"":)", 250'000)},
  };
  const std::string parse_error =
      R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error: JSON nested deeper than 128 levels"},"id":null})";

  HttpConnection stream(mcp_port);
  ASSERT_TRUE(stream.send_raw("GET /mcp/sse HTTP/1.1\r\nHost: t\r\n\r\n"));
  SseReader events(stream);
  const std::string session = events.session();
  ASSERT_FALSE(session.empty());

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LT(c.body.size(), std::size_t{1} << 20);
    HttpConnection direct(mcp_port);
    auto r = direct.request(
        "POST", "/mcp", c.body,
        {{"Content-Type", "application/json"}, {"Accept", "application/json, text/event-stream"}});
    ASSERT_TRUE(r) << "no answer on /mcp; the service is " << (proc.rss_kib() ? "up" : "gone");
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, parse_error);

    HttpConnection message(mcp_port);
    auto m = message.request("POST", "/mcp/message/" + session, c.body,
                             {{"Content-Type", "application/json"}});
    ASSERT_TRUE(m) << "no answer on /mcp/message; the service is "
                   << (proc.rss_kib() ? "up" : "gone");
    EXPECT_EQ(m->status, 200);
    EXPECT_EQ(events.next_data(), parse_error);
  }

  // Both listeners still serve.
  auto h = http_request(port, "GET", "/health");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200);
  McpClient m(mcp_port);
  ASSERT_TRUE(m.handshake());
  auto pong = m.post(R"({"jsonrpc":"2.0","id":-0,"method":"ping"})");
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->body, R"({"jsonrpc":"2.0","result":{},"id":-0})");
  EXPECT_EQ(proc.stop(), 0);
}

// ---------------------------------------------------------------------------------------------
// Large query results: a dump_tag of tens of thousands of records, once answered on POST /mcp and
// once sent to an SSE session whose client never reads. /health keeps answering throughout, and
// the service's memory grows by about the copied records plus a few pieces of text, not by the
// size of the text.

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || \
    defined(LARKSPUR_TEST_SANITIZED)
// Freed pieces sit in the sanitizer's quarantine instead of being reused.
constexpr long kPieceSlackKib = 160 * 1024;
constexpr int kLargeRecords = 20'000;  // storing records is slow under the sanitizers
#else
constexpr long kPieceSlackKib = 16 * 1024;
constexpr int kLargeRecords = 40'000;
#endif

// The highest resident size seen between start() and stop(), sampled every 2 ms.
class RssPeak {
 public:
  explicit RssPeak(const ServiceProcess& proc) : proc_(proc) {}
  ~RssPeak() { stop(); }
  void start() {
    peak_ = proc_.rss_kib().value_or(0);
    running_ = true;
    thread_ = std::thread([this] {
      while (running_) {
        const long now = proc_.rss_kib().value_or(0);
        long prev = peak_;
        while (now > prev && !peak_.compare_exchange_weak(prev, now)) {
        }
        std::this_thread::sleep_for(milliseconds(2));
      }
    });
  }
  long stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
    return peak_;
  }

 private:
  const ServiceProcess& proc_;
  std::atomic<bool> running_{false};
  std::atomic<long> peak_{0};
  std::thread thread_;
};

// GET /health on one keep-alive connection, asked every 5 ms until stop(): when each answer was
// asked for and when it came.
class HealthLatency {
 public:
  struct Answer {
    Clock::time_point asked, answered;
    double ms() const {
      return std::chrono::duration<double, std::milli>(answered - asked).count();
    }
  };

  explicit HealthLatency(int port)
      : thread_([this, port] {
          HttpConnection c(port);
          while (running_) {
            const auto asked = Clock::now();
            auto r = c.request("GET", "/health");
            const auto answered = Clock::now();
            {
              std::lock_guard lk(mu_);
              if (r && r->status == 200) {
                answers_.push_back({asked, answered});
              } else {
                ++failed_;
              }
            }
            std::this_thread::sleep_for(milliseconds(5));
          }
        }) {}
  ~HealthLatency() { stop(); }

  void stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }
  // The latencies of the answers, sorted.
  std::vector<double> sorted() {
    std::lock_guard lk(mu_);
    std::vector<double> v;
    for (const auto& a : answers_) v.push_back(a.ms());
    std::sort(v.begin(), v.end());
    return v;
  }
  // How many were asked for and answered within [from, to].
  int answered_within(Clock::time_point from, Clock::time_point to) {
    std::lock_guard lk(mu_);
    return static_cast<int>(std::count_if(answers_.begin(), answers_.end(), [&](const Answer& a) {
      return a.asked >= from && a.answered <= to;
    }));
  }
  int failed() {
    std::lock_guard lk(mu_);
    return failed_;
  }

 private:
  std::atomic<bool> running_{true};
  std::mutex mu_;
  std::vector<Answer> answers_;  // guarded by mu_
  int failed_ = 0;               // guarded by mu_
  std::thread thread_;           // declared last: starts once the rest exists
};

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  return sorted[std::min(sorted.size() - 1, static_cast<std::size_t>(sorted.size() * p))];
}

TEST(McpReliability, LargeQueryResultsAreWrittenWhileSent) {
  constexpr int kRecords = kLargeRecords;
  const std::string tag = "large";
  const int port = free_port();
  const int mcp_port = free_port();
  ServiceProcess proc(
      LARKSPUR_BINARY,
      mcp_config(port, mcp_port,
                 R"(,"storage":{"client":{"buffer_length":)" + std::to_string(kRecords) + "}}"),
      {}, {"LARKSPUR_LOG=info", "NO_COLOR=1"});
  ASSERT_TRUE(proc.wait_ready(port)) << proc.err();
  ASSERT_TRUE(proc.wait_ready(mcp_port)) << proc.out();

  const long before_fill = proc.rss_kib().value_or(0);
  {
    HttpConnection c(port);
    constexpr int kBatch = 1000;
    for (int start = 0; start < kRecords; start += kBatch) {
      std::string batch;
      for (int i = start; i < start + kBatch; ++i) batch += post_request(client_payload(tag, i));
      ASSERT_TRUE(c.send_raw(batch));
      for (int i = 0; i < kBatch; ++i) {
        auto r = c.read_response();
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 202);
      }
    }
  }
  // The records as stored, compressed, and the copy a query decodes them into.
  const long stored = proc.rss_kib().value_or(0) - before_fill;
  const long copied = long{kRecords} * 152 / 1024;  // a sequence and 18 words per record
  const std::string call = tool_call(3, "dump_tag", {{"tag", tag}, {"type", "client"}});

  // Streamable HTTP: the answer is sent in chunks while it is written.
  HealthLatency health(port);
  RssPeak peak(proc);
  const long base = proc.rss_kib().value_or(0);
  peak.start();
  McpClient client(mcp_port);
  ASSERT_TRUE(client.handshake());
  const auto started = Clock::now();
  auto r = client.post(call);
  const auto finished = Clock::now();
  const auto dump_ms = std::chrono::duration_cast<milliseconds>(finished - started).count();
  // Other requests are served while the answer is written, not only after it.
  const int health_during_dump = health.answered_within(started, finished);
  EXPECT_GT(health_during_dump, 0) << "the dump took " << dump_ms << " ms";
  const long http_growth = peak.stop() - base;
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("transfer-encoding"), "chunked");
  const ToolAnswer a = read_tool_answer(*r, 3);
  ASSERT_EQ(a.kind, ToolAnswer::Ok) << a.text.substr(0, 200);
  const auto doc = nlohmann::json::parse(a.text, nullptr, false);
  ASSERT_FALSE(doc.is_discarded());
  EXPECT_EQ(doc["records"].size(), std::size_t{kRecords});
  EXPECT_EQ(doc["records"].back()["sequence"], kRecords - 1);
  EXPECT_LT(http_growth, copied + kPieceSlackKib)
      << "stored " << stored << " KiB, answer " << r->body.size() << " bytes";

  // HTTP+SSE, a client that never reads, sent two dump_tag calls: the session's stream holds a
  // bounded number of pieces, so the events do not both fit and a POST waits for room, holding
  // only its copy of the records.
  auto stream = std::make_unique<HttpConnection>(mcp_port);
  // A small receive buffer keeps the kernel from holding much of the events on either side.
  const int small_buffer = 16 * 1024;
  ::setsockopt(stream->fd(), SOL_SOCKET, SO_RCVBUF, &small_buffer, sizeof small_buffer);
  ASSERT_TRUE(stream->send_raw("GET /mcp/sse HTTP/1.1\r\nHost: t\r\n\r\n"));
  const std::string session = SseReader(*stream).session();
  ASSERT_FALSE(session.empty());
  const long sse_base = proc.rss_kib().value_or(0);
  peak.start();
  constexpr int kPosts = 2;
  std::vector<std::unique_ptr<HttpConnection>> posters;
  for (int i = 0; i < kPosts; ++i) {
    posters.push_back(std::make_unique<HttpConnection>(mcp_port));
    ASSERT_TRUE(posters.back()->send_raw(
        "POST /mcp/message/" + session + " HTTP/1.1\r\nHost: t\r\n" + kHeaders +
        "Content-Length: " + std::to_string(call.size()) + "\r\n\r\n" + call));
  }
  // Memory settles while the POSTs wait.
  std::vector<bool> waiting;
  for (auto& p : posters) {
    p->read_timeout(milliseconds(1500));
    waiting.push_back(!p->read_response());
  }
  const long sse_growth = peak.stop() - sse_base;
  EXPECT_NE(std::count(waiting.begin(), waiting.end(), true), 0)
      << "both events were queued whole for a client that reads nothing";
  EXPECT_LT(sse_growth, kPosts * copied + kPieceSlackKib) << "stored " << stored << " KiB";
  auto during = http_request(port, "GET", "/health");
  ASSERT_TRUE(during);
  EXPECT_EQ(during->status, 200);

  // The client goes away: each waiting POST is answered and its event dropped.
  stream.reset();
  for (int i = 0; i < kPosts; ++i) {
    if (!waiting[i]) continue;
    posters[i]->read_timeout(seconds(10));
    auto released = posters[i]->read_response();
    ASSERT_TRUE(released);
    EXPECT_EQ(released->status, 200);
  }

  health.stop();
  const auto latencies = health.sorted();
  EXPECT_EQ(health.failed(), 0);
  EXPECT_FALSE(latencies.empty());
  // Generous: a service busy writing the whole text first would keep /health waiting instead.
  EXPECT_LT(percentile(latencies, 1.0), 2000.0);
  EXPECT_EQ(proc.stop(), 0);

  std::printf(
      "RELIABILITY: mcp large result: dump_tag of %d records (%zu-byte answer) on POST /mcp in "
      "%lld ms; RSS +%ld KiB at peak for records stored in %ld KiB; unread SSE session sent it "
      "twice: +%ld KiB at peak\n",
      kRecords, r->body.size(), static_cast<long long>(dump_ms), http_growth, stored, sse_growth);
  std::printf(
      "RELIABILITY: mcp large result: /health %zu answers meanwhile (%d within the POST /mcp "
      "dump), p50 %.1f ms, p99 %.1f ms, max %.1f ms\n",
      latencies.size(), health_during_dump, percentile(latencies, 0.5), percentile(latencies, 0.99),
      percentile(latencies, 1.0));
}

}  // namespace
}  // namespace larkspur::testing
