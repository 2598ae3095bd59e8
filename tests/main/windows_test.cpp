// End-to-end tests of the time-window routes (range, summary, overview) against the real binary.
#include <gtest/gtest.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/service_process.hpp"
#include "support/stats_fixtures.hpp"

namespace larkspur::testing {
namespace {

using nlohmann::json;

// Headers sent with every collect POST.
const std::vector<std::pair<std::string, std::string>> kJson = {
    {"Content-Type", "application/json"}};

// "2024-01-01T12:<mm>:<ss>.<ms>Z" for `ms` milliseconds past 12:00.
std::string at_ms(int ms) {
  char out[40];
  // For example, at_ms(61500) gives minute 1, second 1, millisecond 500. The minute is not wrapped
  // at 60, so the tests keep ms well under an hour (at most 70 000 here).
  std::snprintf(out, sizeof out, "2024-01-01T12:%02d:%02d.%03dZ", ms / 60000, ms / 1000 % 60,
                ms % 1000);
  return out;
}

// One service process serves the whole suite, with 8 client tags of 64 records each. Every test
// writes to tags of its own, so tests never see each other's records.
class Windows : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    port_ = free_port();
    proc_ = new ServiceProcess(LARKSPUR_BINARY,
                               R"({"network":{"listen_address":"127.0.0.1","port":)" +
                                   std::to_string(port_) +
                                   R"(},"storage":{"client":{"count":8,"buffer_length":64}}})");
    // The service must answer on the port before any test runs; if it does not, its stderr is
    // shown.
    ASSERT_TRUE(proc_->wait_ready(port_)) << proc_->err();
  }
  static void TearDownTestSuite() {
    delete proc_;
    proc_ = nullptr;
  }

  // Collects one client record of `tag` at `ms` past 12:00; the answer's sequence.
  static std::uint64_t collect(const std::string& tag, int ms, std::uint64_t uptime,
                               std::uint64_t sent, std::uint64_t received,
                               std::uint64_t rtt_avg = 1000) {
    // lost is computed as sent minus received in unsigned arithmetic, so callers must never pass
    // received greater than sent.
    const std::string body =
        test::payload_text<models::ClientStats>(tag, {{"timestamp", test::quoted(at_ms(ms))},
                                                      {"uptime_ms", std::to_string(uptime)},
                                                      {"sent", std::to_string(sent)},
                                                      {"received", std::to_string(received)},
                                                      {"lost", std::to_string(sent - received)},
                                                      {"rtt_avg_ns", std::to_string(rtt_avg)}});
    auto r = http_request(port_, "POST", "/api/v1/collect", body, kJson);
    // The answer must be 202. When there is no answer the helper returns 0 rather than a sequence.
    EXPECT_TRUE(r && r->status == 202) << (r ? r->body : "no answer");
    return r ? json::parse(r->body)["sequence"].get<std::uint64_t>() : 0;
  }

  static HttpResponse get(const std::string& target) {
    auto r = http_request(port_, "GET", target);
    EXPECT_TRUE(r) << target;
    // With no answer, an empty HttpResponse is returned, so the caller's own status and body
    // checks fail instead of dereferencing nothing.
    return r ? *r : HttpResponse{};
  }

  static std::vector<std::uint64_t> range_sequences(const std::string& query) {
    const HttpResponse r = get("/api/v1/range?" + query);
    EXPECT_EQ(r.status, 200) << query << ": " << r.body;
    const json doc = json::parse(r.body);
    std::vector<std::uint64_t> out;
    // Sequences are kept in the order the range route lists the records.
    for (const auto& rec : doc["records"]) out.push_back(rec["sequence"]);
    return out;
  }

  static inline int port_ = 0;
  static inline ServiceProcess* proc_ = nullptr;
};

using Seqs = std::vector<std::uint64_t>;

