// End to end on four worker threads: writers and readers over the HTTP API at once, so the
// connections, the dispatchers, the tag actors, the persistence flusher and what they share (the
// connection registry, the query lane, the metrics registry, the log sink) run on several
// threads together. Every acknowledged record is stored once, every read gets a well-formed
// answer, and the service exits cleanly. `make test-tsan` runs it against the ThreadSanitizer
// build of the binary, where a race report ends the service (halt_on_error) and fails the test.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/flood.hpp"
#include "support/load_support.hpp"
#include "support/service_process.hpp"
#include "support/temp_dir.hpp"

namespace larkspur::testing {
namespace {

constexpr int kTags = 4;
constexpr int kWriters = 8;  // flood writers 0 .. 7 collect, the rest read
constexpr int kReaders = 4;
const std::string kPrefix = "threads-";

std::string get_request(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: t\r\n\r\n";
}

// The reads a reader cycles through: routes that reach the dispatcher and the tag's actor, and
// /metrics, which asks every tag's actor for its figures. (Small answers: the dumps at the end
// read everything.)
std::string read_request(const FloodSlot& s) {
  const std::string of = "?tag=" + s.tag + "&type=client";
  switch (s.index % 5) {
    case 0:
      return get_request("/api/v1/latest" + of + "&limit=5");
    case 1:
      return get_request("/api/v1/status" + of);
    case 2:
      return get_request("/api/v1/oldest" + of + "&limit=5");
    case 3:
      return get_request("/api/v1/tags?type=client");
    default:
      return get_request("/metrics");
  }
}

FloodVerdict classify(const FloodSlot& s, const HttpResponse& r) {
  const bool writer = s.writer < kWriters;
  FloodVerdict v{writer ? "write " : "read ", std::nullopt, ""};
  v.tally += std::to_string(r.status);
  if (r.status == 503) {
    if (r.body != R"({"error":"server overloaded"})") v.problem = "503 body: " + r.body;
    return v;
  }
  if (r.status != 202 && r.status != 200) {
    v.problem = "status " + std::to_string(r.status) + ": " + r.body;
    return v;
  }
  if (!writer && s.index % 5 == 4) {
    if (r.body.find("# TYPE larkspur_") == std::string::npos) v.problem = "metrics: " + r.body;
    return v;
  }
  const auto doc = nlohmann::json::parse(r.body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    v.problem = "not a JSON object: " + r.body;
  } else if (writer) {
    if (r.status != 202 || doc.value("status", "") != "ok" || !doc.contains("sequence")) {
      v.problem = "collect answer: " + r.body;
    } else {
      v.acknowledged = doc["sequence"].get<std::uint64_t>();
    }
  }
  return v;
}

// Small channels, so that some requests meet a full one, and every insert synced before its
// answer, so that the flusher thread answers inserts while the workers take more.
TEST(WorkerThreads, FourThreadsStoreEveryAcknowledgedRecordAndAnswerEveryRead) {
  constexpr int kRequestsPerWriter = 250;
  const int port = free_port();
  test::TempDir dir("larkspur-threads");
  ServiceProcess proc(LARKSPUR_BINARY,
                      R"({"network":{"listen_address":"127.0.0.1","port":)" + std::to_string(port) +
                          R"(},"storage":{"client":{"count":16,"buffer_length":100000}},)"
                          R"("backpressure":{"handler_channel_size":8,"actor_channel_size":4,)"
                          R"("retry_after_secs":1},"persistence":{"dir":")" +
                          dir.path() + R"(","flush_interval_ms":0}})",
                      {}, {"LARKSPUR_LOG=info", "NO_COLOR=1", "LARKSPUR_WORKER_THREADS=4"});
  ASSERT_TRUE(proc.wait_ready(port)) << proc.err();

  // One record per tag first, so that every read finds its tag.
  std::vector<std::vector<std::uint64_t>> acknowledged(kTags);
  for (int t = 0; t < kTags; ++t) {
    const std::string tag = kPrefix + std::to_string(t);
    auto r = http_request(port, "POST", "/api/v1/collect", client_payload(tag, 1),
                          {{"Content-Type", "application/json"}});
    ASSERT_TRUE(r && r->status == 202) << (r ? r->body : "no answer");
    acknowledged[t].push_back(nlohmann::json::parse(r->body)["sequence"].get<std::uint64_t>());
  }

  HealthProbe health(port);
  FloodOptions o;
  o.port = port;
  o.writers = kWriters + kReaders;
  o.requests_per_writer = kRequestsPerWriter;
  o.pipelined = 2;
  o.tag_prefix = kPrefix;
  o.tags = kTags;
  o.request = [](const FloodSlot& s) {
    if (s.writer >= kWriters) return read_request(s);
    return post_request(client_payload(s.tag, 2 + static_cast<std::uint64_t>(s.index)));
  };
  o.classify = classify;
  FloodResult flood = Flood(o).join();
  health.stop();

  expect_flood_served(flood, health);
  EXPECT_GT(flood.tally("write 202"), 0);
  EXPECT_GT(flood.tally("read 200"), 0);
  for (int t = 0; t < kTags; ++t) {
    auto& to = flood.acknowledged[t];
    to.insert(to.end(), acknowledged[t].begin(), acknowledged[t].end());
  }
  const auto totals = expect_stored_as_acknowledged(port, kPrefix, flood.acknowledged);
  EXPECT_EQ(proc.stop(), 0);
  EXPECT_EQ(proc.err().find("ThreadSanitizer"), std::string::npos) << proc.err();

  std::printf(
      "RELIABILITY: 4 worker threads: %d writers x %d POST /api/v1/collect and %d readers x %d "
      "reads over %d tags in %lld ms: writes 202: %d, 503: %d; reads 200: %d, 503: %d; "
      "acknowledged %zu, stored %zu\n",
      kWriters, kRequestsPerWriter, kReaders, kRequestsPerWriter, kTags, flood.elapsed_ms,
      flood.tally("write 202"), flood.tally("write 503"), flood.tally("read 200"),
      flood.tally("read 503"), totals.acknowledged, totals.stored);
}

}  // namespace
}  // namespace larkspur::testing
