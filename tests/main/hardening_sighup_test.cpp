// End to end: SIGHUP (a closed terminal, an ended ssh session) is logged and ignored; the service
// keeps its records and answering, and still stops in order on SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/service_process.hpp"
#include "support/stats_fixtures.hpp"

namespace larkspur::testing {
namespace {

constexpr char kHangupLine[] =
    " INFO larkspur: SIGHUP received, ignored (stop with SIGINT or SIGTERM)";

// Waits (bounded) until `proc`'s output holds `needle` at least `times` times.
bool wait_occurrences(ServiceProcess& proc, const std::string& needle, std::size_t times) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    if (occurrences(proc.out(), needle) >= times) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(HardeningSignals, SighupIsLoggedAndIgnored) {
  const int port = free_port();
  ServiceProcess proc(LARKSPUR_BINARY, R"({"network":{"listen_address":"127.0.0.1","port":)" +
                                           std::to_string(port) + "}}");
  ASSERT_TRUE(proc.wait_ready(port)) << proc.err();
  const std::string payload =
      test::payload_text<models::ServerStats>("kept", {{"event", test::quoted("final")}});
  auto posted = http_request(port, "POST", "/api/v1/collect", payload,
                             {{"Content-Type", "application/json"}});
  ASSERT_TRUE(posted);
  ASSERT_EQ(posted->status, 202);

  // Twice: the handler stays in place after the first.
  for (std::size_t round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    proc.signal(SIGHUP);
    ASSERT_TRUE(wait_occurrences(proc, kHangupLine, round)) << proc.out();
    auto health = http_request(port, "GET", "/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
  }
  auto tags = http_request(port, "GET", "/api/v1/tags?type=server");
  ASSERT_TRUE(tags);
  EXPECT_EQ(tags->body, R"({"count":1,"tags":["kept"],"type":"server"})");
  EXPECT_EQ(proc.out().find("Received shutdown signal"), std::string::npos);

  proc.signal(SIGTERM);
  EXPECT_EQ(proc.wait_exit(), 0);
  const std::string out = proc.out();
  EXPECT_NE(out.find("Received shutdown signal, shutting down gracefully..."), std::string::npos);
  EXPECT_NE(out.find("Shutdown complete"), std::string::npos) << out;
}

}  // namespace
}  // namespace larkspur::testing
