// End-to-end tests of what each listener refuses to hold for a client before it has proved who it
// is or finished its request: bodies are read only after the access check, a request is logged
// from the moment its head arrives, and connections beyond a listener's cap are closed
// unanswered. Runs the real binary on free loopback ports.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/service_process.hpp"

namespace larkspur::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Many clients without credentials each announce a body of almost 1 MiB on the MCP listener and
// send most of it. Each is refused on its head, and nothing of the bodies is kept.
TEST(ListenerLimits, McpBodiesWithoutCredentialsAreNeverBuffered) {
  constexpr int kClients = 300;
  constexpr std::size_t kAnnounced = 1048000;
  constexpr std::size_t kSent = 900 * 1024;
  const int api_port = free_port();
  const int mcp_port = free_port();
  ServiceProcess proc(LARKSPUR_BINARY,
                      R"({"network":{"listen_address":"127.0.0.1","port":)" +
                          std::to_string(api_port) + R"(},"auth":{"mcp_secret":"s3cret"},)" +
                          R"("mcp":{"enabled":true,"listen_address":"127.0.0.1","port":)" +
                          std::to_string(mcp_port) + "}}",
                      {}, {"LARKSPUR_LOG=info", "NO_COLOR=1"});
  ASSERT_TRUE(proc.wait_ready(mcp_port));
  ASSERT_TRUE(proc.wait_ready(api_port));
  const long rss_before = proc.rss_kib().value_or(0);

  const std::string head =
      "POST /mcp HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
      "Accept: application/json, text/event-stream\r\nContent-Length: " +
      std::to_string(kAnnounced) + "\r\n\r\n";
  const std::string body(kSent, ' ');
  std::vector<std::unique_ptr<HttpConnection>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<HttpConnection>(mcp_port));
    ASSERT_TRUE(clients.back()->connected());
    ASSERT_TRUE(clients.back()->send_raw(head));
    // Never blocks: what the socket buffers do not take is simply not sent.
    ::send(clients.back()->fd(), body.data(), body.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  }
  long rss_peak = proc.rss_kib().value_or(0);
  int refused = 0;
  for (auto& c : clients) {
    auto r = c->read_response();
    refused += r && r->status == 401;
    rss_peak = std::max(rss_peak, proc.rss_kib().value_or(0));
  }
  EXPECT_EQ(refused, kClients);
  auto health = http_request(api_port, "GET", "/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  const long grew_mib = (rss_peak - rss_before) / 1024;
  // Buffering the bodies would take kClients x 900 KiB (about 264 MiB); the bound leaves room
  // for sanitizer builds.
  EXPECT_LT(grew_mib, 64);
  clients.clear();
  EXPECT_EQ(proc.stop(), 0);
  std::printf(
      "RELIABILITY: %d MCP clients without credentials announcing %zu-byte bodies and sending "
      "%zu KiB: %d answered 401 on the head; RSS grew %ld MiB\n",
      kClients, kAnnounced, kSent / 1024, refused, grew_mib);
}

// A POST whose body stalls is logged as started when its head has arrived; its time-out answer
// is logged as no completed request.
TEST(ListenerLimits, StalledBodyIsLoggedAsStartedAndAnswered503) {
  const int port = free_port();
  ServiceProcess proc(LARKSPUR_BINARY, R"({"network":{"listen_address":"127.0.0.1","port":)" +
                                           std::to_string(port) + R"(,"request_timeout_secs":1}})");
  ASSERT_TRUE(proc.wait_ready(port));
  HttpConnection c(port);
  ASSERT_TRUE(c.send_raw(
      "POST /api/v1/collect?stalled HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
      "Content-Length: 100\r\n\r\n{\"tag\":"));
  EXPECT_TRUE(proc.wait_output("Request started", seconds(5)));
  const auto start = Clock::now();
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_LT(Clock::now() - start, seconds(5));
  EXPECT_TRUE(c.closed_by_peer(milliseconds(2000)));
  EXPECT_EQ(proc.stop(), 0);
  const std::string out = proc.out();
  EXPECT_NE(out.find("Request started"), std::string::npos);
  EXPECT_EQ(out.find("Request completed"), std::string::npos) << out;
}

