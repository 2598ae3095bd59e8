// The time-window routes in process: range, summary and overview over a real storage engine,
// reached through the same Router the server uses (add_rest_routes adds them).
#include "handlers/windows.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "handlers/rest.hpp"
#include "logging/filter.hpp"
#include "logging/log.hpp"
#include "models/stats.hpp"
#include "support/engine.hpp"
#include "support/request.hpp"
#include "support/stats_fixtures.hpp"

namespace larkspur::handlers {
namespace {

using verb = boost::beast::http::verb;
using models::ClientStats;
using models::ServerStats;
using nlohmann::json;

// Fixture for the window tests. gtest builds a fresh one per test, and the Overview test's first
// answer shows its engine starting empty. The buffer holds 8 records per tag, which is the
// capacity in the metadata checks.
class WindowRoutes : public ::testing::Test {
 protected:
  WindowRoutes() {
    // Filter "off" keeps handlers from logging during these tests. The parsed filter is
    // dereferenced, so the text must parse.
    logging::configure_for_tests(logging::Format::Json, *logging::Filter::parse("off"));
    add_rest_routes(router_, engine_.app());
  }

  // Content-Type: application/json is attached only when a body is given, so GET requests carry no
  // content header.
  http::Response answer(verb method, const std::string& target, const std::string& body = "") {
    test::RequestHeaders headers;
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    http::RequestContext ctx = test::make_request(method, target, body, headers);
    return test::routed(engine_, router_, ctx);
  }

  // Collects a client record of `tag` at second `second` past 12:00 with the given counters.
  void collect(const std::string& tag, int second, std::uint64_t uptime, std::uint64_t sent,
               std::uint64_t received, std::uint64_t rtt_avg = 100) {
    // The timestamp is always 12:00 on 2024-01-01, with `second` printed by %02d, so callers keep
    // it within 0..59.
    char ts[32];
    std::snprintf(ts, sizeof ts, "2024-01-01T12:00:%02dZ", second);
    const std::string body =
        test::payload_text<ClientStats>(tag, {{"timestamp", test::quoted(ts)},
                                              {"uptime_ms", std::to_string(uptime)},
                                              {"sent", std::to_string(sent)},
                                              {"received", std::to_string(received)},
                                              {"rtt_avg_ns", std::to_string(rtt_avg)}});
    // ASSERT_EQ inside a void helper returns from collect only, not from the test. The route
    // answers 202 for an accepted record, and the body is printed when it does not.
    ASSERT_EQ(answer(verb::post, "/api/v1/collect", body).status, 202u) << body;
  }

  // Returns the records' sequence numbers in the order the range route lists them. An empty
  // "records" array gives an empty vector.
  std::vector<std::uint64_t> range_sequences(const std::string& query) {
    const http::Response r = answer(verb::get, "/api/v1/range?" + query);
    EXPECT_EQ(r.status, 200u) << r.body;
    const json doc = json::parse(r.body);
    std::vector<std::uint64_t> out;
    for (const auto& rec : doc["records"]) out.push_back(rec["sequence"]);
    return out;
  }

