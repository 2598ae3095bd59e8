// End to end: what a client cannot make the HTTP side hold or write for it. Refused requests do
// not grow the log without bound, and bodies in flight share one budget. Runs the real binary
// on free loopback ports.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "support/flood.hpp"
#include "support/service_process.hpp"
#include "support/stats_fixtures.hpp"

namespace larkspur::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

std::string config(int port, const std::string& extra = "") {
  return R"({"network":{"listen_address":"127.0.0.1","port":)" + std::to_string(port) + "}" +
         extra + "}";
}

// A flood of inserts beyond the tag limit, each answered 503: the log gets about two lines a
// second for them, and the counts it gives add up to every refusal, the last ones at shutdown.
TEST(HardeningHttp, FloodOfRefusalsWritesABoundedNumberOfLogLines) {
  const int port = free_port();
  ServiceProcess proc(LARKSPUR_BINARY, config(port, R"(,"storage":{"server":{"count":1}})"), {},
                      {"LARKSPUR_LOG=info", "NO_COLOR=1"});
  ASSERT_TRUE(proc.wait_ready(port)) << proc.err();
  auto first =
      http_request(port, "POST", "/api/v1/collect", test::payload_text<models::ServerStats>("only"),
                   {{"Content-Type", "application/json"}});
  ASSERT_TRUE(first);
  ASSERT_EQ(first->status, 202);

  FloodOptions o;
  o.port = port;
  o.writers = 2;
  o.time_limit = milliseconds(2500);
  o.request = [](const FloodSlot& s) {
    return request_text("POST", "/api/v1/collect",
                        test::payload_text<models::ServerStats>("t" + std::to_string(s.writer) +
                                                                "-" + std::to_string(s.index)),
                        {{"Content-Type", "application/json"}});
  };
  const auto began = std::chrono::steady_clock::now();
  Flood flood(o);
  const FloodResult result = flood.join();
  const auto secs =
      std::chrono::duration_cast<seconds>(std::chrono::steady_clock::now() - began).count();
  const int refused = result.tally("503");
  EXPECT_GT(refused, 100);
  EXPECT_EQ(refused, static_cast<int>(result.answered));
  EXPECT_EQ(proc.stop(), 0);

  const std::string out = proc.out();
  const std::size_t written =
      occurrences(out, " ERROR http::trace: response failed classification=");
  std::uint64_t suppressed = 0;
  const std::regex summary(
      R"( ERROR http::trace: response failed lines suppressed route=/api/v1/collect status=503 suppressed=(\d+)\n)");
  std::size_t summaries = 0;
  for (std::sregex_iterator it(out.begin(), out.end(), summary), end; it != end; ++it) {
    suppressed += std::stoull((*it)[1]);
    ++summaries;
  }
  EXPECT_LE(written + summaries, 2 * static_cast<std::size_t>(secs + 2)) << out.size();
  EXPECT_EQ(written + suppressed, static_cast<std::uint64_t>(refused));
  EXPECT_LT(out.find("response failed lines suppressed"), out.find("Shutdown complete"));
  std::printf("RELIABILITY: %d refusals in %llds: %zu \"response failed\" lines, %zu count lines\n",
              refused, static_cast<long long>(secs), written, summaries);
}

// Batch bodies of 4 MiB announced and stalled after their first byte: the process-wide budget
// (256 MiB) holds 64 of them; the rest are answered 503 with the configured Retry-After at once.
TEST(HardeningHttp, StalledBatchBodiesBeyondTheBodyBudgetAreRefused) {
  constexpr int kClients = 80;
  constexpr int kHeld = 64;  // 256 MiB / 4 MiB
  const int port = free_port();
  ServiceProcess proc(LARKSPUR_BINARY, config(port, R"(,"backpressure":{"retry_after_secs":3})"),
                      {}, {"LARKSPUR_LOG=info", "NO_COLOR=1"});
  ASSERT_TRUE(proc.wait_ready(port)) << proc.err();
  const std::string head =
      "POST /api/v1/collect/batch HTTP/1.1\r\nHost: t\r\nContent-Type: application/x-ndjson\r\n"
      "Content-Length: 4194304\r\n\r\n{";
  std::vector<std::unique_ptr<HttpConnection>> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<HttpConnection>(port));
    ASSERT_TRUE(clients.back()->connected());
    ASSERT_TRUE(clients.back()->send_raw(head));
  }
  // Held bodies never answer: each pass reads what has come, briefly, until every refusal is in.
  std::vector<bool> answered(kClients, false);
  int refused = 0;
  const auto deadline = std::chrono::steady_clock::now() + seconds(10);
  while (refused < kClients - kHeld && std::chrono::steady_clock::now() < deadline) {
    for (int i = 0; i < kClients; ++i) {
      if (answered[i]) continue;
      clients[i]->read_timeout(milliseconds(5));
      auto r = clients[i]->read_response();
      if (!r) continue;
      answered[i] = true;
      EXPECT_EQ(r->status, 503);
      EXPECT_EQ(r->header("retry-after"), "3");
      refused += r->status == 503;
    }
  }
  EXPECT_EQ(refused, kClients - kHeld);
  auto health = http_request(port, "GET", "/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  clients.clear();
  EXPECT_EQ(proc.stop(), 0);
}

}  // namespace
}  // namespace larkspur::testing