// limits.api_connections 3 and limits.mcp_connections 2: with each listener full, a new connection
// is closed without an answer, counted by listener in /metrics and reported in one WARN line per
// listener; the connections held are still served, and once one leaves a new one is.
TEST(ListenerLimits, ConnectionsBeyondEachListenersCapAreClosedUnanswered) {
  const int api_port = free_port();
  const int mcp_port = free_port();
  ServiceProcess proc(
      LARKSPUR_BINARY,
      R"({"network":{"listen_address":"127.0.0.1","port":)" + std::to_string(api_port) +
          R"(},"mcp":{"enabled":true,"listen_address":"127.0.0.1","port":)" +
          std::to_string(mcp_port) + R"(},"limits":{"api_connections":3,"mcp_connections":2}})",
      {}, {"LARKSPUR_LOG=info", "NO_COLOR=1"});
  ASSERT_TRUE(proc.wait_ready(mcp_port));
  ASSERT_TRUE(proc.wait_ready(api_port));

  // Fills `port` with `n` served connections. wait_ready's probes were connections too, which
  // may not all have ended yet: a connection refused for them is tried again (bounded).
  auto fill = [](int port, int n, const std::string& target) {
    std::vector<std::unique_ptr<HttpConnection>> held;
    for (int tries = 0; static_cast<int>(held.size()) < n && tries < 100; ++tries) {
      auto c = std::make_unique<HttpConnection>(port);
      if (c->request("GET", target)) {
        held.push_back(std::move(c));
      } else {
        std::this_thread::sleep_for(milliseconds(20));
      }
    }
    EXPECT_EQ(static_cast<int>(held.size()), n);
    return held;
  };
  // The refusals counted for `listener` in a scrape taken on `c`.
  auto refused = [](HttpConnection& c, const std::string& listener) -> long {
    auto r = c.request("GET", "/metrics");
    if (!r) return -1;
    const std::string series =
        "\nlarkspur_connections_refused_total{listener=\"" + listener + "\"} ";
    const auto at = r->body.find(series);
    if (at == std::string::npos) return -1;
    return std::atol(r->body.c_str() + at + series.size());
  };
  // True when a new connection to `port` gets an answer.
  auto answered = [](int port) {
    HttpConnection c(port);
    return c.connected() && c.request("GET", "/health", "", {{"Connection", "close"}}).has_value();
  };
  auto api = fill(api_port, 3, "/health");
  auto mcp = fill(mcp_port, 2, "/nothing");
  ASSERT_EQ(api.size(), 3u);
  ASSERT_EQ(mcp.size(), 2u);
  const long api_before = refused(*api[0], "api");
  const long mcp_before = refused(*api[0], "mcp");
  ASSERT_GE(api_before, 0);
  ASSERT_GE(mcp_before, 0);
  EXPECT_FALSE(answered(api_port));
  EXPECT_FALSE(answered(mcp_port));
  EXPECT_FALSE(answered(mcp_port));

  EXPECT_EQ(refused(*api[0], "api"), api_before + 1);
  EXPECT_EQ(refused(*api[0], "mcp"), mcp_before + 2);
  auto still = mcp[1]->request("GET", "/nothing");
  ASSERT_TRUE(still);
  EXPECT_EQ(still->status, 404);

  // One leaves: its place is free once the service has seen it go (bounded retries).
  api.pop_back();
  bool served = false;
  for (int i = 0; i < 50 && !served; ++i) {
    served = answered(api_port);
    if (!served) std::this_thread::sleep_for(milliseconds(20));
  }
  EXPECT_TRUE(served);

  api.clear();
  mcp.clear();
  EXPECT_EQ(proc.stop(), 0);
  const std::string out = proc.out();
  std::size_t warns = 0;
  for (std::size_t at = 0; (at = out.find("Connection limit reached, closing new connections",
                                          at)) != std::string::npos;
       ++at) {
    ++warns;
  }
  // One line per listener within the minute, its first refusal.
  EXPECT_EQ(warns, 2u) << out;
  EXPECT_NE(out.find("listener=api limit=3 closed=1"), std::string::npos) << out;
  EXPECT_NE(out.find("listener=mcp limit=2 closed=1"), std::string::npos) << out;
}

}  // namespace
}  // namespace larkspur::testing