  test::Engine engine_;  // 4 tags of 8 records per type
  http::Router router_;
};

// The message goes in without JSON escaping, so expected messages use single quotes only.
std::string error(const std::string& message) { return R"({"error":")" + message + R"("})"; }
// Plain-text body of the query-deserialization errors, the same text query_error_response builds.
std::string query_error(const std::string& description) {
  return "Failed to deserialize query string: " + description;
}

// Parameter checks: the answers of the other GET routes for tag and type; the window's own.
TEST_F(WindowRoutes, Refusals) {
  // Tag w exists, so every refusal below comes from the parameters themselves.
  collect("w", 0, 1, 1, 1);
  struct Row {
    std::string target;
    std::string expected;
  };
  const std::string bad_type = error("invalid type 'x': must be 'client' or 'server'");
  // There are two error shapes. Missing fields and unparsable integers give the plain-text query
  // error. Values that the window parser rejects give a JSON error. "%2D5%20s" decodes to "-5 s"
  // and is refused for its space. A unit "M" is refused where "s" is accepted. points must lie in
  // 1..5000. The fleet refuses anchor=newest and a window whose from is not before its to.
  const Row rows[] = {
      {"/api/v1/range?type=client", query_error("missing field `tag`")},
      {"/api/v1/range?tag=w", query_error("missing field `type`")},
      {"/api/v1/range?tag=w&type=x", bad_type},
      {"/api/v1/range?tag=w&type=client&limit=x",
       query_error("limit: invalid digit found in string")},
      {"/api/v1/range?tag=w&type=client&limit=",
       query_error("limit: cannot parse integer from empty string")},
      {"/api/v1/range?tag=w&type=client&from=yesterday", error("invalid from: 'yesterday'")},
      {"/api/v1/range?tag=w&type=client&from=-60s&to=-1M", error("invalid to: '-1M'")},
      {"/api/v1/range?tag=w&type=client&from=%2D5%20s", error("invalid from: '-5 s'")},
      {"/api/v1/summary?type=client", query_error("missing field `tag`")},
      {"/api/v1/summary?tag=w", query_error("missing field `type`")},
      {"/api/v1/summary?tag=w&type=x", bad_type},
      {"/api/v1/summary?tag=w&type=client&from=", error("invalid from: ''")},
      {"/api/v1/summary?tag=w&type=client&to=2024-01-01", error("invalid to: '2024-01-01'")},
      {"/api/v1/overview", query_error("missing field `type`")},
      {"/api/v1/overview?type=x", bad_type},
      {"/api/v1/overview?type=client&anchor=then", error("invalid anchor: 'then'")},
      {"/api/v1/overview?type=client&silent_after=-1",
       query_error("silent_after: invalid digit found in string")},
      {"/api/v1/series?type=client", query_error("missing field `tag`")},
      {"/api/v1/series?tag=w&type=client&points=0", error("points must be between 1 and 5000")},
      {"/api/v1/series?tag=w&type=client&points=5001", error("points must be between 1 and 5000")},
      {"/api/v1/series?tag=w&type=client&from=x", error("invalid from: 'x'")},
      {"/api/v1/fleet?type=client&anchor=newest",
       error("invalid anchor: 'newest': the fleet counts back from now")},
      {"/api/v1/fleet?type=client&from=2024-01-02T00:00:00Z&to=2024-01-01T00:00:00Z",
       error("empty window: from must be before to")},
      {"/api/v1/fleet?type=client&points=0", error("points must be between 1 and 5000")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.target);
    const http::Response r = answer(verb::get, row.target);
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.body, row.expected);
  }
  // The route is GET only, so a POST is answered 405 by the router.
  EXPECT_EQ(answer(verb::post, "/api/v1/summary?tag=w&type=client").status, 405u);
}

TEST_F(WindowRoutes, Range) {
  // Sequences 0..5 at seconds 0, 1, 1, 1, 2, 3.
  const int seconds[] = {0, 1, 1, 1, 2, 3};
  // Uptime grows with every record, so no pair counts as a restart. sent and received grow by 10
  // and 9 per record.
  for (int i = 0; i < 6; ++i) collect("w", seconds[i], 1000 * (i + 1), 10 * i, 9 * i);
  using Seqs = std::vector<std::uint64_t>;
  struct Row {
    std::string query;
    Seqs expected;
  };
  // from is inclusive and to is exclusive. 12:00:01–12:00:02 gives 1, 2 and 3, but not 4 stamped
  // at 12:00:02. One nanosecond past 12:00:01 leaves only 4 and 5. 14:00:01+02:00 is 12:00:01Z,
  // which leaves only 0. A relative from counts back from the newest record (3 s): -2s starts at 1
  // s. to=-0s ends at 3 s exclusive, which drops 5. limit keeps the oldest records first.
  const Row rows[] = {
      {"tag=w&type=client", {0, 1, 2, 3, 4, 5}},
      {"tag=w&type=client&from=2024-01-01T12:00:01Z&to=2024-01-01T12:00:02Z", {1, 2, 3}},
      {"tag=w&type=client&from=2024-01-01T12:00:01.000000001Z", {4, 5}},
      {"tag=w&type=client&to=2024-01-01T14:00:01%2B02:00", {0}},
      {"tag=w&type=client&from=-2s", {1, 2, 3, 4, 5}},
      {"tag=w&type=client&from=-2s&to=-0s", {1, 2, 3, 4}},
      {"tag=w&type=client&from=-2s&limit=2", {1, 2}},
      {"tag=w&type=client&from=-1m&limit=0", {}},
      {"tag=w&type=client&from=-0s&to=-1s", {}},
      {"tag=never&type=client", {}},
      {"tag=w&type=server", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.query);
    EXPECT_EQ(range_sequences(row.query), row.expected);
  }
  // The document is dump's: the metadata describes the buffer and counts what was returned.
  const auto doc = json::parse(answer(verb::get, "/api/v1/range?tag=w&type=client&from=-1s").body);
  EXPECT_EQ(doc["metadata"],
            json::parse(R"({"capacity":8,"count":2,"max_sequence":5,"min_sequence":0})"));
  EXPECT_EQ(doc["records"][0]["timestamp"], "2024-01-01T12:00:02.000000000Z");
  // An empty window answers records [] alone, with no metadata.
  EXPECT_EQ(answer(verb::get, "/api/v1/range?tag=w&type=client&from=-0s&to=-1s").body,
            R"({"records":[]})");
}

// A relative `from` without `to` ends at the newest record's timestamp, in every route that reads
// a window: records stamped after it (the agent's clock stepped back, or one record was stamped
// ahead) are not in "the last n seconds". Absolute windows still reach past it.
TEST_F(WindowRoutes, RelativeFromEndsAtTheNewestRecord) {
  // The clock steps back: sequences 0..3 at seconds 10..40, then sequence 4 at second 5.
  for (int i = 0; i < 4; ++i) collect("back", 10 * (i + 1), 1000 * (i + 1), 10 * (i + 1), 0);
  // Sequence 4 is the newest, but it is stamped at second 5, earlier than all the others.
  collect("back", 5, 5000, 50, 0);
  // One record stamped ahead: sequences 0..4 at seconds 0, 10, 50, 20, 30.
  const int forward[] = {0, 10, 50, 20, 30};
  const std::uint64_t sent[] = {10, 20, 1000, 40, 50};
  for (int i = 0; i < 5; ++i) collect("fwd", forward[i], 1000 * (i + 1), sent[i], 0);

  using Seqs = std::vector<std::uint64_t>;
  // The window is 11:59:05–12:00:05. Sequences 0–3, stamped at 10–40 s, lie after its end, so only
  // 4 is inside, and the end itself is included.
  EXPECT_EQ(range_sequences("tag=back&type=client&from=-60s"), (Seqs{4}));
  EXPECT_EQ(range_sequences("tag=back&type=client&from=2024-01-01T12:00:00Z"),
            (Seqs{0, 1, 2, 3, 4}));
  // The newest record is sequence 4 at 30 s, not sequence 2 at 50 s. -15s covers 15–30 s:
  // sequences 3 and 4. The absolute from at 15 s also takes sequence 2.
  EXPECT_EQ(range_sequences("tag=fwd&type=client&from=-15s"), (Seqs{3, 4}));
  EXPECT_EQ(range_sequences("tag=fwd&type=client&from=2024-01-01T12:00:15Z"), (Seqs{2, 3, 4}));

  const auto summary =
      json::parse(answer(verb::get, "/api/v1/summary?tag=back&type=client&from=-60s").body);
  // One record yields no pair, so from and to are both its timestamp and sent is 0.
  EXPECT_EQ(summary["window"],
            json::parse(R"({"first_sequence":4,"from":"2024-01-01T12:00:05.000000000Z",
      "last_sequence":4,"records":1,"to":"2024-01-01T12:00:05.000000000Z"})"));
  EXPECT_EQ(summary["summary"]["sent"], 0);
  const auto fwd =
      json::parse(answer(verb::get, "/api/v1/summary?tag=fwd&type=client&from=-15s").body);
  // The pair (20 s, 30 s) carries sent 40 → 50.
  EXPECT_EQ(fwd["window"]["to"], "2024-01-01T12:00:30.000000000Z");
  EXPECT_EQ(fwd["window"]["records"], 2);
  EXPECT_EQ(fwd["summary"]["sent"], 10);  // 40 -> 50

  // The overview's last minute is the same window.
  const auto overview = json::parse(answer(verb::get, "/api/v1/overview?type=client").body);
  ASSERT_EQ(overview["tags"].size(), 2u);
  EXPECT_EQ(overview["tags"][0]["tag"], "back");
  EXPECT_EQ(overview["tags"][0]["summary"], summary["summary"]);
  EXPECT_EQ(overview["tags"][1]["summary"]["sent"], 40);  // 10 -> 20 -> 40 -> 50, not via 1000
}

TEST_F(WindowRoutes, Summary) {
  // Uptime falls from 2000 to 500 at sequence 2, which marks the restart.
  collect("w", 0, 1000, 0, 0, 500);
  collect("w", 1, 2000, 10, 8, 100);
  collect("w", 2, 500, 5, 5, 300);  // the agent restarted
  collect("w", 3, 1500, 15, 7, 200);
  // The newest record is at 3 s, so -2s starts at 1 s and takes sequences 1..3.
  const http::Response r = answer(verb::get, "/api/v1/summary?tag=w&type=client&from=-2s");
  ASSERT_EQ(r.status, 200u);
  const auto doc = json::parse(r.body);
  EXPECT_EQ(doc["metadata"],
            json::parse(R"({"capacity":8,"count":4,"max_sequence":3,"min_sequence":0})"));
  EXPECT_EQ(doc["window"],
            json::parse(R"({"first_sequence":1,"from":"2024-01-01T12:00:01.000000000Z",
      "last_sequence":3,"records":3,"to":"2024-01-01T12:00:03.000000000Z"})"));
  const auto& s = doc["summary"];
  // received follows the same rule: 7 − 5 = 2.
  EXPECT_EQ(s["sent"], 10);  // (1, 2) is the restart; (2, 3) adds 10
  EXPECT_EQ(s["received"], 2);
  EXPECT_EQ(s["restarts"], 1);
  // RTT values of sequences 1..3 are 100, 300 and 200. The average and p50 are 200; p99 is 300.
  EXPECT_EQ(s["rtt_ns"]["avg"], 200);
  EXPECT_EQ(s["rtt_ns"]["p50"], 200);
  EXPECT_EQ(s["rtt_ns"]["p99"], 300);
  EXPECT_TRUE(s["last_seen"].get<std::string>().ends_with("Z"));
  // "2024-01-01T12:00:03.000000000Z" is 30 characters long: ten for the date, 'T', eight for the
  // time, '.', nine fractional digits and 'Z'.
  EXPECT_EQ(s["last_seen"].get<std::string>().size(), 30u);  // nine fractional digits

  // The three ways to an empty window are a from after every record, from after to, and an unknown
  // tag. Each answers 200 with "{}".
  for (const char* empty : {"/api/v1/summary?tag=w&type=client&from=2025-01-01T00:00:00Z",
                            "/api/v1/summary?tag=w&type=client&from=-1s&to=-2s",
                            "/api/v1/summary?tag=never&type=client"}) {
    SCOPED_TRACE(empty);
    const http::Response e = answer(verb::get, empty);
    EXPECT_EQ(e.status, 200u);
    EXPECT_EQ(e.body, "{}");
  }
}

TEST_F(WindowRoutes, Overview) {
  // With nothing collected, the overview lists no tags but still names the type.
  EXPECT_EQ(answer(verb::get, "/api/v1/overview?type=client").body,
            R"({"count":0,"tags":[],"type":"client"})");
  collect("b", 0, 1000, 0, 0);
  collect("b", 50, 2000, 10, 10);
  collect("b", 59, 3000, 20, 20);  // b's last minute: all three
  collect("B", 0, 1000, 0, 0);
  collect("B", 59, 2000, 30, 30);
  collect("a", 0, 1000, 0, 0);
  const auto doc = json::parse(answer(verb::get, "/api/v1/overview?type=client").body);
  EXPECT_EQ(doc["count"], 3);
  EXPECT_EQ(doc["type"], "client");
  ASSERT_EQ(doc["tags"].size(), 3u);
  // Byte order puts uppercase 'B' (0x42) before lowercase 'a' and 'b'.
  EXPECT_EQ(doc["tags"][0]["tag"], "B");  // byte order
  EXPECT_EQ(doc["tags"][1]["tag"], "a");
  EXPECT_EQ(doc["tags"][2]["tag"], "b");
  const auto& b = doc["tags"][2];
  EXPECT_EQ(b["count"], 3);
  EXPECT_EQ(b["min_sequence"], 0);
  EXPECT_EQ(b["max_sequence"], 2);
  EXPECT_EQ(b["last_timestamp"], "2024-01-01T12:00:59.000000000Z");
  // The pairs 0 → 10 → 20 give 20.
  EXPECT_EQ(b["summary"]["sent"], 20);
  // B's first record is 59 s before its newest: inside the last minute.
  EXPECT_EQ(doc["tags"][0]["summary"]["sent"], 30);
  // The summary is the summary route's over from=-60s.
  const auto summary =
      json::parse(answer(verb::get, "/api/v1/summary?tag=b&type=client&from=-60s").body);
  // The overview's per-tag summary and last_seen equal those of the summary route over from=-60s
  // for the same tag.
  EXPECT_EQ(b["summary"], summary["summary"]);
  EXPECT_EQ(b["last_seen"], summary["summary"]["last_seen"]);
  // Server records are kept apart, so the server overview stays empty.
  EXPECT_EQ(answer(verb::get, "/api/v1/overview?type=server").body,
            R"({"count":0,"tags":[],"type":"server"})");
}

// The series of a window: its buckets add up to the summary of the same window; the fleet cuts
// every tag's same window into the same buckets, as columns.
TEST_F(WindowRoutes, SeriesAndFleet) {
  collect("a", 0, 1000, 0, 0, 100);
  collect("a", 10, 2000, 10, 8, 300);
  collect("a", 11, 3000, 20, 18, 200);
  collect("a", 50, 500, 5, 5, 900);  // the agent restarted
  collect("b", 30, 1000, 4, 4, 50);
  // 60 s cut into 6 points gives buckets of 10 s, which is bucket_ns 10'000'000'000.
  const auto series =
      json::parse(answer(verb::get,
                         "/api/v1/series?tag=a&type=client&from=2024-01-01T12:00:00Z&"
                         "to=2024-01-01T12:01:00Z&points=6")
                      .body);
  EXPECT_EQ(series["points"], 6);
  EXPECT_EQ(series["bucket_ns"], 10'000'000'000);
  EXPECT_EQ(series["from"], "2024-01-01T12:00:00.000000000Z");
  EXPECT_EQ(series["to"], "2024-01-01T12:01:00.000000000Z");
  const auto& b = series["buckets"];
  ASSERT_EQ(b.size(), 6u);
  // Records fall at 0 s (bucket 0), at 10 s and 11 s (bucket 1) and at 50 s (bucket 5).
  const std::uint64_t records[] = {1, 2, 0, 0, 0, 1};
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(b[i]["records"], records[i]) << i;
  EXPECT_EQ(b[1]["sent"], 20);  // both pairs end in [10 s, 20 s)
  EXPECT_EQ(b[1]["lost"], 0);
  // Bucket 1 holds the RTT values 300 and 200, giving p50 200 and p90 300.
  EXPECT_EQ(b[1]["rtt_ns"]["p50"], 200);
  EXPECT_EQ(b[1]["rtt_ns"]["p90"], 300);
  // An empty bucket holds only its record count and start.
  EXPECT_EQ(b[2], json({{"records", 0}, {"start", "2024-01-01T12:00:20.000000000Z"}}));
  // The pair (11 s, 50 s) ends in bucket 5. Uptime falls from 3000 to 500 there, so it is a
  // restart and adds no sent.
  EXPECT_EQ(b[5]["restarts"], 1);
  EXPECT_EQ(b[5]["sent"], 0);
  // The summary of the same window adds up the buckets: sent 20 and 1 restart.
  const auto summary = json::parse(
      answer(verb::get, "/api/v1/summary?tag=a&type=client&from=2024-01-01T12:00:00Z").body);
  EXPECT_EQ(summary["summary"]["sent"], 20);
  EXPECT_EQ(summary["summary"]["restarts"], 1);
  // Without bounds: the held records' own span; unknown tags answer {}.
  const auto whole = json::parse(answer(verb::get, "/api/v1/series?tag=a&type=client").body);
  EXPECT_EQ(whole["points"], 600);
  EXPECT_EQ(whole["from"], "2024-01-01T12:00:00.000000000Z");
  EXPECT_EQ(answer(verb::get, "/api/v1/series?tag=none&type=client").body, "{}");

  // Two points over 60 s give 30 s buckets. Tag a has records at 0, 10 and 11 s, then 50 s:
  // records {3, 1}, and p50 200 out of 100, 300 and 200. Tag b's single record at 30 s forms no
  // pair, so its loss_ratio stays null. Its RTT is null where a bucket holds no records.
  const auto fleet = json::parse(
      answer(verb::get,
             "/api/v1/fleet?type=client&from=2024-01-01T12:00:00Z&to=2024-01-01T12:01:00Z&"
             "points=2")
          .body);
  EXPECT_EQ(fleet["type"], "client");
  EXPECT_EQ(fleet["bucket_ns"], 30'000'000'000);
  ASSERT_EQ(fleet["tags"].size(), 2u);
  EXPECT_EQ(fleet["tags"][0]["tag"], "a");
  EXPECT_EQ(fleet["tags"][0]["buckets"]["records"], json({3, 1}));
  EXPECT_EQ(fleet["tags"][0]["buckets"]["sent"], json({20, 0}));
  EXPECT_EQ(fleet["tags"][0]["buckets"]["rtt_p50_ns"], json({200, 900}));
  EXPECT_EQ(fleet["tags"][1]["buckets"]["records"], json({0, 1}));
  EXPECT_EQ(fleet["tags"][1]["buckets"]["loss_ratio"], json({nullptr, nullptr}));
  EXPECT_EQ(fleet["tags"][1]["buckets"]["rtt_p50_ns"], json({nullptr, 50}));
  // Relative bounds count back from now: records of 2024 are not in the last hour.
  const auto now = json::parse(answer(verb::get, "/api/v1/fleet?type=client&points=3").body);
  EXPECT_EQ(now["points"], 3);
  EXPECT_EQ(now["tags"][0]["buckets"]["records"], json({0, 0, 0}));
}

// The overview's window and silence: from/to like summary, anchor=now, silent_after.
TEST_F(WindowRoutes, OverviewWindowAndSilence) {
  collect("a", 0, 1000, 0, 0);
  collect("a", 30, 2000, 10, 10);
  collect("a", 59, 3000, 30, 30);
  // -30s ends at the newest record (59 s) and starts at 29 s. The pair (30 s, 59 s) gives 30 − 10.
  const auto last_30s =
      json::parse(answer(verb::get, "/api/v1/overview?type=client&from=-30s").body);
  EXPECT_EQ(last_30s["tags"][0]["summary"]["sent"], 20);  // the pair (30 s, 59 s) alone
  // Ten seconds back from now hold no 2024 record, so the summary is an empty object. The tag is
  // still reported as not silent under the default silent_after.
  const auto now =
      json::parse(answer(verb::get, "/api/v1/overview?type=client&from=-10s&anchor=now").body);
  EXPECT_EQ(now["tags"][0]["summary"], json::object());
  EXPECT_EQ(now["tags"][0]["silent"], false);
  // With silent_after=0 the tag counts as silent, and silent_seconds is not negative.
  const auto eager =
      json::parse(answer(verb::get, "/api/v1/overview?type=client&silent_after=0").body)["tags"][0];
  EXPECT_EQ(eager["silent"], true);
  EXPECT_GE(eager["silent_seconds"], 0);
}

}  // namespace
}  // namespace larkspur::handlers