// Equal timestamps at the window's edges, and timestamps that step back (a skewed agent clock).
TEST_F(Windows, EdgesAndDisorder) {
  // Sequences 0..6 at 0, 100, 100, 100, 200, 150, 300 ms: one step back at 5.
  const int ms[] = {0, 100, 100, 100, 200, 150, 300};
  // Record i gets uptime 1000·(i+1), always rising, so no pair counts as a restart; sent and
  // received are both 10·i.
  for (int i = 0; i < 7; ++i) collect("edges", ms[i], 1000 * (i + 1), 10 * i, 10 * i);
  const std::string t = "tag=edges&type=client";
  // from is inclusive and to is exclusive, applied to each record's own timestamp rather than to
  // sequence order. This picks the stamps 100, 100, 100 and 150, and leaves out sequence 4 at 200
  // even though sequence 5 comes after it.
  EXPECT_EQ(range_sequences(t + "&from=" + at_ms(100) + "&to=" + at_ms(200)), (Seqs{1, 2, 3, 5}));
  EXPECT_EQ(range_sequences(t + "&from=" + at_ms(101) + "&to=" + at_ms(200)), (Seqs{5}));
  // to=100 excludes the three records stamped at 100, leaving only sequence 0.
  EXPECT_EQ(range_sequences(t + "&to=" + at_ms(100)), (Seqs{0}));
  EXPECT_EQ(range_sequences(t + "&from=" + at_ms(150)), (Seqs{4, 5, 6}));
  EXPECT_EQ(range_sequences(t + "&from=" + at_ms(100) + "&limit=2"), (Seqs{1, 2}));

  // The summary's pairs are consecutive within the window: (3, 5) skips 4.
  const auto s =
      json::parse(get("/api/v1/summary?" + t + "&from=" + at_ms(100) + "&to=" + at_ms(200)).body);
  // The window gives the stamps of the first and last matching records in nanoseconds, not the
  // query bounds. to is therefore 150 ms, the stamp of sequence 5.
  EXPECT_EQ(s["window"],
            json::parse(
                R"({"first_sequence":1,"from":")" + std::string("2024-01-01T12:00:00.100000000Z") +
                R"(","last_sequence":5,"records":4,"to":"2024-01-01T12:00:00.150000000Z"})"));
  // Sequence 1 has sent 10 and sequence 5 has sent 50. The pairs (1,2), (2,3) and (3,5) add 10, 10
  // and 20, which makes 40.
  EXPECT_EQ(s["summary"]["sent"], 40);  // 10 -> 50
  EXPECT_EQ(s["summary"]["restarts"], 0);
}

// Relative bounds count back from the newest record's timestamp, not from the server clock.
TEST_F(Windows, RelativeWindows) {
  // Record i is stamped at 100·i ms with sent 10·i and received 9·i, so the newest is sequence 29
  // at 2.9 s.
  for (int i = 0; i < 30; ++i) collect("rel", 100 * i, 1000 + 100 * i, 10 * i, 9 * i);  // 0..2.9 s
  const std::string t = "tag=rel&type=client";
  EXPECT_EQ(range_sequences(t + "&from=-1s").size(), 11u);         // 1.9 .. 2.9 s
  EXPECT_EQ(range_sequences(t + "&from=-1s&to=-0s").size(), 10u);  // the newest left out
  // One minute back reaches past the first record, so all 30 are included.
  EXPECT_EQ(range_sequences(t + "&from=-1m").size(), 30u);
  // A limit keeps the oldest matching records.
  EXPECT_EQ(range_sequences(t + "&from=-1d&limit=3"), (Seqs{0, 1, 2}));
  EXPECT_EQ(range_sequences(t + "&from=-0s"), (Seqs{29}));
  const auto s = json::parse(get("/api/v1/summary?" + t + "&from=-1s").body);
  EXPECT_EQ(s["window"]["records"], 11);
  EXPECT_EQ(s["window"]["first_sequence"], 19);
  // Over sequences 19..29, sent is 290 − 190 = 100 and received is 261 − 171 = 90, so lost is 10
  // and loss_ratio is 10/100.
  EXPECT_EQ(s["summary"]["sent"], 100);
  EXPECT_EQ(s["summary"]["received"], 90);
  EXPECT_EQ(s["summary"]["lost"], 10);
  EXPECT_DOUBLE_EQ(s["summary"]["loss_ratio"].get<double>(), 0.1);
}

