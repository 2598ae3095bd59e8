// The time-window tools: get_summary, get_range and get_overview over a real storage engine.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mcp_server/tools.hpp"
#include "mcp_test_support.hpp"
#include "service/documents.hpp"
#include "service/query_service.hpp"
#include "util/time.hpp"

namespace larkspur::mcp_server {
namespace {

using nlohmann::json;
using testing::Engine;

struct Answer {
  bool is_error = false;
  std::string text;
};

// Builds the tools/call params from `name` and, unless `arguments` is empty, the parsed argument
// object; empty text sends no arguments member at all, which is how the get_overview case sends
// nothing. The call runs through the engine with `ToolContext{engine.app(), true}`. The answer is
// `result.isError` and the first content item's text. If serialization fails, a test failure is
// recorded and a default Answer is returned: not an error, empty text.
Answer call(Engine& engine, const std::string& name, const std::string& arguments) {
  json params = {{"name", name}};
  if (!arguments.empty()) params["arguments"] = json::parse(arguments);
  auto response = engine.run(call_tool(ToolContext{engine.app(), true}, params, JsonRpcId{"1"}));
  const auto text = serialize_response(response);
  EXPECT_TRUE(text.ok()) << name;
  if (!text.ok()) return {};
  const json r = json::parse(text.value())["result"];
  return {r["isError"].get<bool>(), r["content"][0]["text"].get<std::string>()};
}

// A client payload of `tag` at `second` past 12:00, uptime and counters rising with it.
std::string payload(const std::string& tag, int second) {
  // The timestamp appends `second` to "12:00:0", so only 0 to 9 make a valid time. For example,
  // second 3 gives 12:00:03Z, uptime_ms 4000 and sent 30.
  return test::payload_text<models::ClientStats>(
      tag, {{"timestamp", test::quoted("2024-01-01T12:00:0" + std::to_string(second) + "Z")},
            {"uptime_ms", std::to_string(1000 * (second + 1))},
            {"sent", std::to_string(10 * second)}});
}

// Each case carries more than one fault, and the expected text is the first check to fail: tag
// before type, and from/to parsing before the type's value. For example, `"from":"-5"` with type
// "both" reports the from, while the valid `"-5s"` lets the bad type be reported.
TEST(WindowTools, ChecksInOrder) {
  struct Case {
    const char* tool;
    std::string arguments;
    std::string error;
  };
  const std::string bad_type = "Error: invalid type 'both': must be 'client' or 'server'";
  const Case cases[] = {
      {"get_summary", R"({"type":"client"})", "Error: missing required argument: tag"},
      {"get_summary", R"({"tag":"t"})", "Error: missing required argument: type"},
      {"get_summary", R"({"tag":"t","type":"both","from":"-5"})", "Error: invalid from: '-5'"},
      {"get_summary", R"({"tag":"t","type":"both","to":"soon"})", "Error: invalid to: 'soon'"},
      {"get_summary", R"({"tag":"t","type":"both","from":"-5s"})", bad_type},
      {"get_range", R"({"type":"client","limit":0})", "Error: missing required argument: tag"},
      {"get_range", R"({"tag":"t","limit":0})", "Error: missing required argument: type"},
      {"get_range", R"({"tag":"t","type":"client","from":"1h"})", "Error: invalid from: '1h'"},
      {"get_range", R"({"tag":"t","type":"both","limit":0})", bad_type},
      {"get_overview", "", "Error: missing required argument: type"},
      {"get_overview", R"({"type":"both"})", bad_type},
  };
  // All cases are refused before storage is read, so an empty engine serves every one.
  Engine engine;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.arguments);
    const Answer a = call(engine, c.tool, c.arguments);
    EXPECT_TRUE(a.is_error);
    EXPECT_EQ(a.text, c.error);
  }
}

