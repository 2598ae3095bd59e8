// Helpers shared by the end-to-end load and reliability tests: payloads and raw requests, the
// resident-memory bound, reading back what a dump holds, and a /health probe that runs alongside
// a flood (support/flood.hpp).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/service_process.hpp"
#include "support/stats_fixtures.hpp"

namespace larkspur::testing {

// (GCC defines __SANITIZE_*__; clang answers __has_feature.)
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define LARKSPUR_TEST_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || \
    defined(LARKSPUR_TEST_SANITIZED)
// Sanitizer shadow memory and quarantine inflate the resident size of the instrumented service.
inline constexpr long kRssBoundKib = 1024 * 1024;
#else
inline constexpr long kRssBoundKib = 200 * 1024;
#endif

// A valid client payload for `tag` (see test::payload_text); `uptime` tells records apart.
inline std::string client_payload(const std::string& tag, std::uint64_t uptime) {
  return test::payload_text<models::ClientStats>(tag, {{"uptime_ms", std::to_string(uptime)}});
}

// A raw POST /api/v1/collect request carrying `body`.
inline std::string post_request(const std::string& body) {
  return "POST /api/v1/collect HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Sequence numbers of a client tag's dump document, in document order.
inline std::vector<std::uint64_t> dumped_sequences(int port, const std::string& tag) {
  std::vector<std::uint64_t> seqs;
  auto r = http_request(port, "GET", "/api/v1/dump?tag=" + tag + "&type=client");
  if (!r || r->status != 200) {
    ADD_FAILURE() << "dump of " << tag << " failed";
    return seqs;
  }
  const auto doc = nlohmann::json::parse(r->body, nullptr, false);
  if (doc.is_discarded() || !doc.contains("records")) {
    ADD_FAILURE() << "dump of " << tag << " is not a records document";
    return seqs;
  }
  for (const auto& rec : doc["records"]) {
    EXPECT_EQ(rec["tag"], tag);
    seqs.push_back(rec["sequence"].get<std::uint64_t>());
  }
  return seqs;
}

struct AckedAndStored {
  std::size_t acknowledged = 0;
  std::size_t stored = 0;
};

// For each tag `prefix` + i: no sequence number was acknowledged twice, and the tag's dump holds
// exactly the acknowledged ones (`acked[i]`, in any order). Returns the totals.
inline AckedAndStored expect_stored_as_acknowledged(
    int port, const std::string& prefix, const std::vector<std::vector<std::uint64_t>>& acked) {
  AckedAndStored totals;
  for (std::size_t i = 0; i < acked.size(); ++i) {
    const std::string tag = prefix + std::to_string(i);
    SCOPED_TRACE(tag);
    auto mine = acked[i];
    std::sort(mine.begin(), mine.end());
    EXPECT_EQ(std::adjacent_find(mine.begin(), mine.end()), mine.end())
        << "a sequence number was acknowledged twice";
    auto stored = dumped_sequences(port, tag);
    EXPECT_EQ(stored, mine) << "stored records differ from the acknowledged ones";
    totals.acknowledged += mine.size();
    totals.stored += stored.size();
  }
  return totals;
}

// Checks the service's resident memory against kRssBoundKib and prints it; returns it in KiB
// (0 when the process is gone).
inline long expect_rss_bounded(const ServiceProcess& proc, const char* when) {
  auto rss = proc.rss_kib();
  EXPECT_TRUE(rss) << "service gone " << when;
  if (!rss) return 0;
  EXPECT_LT(*rss, kRssBoundKib) << "RSS " << when;
  std::printf("RELIABILITY: RSS %s: %ld KiB\n", when, *rss);
  return *rss;
}

// Asks GET /health on one keep-alive connection every 5 ms, from construction until stop(),
// and counts the answers.
class HealthProbe {
 public:
  explicit HealthProbe(int port)
      : thread_([this, port] {
          HttpConnection c(port);
          while (running_) {
            auto r = c.request("GET", "/health");
            (r && r->status == 200 ? ok_ : bad_)++;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }) {}
  ~HealthProbe() { stop(); }
  HealthProbe(const HealthProbe&) = delete;
  HealthProbe& operator=(const HealthProbe&) = delete;

  void stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }
  int ok() const { return ok_; }    // answered 200
  int bad() const { return bad_; }  // answered otherwise, or not at all

 private:
  std::atomic<bool> running_{true};
  std::atomic<int> ok_{0}, bad_{0};
  std::thread thread_;  // declared last: starts once the counters exist
};

}  // namespace larkspur::testing