// An agent restart inside the window: the pair across it adds nothing and is counted.
TEST_F(Windows, RestartInsideTheWindow) {
  collect("restart", 0, 5000, 100, 90, 2000);
  collect("restart", 1000, 6000, 110, 100, 1000);  // +10 sent, +10 received
  // Uptime falls from 6000 to 100, so the pair (2,3) counts as one restart and adds no traffic.
  collect("restart", 2000, 100, 5, 5, 4000);       // restarted: nothing counted
  collect("restart", 3000, 1100, 25, 20, 3000);    // +20 sent, +15 received
  const auto s = json::parse(get("/api/v1/summary?tag=restart&type=client").body);
  EXPECT_EQ(s["summary"]["restarts"], 1);
  EXPECT_EQ(s["summary"]["sent"], 30);
  EXPECT_EQ(s["summary"]["received"], 25);
  // The average is weighted by each pair's received delta, using the later record's rtt: 10 at
  // 1000 and 15 at 3000 give 55 000 / 25 = 2200.
  EXPECT_EQ(s["summary"]["rtt_ns"]["avg"], (10 * 1000 + 15 * 3000) / 25);
  // The percentiles are taken over the rtt of all four records, the restarted one included.
  EXPECT_EQ(s["summary"]["rtt_ns"]["p50"], 2000);  // of 1000, 2000, 3000, 4000
  EXPECT_EQ(s["summary"]["rtt_ns"]["p95"], 4000);
  // The status totals follow the same rule over the whole buffer.
  const auto status = json::parse(get("/api/v1/status?tag=restart&type=client").body);
  EXPECT_EQ(status["stats"]["sent"], s["summary"]["sent"]);
}

TEST_F(Windows, EmptyWindows) {
  collect("empty", 0, 1, 1, 1);
  // The four cases are a from after every record, a from later than the to, an unknown tag, and a
  // type the tag was never stored under. Each gives {} for the summary and an empty record list
  // for the range.
  for (const std::string q :
       {"tag=empty&type=client&from=2030-01-01T00:00:00Z", "tag=empty&type=client&from=-1s&to=-2s",
        "tag=nobody&type=client", "tag=empty&type=server"}) {
    SCOPED_TRACE(q);
    EXPECT_EQ(get("/api/v1/summary?" + q).body, "{}");
    EXPECT_EQ(get("/api/v1/range?" + q).body, R"({"records":[]})");
  }
  // An unreadable relative bound is answered 400, with a JSON error that quotes the raw value.
  const HttpResponse bad = get("/api/v1/summary?tag=empty&type=client&from=-5x");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, R"({"error":"invalid from: '-5x'"})");
  EXPECT_EQ(bad.header("content-type"), "application/json");
}

TEST_F(Windows, Overview) {
  collect("ov-b", 0, 1000, 0, 0);
  collect("ov-b", 30000, 2000, 50, 40);
  collect("ov-a", 0, 1000, 0, 0);
  // The minute counted back from ov-a's newest record at 70 s leaves out the record at 0. That
  // leaves one record and no pair.
  collect("ov-a", 70000, 2000, 10, 10);  // a's first record is 70 s before its newest
  const auto doc = json::parse(get("/api/v1/overview?type=client").body);
  EXPECT_EQ(doc["type"], "client");
  EXPECT_EQ(doc["count"], doc["tags"].size());
  std::vector<std::string> names;
  json a, b;
  for (const auto& t : doc["tags"]) {
    names.push_back(t["tag"]);
    if (t["tag"] == "ov-a") a = t;
    if (t["tag"] == "ov-b") b = t;
  }
  // Tags are listed in name order.
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(b["summary"]["sent"], 50);
  // 50 sent and 40 received give 10 lost, so 10/50 = 0.2.
  EXPECT_EQ(b["summary"]["loss_ratio"], 0.2);
  EXPECT_EQ(b["count"], 2);
  EXPECT_EQ(b["last_timestamp"], "2024-01-01T12:00:30.000000000Z");
  EXPECT_EQ(a["summary"]["sent"], 0);  // only the newest record is in a's last minute
  // With no pair the loss ratio is null rather than 0/0, while the average rtt is the lone
  // record's 1000.
  EXPECT_EQ(a["summary"]["loss_ratio"], nullptr);
  EXPECT_EQ(a["summary"]["rtt_ns"]["avg"], 1000);
  EXPECT_EQ(get("/api/v1/overview?type=server").body, R"({"count":0,"tags":[],"type":"server"})");
  // Without a type the overview is refused with 400.
  EXPECT_EQ(get("/api/v1/overview").status, 400);
}

}  // namespace
}  // namespace larkspur::testing