// An optional argument of the wrong JSON type is refused, not read as absent: a limit read as
// "no limit" or a from read as "the oldest record" would answer the whole ring. Null is absent.
TEST(WindowTools, RefusesWronglyTypedArguments) {
  struct Case {
    const char* tool;
    std::string arguments;  // besides "tag":"w"
    std::string error;      // empty: accepted
  };
  // The limit must be a JSON unsigned integer. Numbers written with a fraction or exponent, such
  // as 5.0 and 1e2, are refused even when whole. 18446744073709551616 is one past the uint64
  // maximum, which is accepted below.
  const std::string bad_limit = "Error: limit must be a non-negative 64-bit integer";
  const std::string bad_from = "Error: from must be a string";
  const std::string bad_to = "Error: to must be a string";
  const Case cases[] = {
      {"get_range", R"("type":"client","limit":"5")", bad_limit},
      {"get_range", R"("type":"client","limit":-1)", bad_limit},
      {"get_range", R"("type":"client","limit":1.5)", bad_limit},
      {"get_range", R"("type":"client","limit":5.0)", bad_limit},
      {"get_range", R"("type":"client","limit":1e2)", bad_limit},
      {"get_range", R"("type":"client","limit":true)", bad_limit},
      {"get_range", R"("type":"client","limit":18446744073709551616)", bad_limit},
      {"get_range", R"("type":"client","limit":[1])", bad_limit},
      {"get_range", R"("type":"client","limit":{})", bad_limit},
      {"get_range", R"("type":"both","limit":"5")", bad_limit},  // before the type's value
      {"get_range", R"("type":"client","from":-60)", bad_from},
      {"get_range", R"("type":"client","from":"-60s","to":0)", bad_to},
      {"get_range", R"("type":"client","from":-60,"limit":"5")", bad_from},
      {"get_summary", R"("type":"client","from":-60)", bad_from},
      {"get_summary", R"("type":"client","from":true)", bad_from},
      {"get_summary", R"("type":"client","to":["-1s"])", bad_to},
      {"get_summary", R"("type":"client","from":{"s":60})", bad_from},
      {"get_range", R"("type":5)", "Error: missing required argument: type"},
      {"get_summary", R"("type":null)", "Error: missing required argument: type"},
      // Accepted: null as absent, the limit's whole range, a limit get_summary does not read.
      {"get_range", R"("type":"client","limit":null,"from":null,"to":null)", ""},
      {"get_range", R"("type":"client","limit":18446744073709551615)", ""},
      {"get_range", R"("type":"client","limit":0)", ""},
      {"get_summary", R"("type":"client","limit":"5")", ""},
  };
  Engine engine;
  // One stored record lets the accepted cases answer from storage rather than stop short.
  ASSERT_FALSE(call(engine, "collect", json{{"payload", payload("w", 1)}}.dump()).is_error);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.arguments);
    // Each case's text is spliced after `"tag":"w",` to form a whole argument object.
    const Answer a = call(engine, c.tool, R"({"tag":"w",)" + c.arguments + "}");
    // The error flag must match whether a refusal is expected, and only refusals have their text
    // compared.
    EXPECT_EQ(a.is_error, !c.error.empty()) << a.text;
    if (!c.error.empty()) {
      EXPECT_EQ(a.text, c.error);
    }
  }
}

// The tools answer the routes' documents.
TEST(WindowTools, RunAgainstStorage) {
  Engine engine;
  // Collects seconds 0 to 4 as sequences 0 to 4, with sent 0, 10, 20, 30 and 40.
  for (int s = 0; s < 5; ++s) {
    ASSERT_FALSE(call(engine, "collect", json{{"payload", payload("w", s)}}.dump()).is_error);
  }
  // Fails the test on an error answer, then collects each record's sequence in answer order.
  auto sequences = [](const Answer& a) {
    EXPECT_FALSE(a.is_error) << a.text;
    std::vector<std::uint64_t> out;
    const json doc = json::parse(a.text);
    for (const auto& r : doc["records"]) out.push_back(r["sequence"]);
    return out;
  };
  using Seqs = std::vector<std::uint64_t>;
  EXPECT_EQ(sequences(call(engine, "get_range", R"({"tag":"w","type":"client"})")),
            (Seqs{0, 1, 2, 3, 4}));
  // "-2s" counts back from the newest record at 12:00:04, so 12:00:02 and later are kept: 2, 3 and
  // 4.
  EXPECT_EQ(sequences(call(engine, "get_range", R"({"tag":"w","type":"client","from":"-2s"})")),
            (Seqs{2, 3, 4}));
  // An absolute from starts at sequence 1, and a limit of 2 keeps the first two records from
  // there.
  EXPECT_EQ(
      sequences(call(engine, "get_range",
                     R"({"tag":"w","type":"client","from":"2024-01-01T12:00:01Z","limit":2})")),
      (Seqs{1, 2}));
  // A limit of 0 answers no records rather than no limit.
  EXPECT_EQ(call(engine, "get_range", R"({"tag":"w","type":"client","limit":0})").text,
            R"({"records":[]})");

  const Answer summary =
      call(engine, "get_summary", R"({"tag":"w","type":"client","from":"-2s","to":"-0s"})");
  EXPECT_FALSE(summary.is_error);
  // The same window built directly, with relative bounds in nanoseconds: 2'000'000'000 is "-2s"
  // and 0 is "-0s".
  storage::Window window{storage::WindowBound{storage::WindowBound::Kind::Relative, 2'000'000'000},
                         storage::WindowBound{storage::WindowBound::Kind::Relative, 0}};
  const auto direct =
      engine.run(service::query_summary(*engine.app(), service::StatsType::Client, "w", window));
  // The same document but for silent_seconds, which counts to each answer's own clock.
  auto without_silence = [](const std::string& text) {
    json doc = json::parse(text);
    EXPECT_TRUE(doc.contains("silent_seconds")) << text;
    doc.erase("silent_seconds");
    return doc;
  };
  EXPECT_EQ(without_silence(summary.text),
            without_silence(service::format_summary_result(direct, util::wall_clock_nanos())));
  // 10 is the rise from second 2's 20 to second 3's 30, so the newest record's 40 is not taken in
  // with this end bound.
  EXPECT_EQ(json::parse(summary.text)["summary"]["sent"], 10);  // 20 -> 30
  // An unknown tag answers an empty object, not an error.
  EXPECT_EQ(call(engine, "get_summary", R"({"tag":"none","type":"client"})").text, "{}");

  // Without a window the overview spans every record of the tag: sent rises from 0 to 40, and the
  // tag is not silent.
  const json overview = json::parse(call(engine, "get_overview", R"({"type":"client"})").text);
  EXPECT_EQ(overview["count"], 1);
  EXPECT_EQ(overview["tags"][0]["tag"], "w");
  EXPECT_EQ(overview["tags"][0]["summary"]["sent"], 40);
  EXPECT_EQ(overview["tags"][0]["silent"], false);

  // A window of its own; anchored at now, records of 2024 are outside the last minute, and a
  // silent_after of 0 makes every tag silent.
  const json five = json::parse(
      call(engine, "get_overview", R"({"type":"client","from":"-2s","silent_after":0})").text);
  // From "-2s" alone the rise is 20 to 40.
  EXPECT_EQ(five["tags"][0]["summary"]["sent"], 20);
  EXPECT_EQ(five["tags"][0]["silent"], true);
  const json now = json::parse(
      call(engine, "get_overview", R"({"type":"client","from":"-1m","anchor":"now"})").text);
  // With anchor "now", the last minute holds none of the 2024 records, so the summary is an empty
  // object.
  EXPECT_EQ(now["tags"][0]["summary"], json::object());
  EXPECT_EQ(
      call(engine, "get_summary", R"({"tag":"w","type":"client","from":"-1m","anchor":"now"})")
          .text,
      "{}");
  // get_series: the window in buckets that add up to its summary; points checked.
  const json series = json::parse(
      call(engine, "get_series", R"({"tag":"w","type":"client","from":"-2s","points":2})").text);
  ASSERT_EQ(series["buckets"].size(), 2u);
  EXPECT_EQ(series["points"], 2);
  // The two buckets together give the same 20 as the "-2s" window ending at the newest record.
  EXPECT_EQ(series["buckets"][0]["sent"].get<int>() + series["buckets"][1]["sent"].get<int>(), 20);
  EXPECT_EQ(call(engine, "get_series", R"({"tag":"w","type":"client","points":0})").text,
            "Error: points must be between 1 and 5000");
  EXPECT_EQ(call(engine, "get_series", R"({"tag":"none","type":"client"})").text, "{}");
  // An anchor outside the accepted words is refused with its text quoted.
  const Answer refused = call(engine, "get_overview", R"({"type":"client","anchor":"later"})");
  EXPECT_TRUE(refused.is_error);
  EXPECT_EQ(refused.text, "Error: invalid anchor: 'later'");
}

// The tools read a relative `from` alone as the routes do: it ends at the newest record's
// timestamp, so the records before a clock's step back are not in the last seconds.
TEST(WindowTools, RelativeFromEndsAtTheNewestRecord) {
  Engine engine;
  // The clock steps back after 12:00:09: sequence 5 is the newest record, yet it is stamped
  // 12:00:00.
  for (int s : {5, 6, 7, 8, 9, 0}) {
    ASSERT_FALSE(call(engine, "collect", json{{"payload", payload("w", s)}}.dump()).is_error);
  }
  const Answer range = call(engine, "get_range", R"({"tag":"w","type":"client","from":"-2s"})");
  ASSERT_FALSE(range.is_error) << range.text;
  const json records = json::parse(range.text)["records"];
  // The window ends at sequence 5's 12:00:00, so sequences 0 to 4, stamped 12:00:05 to 12:00:09,
  // lie after it.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["sequence"], 5);

  const Answer summary = call(engine, "get_summary", R"({"tag":"w","type":"client","from":"-2s"})");
  ASSERT_FALSE(summary.is_error) << summary.text;
  // Both window bounds report the one record's own timestamp.
  EXPECT_EQ(json::parse(summary.text)["window"],
            json::parse(R"({"first_sequence":5,"from":"2024-01-01T12:00:00.000000000Z",
      "last_sequence":5,"records":1,"to":"2024-01-01T12:00:00.000000000Z"})"));

  // Across the step back, uptime_ms falls from 10000 to 1000 and sent falls from 50 to 0. Even so,
  // the overview reports no rise in sent and no restart.
  const json overview = json::parse(call(engine, "get_overview", R"({"type":"client"})").text);
  EXPECT_EQ(overview["tags"][0]["summary"]["sent"], 0);
  EXPECT_EQ(overview["tags"][0]["summary"]["restarts"], 0);
}

}  // namespace
}  // namespace larkspur::mcp_server
