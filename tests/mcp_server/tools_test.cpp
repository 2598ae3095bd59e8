/*
 * Tests the MCP tool layer directly, without HTTP, with call_tool run on a testing Engine against
 * real storage. list_tools must produce a fixed catalogue byte for byte, and tool_success and
 * tool_error wrap text in the result envelope. The tests pin the order of argument checks and
 * their error texts, that each schema's required arguments are exactly the ones the tool reads,
 * and what the query tools return for stored records. They also check that streamed query
 * documents equal the whole document, and the errors for full storage and overloaded dispatchers.
 * Tool failures come back as JSON-RPC results with isError true, never as error members.
 */
#include "mcp_server/tools.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "mcp_server/mcp_metrics.hpp"
#include "mcp_test_support.hpp"
#include "service/documents.hpp"
#include "service/query_service.hpp"

namespace larkspur::mcp_server {
namespace {

using nlohmann::json;
using testing::Engine;

// The tools/list response, written out by hand.
const std::string kCatalogue =
    R"j({"jsonrpc":"2.0","result":{"tools":[)j"
    R"j({"description":"Ingest a pinewren stats payload (ClientStats or ServerStats). Requires allow_collect=true in config.","inputSchema":{"properties":{"payload":{"description":"JSON string of the stats payload (must include tag, timestamp, event fields)","type":"string"}},"required":["payload"],"type":"object"},"name":"collect"},)j"
    R"j({"description":"List all active tags for a given type.","inputSchema":{"properties":{"type":{"description":"Stats type to list tags for","enum":["client","server"],"type":"string"}},"required":["type"],"type":"object"},"name":"list_tags"},)j"
    R"j({"description":"Get the newest records for a tag.","inputSchema":{"properties":{"limit":{"default":1,"minimum":1,"type":"integer"},"tag":{"description":"Tag to query","type":"string"},"type":{"enum":["client","server"],"type":"string"}},"required":["tag","type"],"type":"object"},"name":"get_latest"},)j"
    R"j({"description":"Get the oldest records still in buffer for a tag.","inputSchema":{"properties":{"limit":{"default":1,"minimum":1,"type":"integer"},"tag":{"type":"string"},"type":{"enum":["client","server"],"type":"string"}},"required":["tag","type"],"type":"object"},"name":"get_oldest"},)j"
    R"j({"description":"Dump all records currently in buffer for a tag.","inputSchema":{"properties":{"tag":{"type":"string"},"type":{"enum":["client","server"],"type":"string"}},"required":["tag","type"],"type":"object"},"name":"dump_tag"},)j"
    R"j({"description":"Get records by sequence number with optional range.","inputSchema":{"properties":{"direction":{"default":"forward","enum":["forward","backward"],"type":"string"},"limit":{"default":1,"minimum":1,"type":"integer"},"seq":{"description":"Anchor sequence number","type":"integer"},"tag":{"type":"string"},"type":{"enum":["client","server"],"type":"string"}},"required":["tag","type","seq"],"type":"object"},"name":"get_sequence"},)j"
    R"j({"description":"Get aggregated counter totals for a tag.","inputSchema":{"properties":{"tag":{"type":"string"},"type":{"enum":["client","server"],"type":"string"}},"required":["tag","type"],"type":"object"},"name":"get_status"})j"
    // The time-window tools, after the seven record tools.
    R"j(,{"description":"Summarise a tag over a time window instead of fetching its records: counter growth (sent, received, lost, ...; counted only while the agent's uptime rises), loss_ratio, RTT min/max/avg and p50/p95/p99 in nanoseconds, agent restarts and when the tag was last seen. Use from=\"-60s\" for the last minute. Answers {} when the tag or window is empty.","inputSchema":{"properties":{"anchor":{"description":"What relative bounds count back from: \"newest\" (default), each tag's newest record; \"now\", the service's clock, so that a probe that went silent shows an empty window rather than its last minute alive.","enum":["newest","now"],"type":"string"},"from":{"description":"Start of the time window (inclusive), matched against record timestamps: an RFC 3339 timestamp such as \"2024-01-01T12:00:00Z\", or a duration back from the tag's newest record: -<n><unit> with unit s, m, h or d, such as \"-60s\" or \"-15m\". Default: the oldest record held.","type":"string"},"tag":{"description":"Tag to query","type":"string"},"to":{"description":"End of the time window (exclusive), matched against record timestamps: an RFC 3339 timestamp such as \"2024-01-01T12:00:00Z\", or a duration back from the tag's newest record: -<n><unit> with unit s, m, h or d, such as \"-60s\" or \"-15m\". Default: up to and including the newest record; with a relative from, the window ends at the newest record's timestamp (inclusive).","type":"string"},"type":{"enum":["client","server"],"type":"string"}},"required":["tag","type"],"type":"object"},"name":"get_summary"})j"
    R"j(,{"description":"Get the records of a tag whose timestamps lie in a time window [from, to), oldest first, in the same document as dump_tag. Prefer get_summary when figures are enough.","inputSchema":{"properties":{"anchor":{"description":"What relative bounds count back from: \"newest\" (default), each tag's newest record; \"now\", the service's clock, so that a probe that went silent shows an empty window rather than its last minute alive.","enum":["newest","now"],"type":"string"},"from":{"description":"Start of the time window (inclusive), matched against record timestamps: an RFC 3339 timestamp such as \"2024-01-01T12:00:00Z\", or a duration back from the tag's newest record: -<n><unit> with unit s, m, h or d, such as \"-60s\" or \"-15m\". Default: the oldest record held.","type":"string"},"limit":{"description":"At most this many records, the oldest of the window first. Default: no limit.","minimum":0,"type":"integer"},"tag":{"description":"Tag to query","type":"string"},"to":{"description":"End of the time window (exclusive), matched against record timestamps: an RFC 3339 timestamp such as \"2024-01-01T12:00:00Z\", or a duration back from the tag's newest record: -<n><unit> with unit s, m, h or d, such as \"-60s\" or \"-15m\". Default: up to and including the newest record; with a relative from, the window ends at the newest record's timestamp (inclusive).","type":"string"},"type":{"enum":["client","server"],"type":"string"}},"required":["tag","type"],"type":"object"},"name":"get_range"})j"
    R"j(,{"description":"List every active tag of a type with its record count, sequence range, last timestamp, last seen time, silent_seconds (since its last record, by the service's clock) and silent (beyond silent_after), and a summary of a window: by default its last 60 seconds (as get_summary with from=\"-60s\"). Which tags are active and how they are doing, in one call; e.g. the worst loss over 5 minutes with from=\"-5m\".","inputSchema":{"properties":{"anchor":{"description":"What relative bounds count back from: \"newest\" (default), each tag's newest record; \"now\", the service's clock, so that a probe that went silent shows an empty window rather than its last minute alive.","enum":["newest","now"],"type":"string"},"from":{"description":"Start of the time window (inclusive), matched against record timestamps: an RFC 3339 timestamp such as \"2024-01-01T12:00:00Z\", or a duration back from the tag's newest record: -<n><unit> with unit s, m, h or d, such as \"-60s\" or \"-15m\". Default: the oldest record held.","type":"string"},"silent_after":{"description":"Seconds without a record after which a tag is silent. Default: 60.","minimum":0,"type":"integer"},"to":{"description":"End of the time window (exclusive), matched against record timestamps: an RFC 3339 timestamp such as \"2024-01-01T12:00:00Z\", or a duration back from the tag's newest record: -<n><unit> with unit s, m, h or d, such as \"-60s\" or \"-15m\". Default: up to and including the newest record; with a relative from, the window ends at the newest record's timestamp (inclusive).","type":"string"},"type":{"description":"Stats type to overview","enum":["client","server"],"type":"string"}},"required":["type"],"type":"object"},"name":"get_overview"})j"
    // get_series, after the time-window tools.
    R"j(,{"description":"Cut a tag's time window into equal buckets (points, default 600, at most 5000) and summarise each: records, counter growth, loss_ratio, restarts and, for client tags, RTT min/max/avg and p10/p25/p50/p75/p90 in nanoseconds. A consecutive pair of records counts in the bucket of its later record, so the buckets add up to get_summary's figures. Empty buckets have records 0. For when and how loss and latency changed over a window.","inputSchema":{"properties":{"anchor":{"description":"What relative bounds count back from: \"newest\" (default), each tag's newest record; \"now\", the service's clock, so that a probe that went silent shows an empty window rather than its last minute alive.","enum":["newest","now"],"type":"string"},"from":{"description":"Start of the time window (inclusive), matched against record timestamps: an RFC 3339 timestamp such as \"2024-01-01T12:00:00Z\", or a duration back from the tag's newest record: -<n><unit> with unit s, m, h or d, such as \"-60s\" or \"-15m\". Default: the oldest record held.","type":"string"},"points":{"default":600,"description":"How many equal time buckets.","maximum":5000,"minimum":1,"type":"integer"},"tag":{"description":"Tag to query","type":"string"},"to":{"description":"End of the time window (exclusive), matched against record timestamps: an RFC 3339 timestamp such as \"2024-01-01T12:00:00Z\", or a duration back from the tag's newest record: -<n><unit> with unit s, m, h or d, such as \"-60s\" or \"-15m\". Default: up to and including the newest record; with a relative from, the window ends at the newest record's timestamp (inclusive).","type":"string"},"type":{"enum":["client","server"],"type":"string"}},"required":["tag","type"],"type":"object"},"name":"get_series"})j"
    R"j(]},"id":1})j";

// Any change to a tool's name, description, schema or position shows up here. Keys inside each
// object appear sorted, as in the expected text.
TEST(Tools, CatalogueBytes) {
  // JsonRpcId holds the id's JSON text: {"1"} gives the number 1, R"("i")" gives the string "i",
  // and an empty one gives null.
  EXPECT_EQ(serialize_response(list_tools(JsonRpcId{"1"})).value(), kCatalogue);
}

TEST(Tools, ResultEnvelope) {
  EXPECT_EQ(
      serialize_response(tool_success(JsonRpcId{R"("i")"}, R"({"a":1})")).value(),
      R"({"jsonrpc":"2.0","result":{"content":[{"text":"{\"a\":1}","type":"text"}],"isError":false},"id":"i"})");
  // tool_error prefixes "Error: " and sets isError, but the answer is still a JSON-RPC result.
  EXPECT_EQ(
      serialize_response(tool_error(JsonRpcId{}, "boom")).value(),
      R"({"jsonrpc":"2.0","result":{"content":[{"text":"Error: boom","type":"text"}],"isError":true},"id":null})");
}

// The two parts of a tool result the tests compare: the isError flag and the single text item.
struct ToolAnswer {
  bool is_error = false;
  std::string text;
};

// Calls `name` with `arguments` (JSON text, or empty for none) and unwraps the tool result.
ToolAnswer call(Engine& engine, const service::SharedAppState& app, bool allow_collect,
                const std::string& name, const std::string& arguments) {
  json params = {{"name", name}};
  // An empty arguments string leaves out the arguments member altogether, as a client sending none
  // would.
  if (!arguments.empty()) params["arguments"] = json::parse(arguments);
  // engine.run waits for the awaitable that call_tool returns and hands back its response.
  auto response = engine.run(call_tool(ToolContext{app, allow_collect}, params, JsonRpcId{"1"}));
  // A tool failure must be a result with isError, so a JSON-RPC error member fails the test here.
  EXPECT_FALSE(response.err.has_value()) << name;
  const auto text = serialize_response(response);
  // On a serialization failure or an error member, the caller gets an empty answer with is_error
  // false, after the expectations above have already failed.
  if (!text.ok() || response.err) return {};
  const json r = json::parse(text.value())["result"];
  // The result has exactly content and isError, and content holds one text item.
  EXPECT_EQ(r.size(), 2u);
  EXPECT_EQ(r["content"].size(), 1u);
  EXPECT_EQ(r["content"][0]["type"], "text");
  return {r["isError"].get<bool>(), r["content"][0]["text"].get<std::string>()};
}

// A value the schema `property` accepts: the first of its enum, else one of its type.
json schema_value(const json& property) {
  // The enum's first value gives "client" for type; a required integer such as seq gets 1;
  // anything else, such as tag or payload, gets "x".
  if (property.contains("enum")) return property["enum"][0];
  if (property["type"] == "integer") return 1;
  return "x";
}

// The catalogue's schemas and the tools agree, tool by tool: with every required argument a tool
// gets past its argument checks; without one of them it answers that argument missing. Every call
// is dispatched to the tool and counted under the tool's own name.
TEST(Tools, EachToolReadsTheArgumentsItsSchemaRequires) {
  Engine engine;
  const json tools =
      json::parse(serialize_response(list_tools(JsonRpcId{"1"})).value())["result"]["tools"];
  // Eleven tools: seven record tools, three time-window tools and get_series.
  ASSERT_EQ(tools.size(), 11u);
  for (const json& tool : tools) {
    const std::string name = tool["name"];
    SCOPED_TRACE(name);
    const json& schema = tool["inputSchema"];
    json arguments = json::object();
    // Only required properties are filled, so optional ones such as limit keep the tool's
    // defaults.
    for (const std::string required : schema["required"]) {
      ASSERT_TRUE(schema["properties"].contains(required)) << required;
      arguments[required] = schema_value(schema["properties"][required]);
    }
    // The counters may already hold calls from earlier tests, so only their growth is checked.
    const ToolCalls counted = tool_calls(name);
    const std::uint64_t before = counted.success->value() + counted.error->value();

    // With payload "x", collect gets past its presence checks and fails on invalid JSON instead,
    // so only the missing-argument text is ruled out.
    const auto whole = call(engine, engine.app(), true, name, arguments.dump());
    EXPECT_FALSE(whole.text.starts_with("Error: missing required argument")) << whole.text;
    for (const std::string required : schema["required"]) {
      json fewer = arguments;
      // Dropping one required argument at a time must name exactly that argument, so every
      // argument the schema requires is checked by the tool.
      fewer.erase(required);
      EXPECT_EQ(call(engine, engine.app(), true, name, fewer.dump()).text,
                "Error: missing required argument: " + required);
    }
    // One whole call plus one per required argument, each counted as a success or an error. For
    // get_sequence, with tag, type and seq, that is 1 + 3 = 4.
    EXPECT_EQ(counted.success->value() + counted.error->value(),
              before + 1 + schema["required"].size());
  }
}

TEST(Tools, ChecksInOrder) {
  struct Case {
    const char* tool;
    bool allow_collect;
    std::string arguments;
    std::string error;  // the expected text: exact, or a prefix when it ends in "..."
  };
  // The text for a type value other than client or server, shared by every case that gets as far
  // as that check.
  const std::string bad_type = "Error: invalid type 'both': must be 'client' or 'server'";
  // Each case fails at the first check its arguments trip, which fixes the order. For collect, the
  // allow_collect switch comes first. Then tag, type and seq must be present, in that order, and a
  // value of the wrong JSON type counts as missing. Next an invalid direction string is rejected;
  // a non-string direction is ignored. Then limit, which must be positive when given. The type's
  // value is checked last. dump_tag does not check limit, so its bad type is reported.
  const Case cases[] = {
      {"collect", false, "",
       "Error: collect is disabled via configuration (set "
       "mcp.allow_collect=true to enable)"},
      {"collect", true, "", "Error: missing required argument: payload"},
      {"collect", true, R"({"payload":{"tag":"t"}})", "Error: missing required argument: payload"},
      {"collect", true, R"({"payload":"{"})", "Error: payload is not valid JSON: ..."},
      {"collect", true, R"({"payload":"{}"})", "Error: missing required field: tag"},
      {"list_tags", true, "", "Error: missing required argument: type"},
      {"list_tags", true, R"({"type":"both"})", bad_type},
      {"get_latest", true, "[1]", "Error: missing required argument: tag"},
      {"get_latest", true, R"({"type":"client"})", "Error: missing required argument: tag"},
      {"get_latest", true, R"({"tag":"t"})", "Error: missing required argument: type"},
      {"get_latest", true, R"({"tag":"t","type":5})", "Error: missing required argument: type"},
      {"get_latest", true, R"({"tag":"t","type":"both","limit":0})",
       "Error: limit must be a positive integer"},
      {"get_latest", true, R"({"tag":"t","type":"Client"})",
       "Error: invalid type 'Client': must be 'client' or 'server'"},
      {"get_oldest", true, R"({"tag":3,"type":"client"})", "Error: missing required argument: tag"},
      {"get_oldest", true, R"({"tag":"t","type":"both","limit":0})",
       "Error: limit must be a positive integer"},
      {"get_oldest", true, R"({"tag":"t","type":"both"})", bad_type},
      {"dump_tag", true, R"({"type":"client"})", "Error: missing required argument: tag"},
      {"dump_tag", true, R"({"tag":"t"})", "Error: missing required argument: type"},
      {"dump_tag", true, R"({"tag":"t","type":"both","limit":0})", bad_type},
      {"get_status", true, R"({"type":"client"})", "Error: missing required argument: tag"},
      {"get_status", true, R"({"tag":"t"})", "Error: missing required argument: type"},
      {"get_status", true, R"({"tag":"t","type":"both"})", bad_type},
      {"get_sequence", true, R"({"type":"both"})", "Error: missing required argument: tag"},
      {"get_sequence", true, R"({"tag":"t"})", "Error: missing required argument: type"},
      {"get_sequence", true, R"({"tag":"t","type":"both"})",
       "Error: missing required argument: seq"},
      {"get_sequence", true, R"({"tag":"t","type":"both","seq":-1})",
       "Error: missing required argument: seq"},
      {"get_sequence", true, R"({"tag":"t","type":"both","seq":"3"})",
       "Error: missing required argument: seq"},
      {"get_sequence", true, R"({"tag":"t","type":"both","seq":1.0})",
       "Error: missing required argument: seq"},
      {"get_sequence", true, R"({"tag":"t","type":"both","seq":1e2})",
       "Error: missing required argument: seq"},
      {"get_sequence", true, R"({"tag":"t","type":"both","seq":18446744073709551616})",
       "Error: missing required argument: seq"},
      {"get_sequence", true,
       R"({"tag":"t","type":"both","seq":0,"direction":"Backward","limit":0})",
       "Error: invalid direction 'Backward': must be 'forward' or 'backward'"},
      {"get_sequence", true, R"({"tag":"t","type":"both","seq":0,"direction":5,"limit":0})",
       "Error: limit must be a positive integer"},
      {"get_sequence", true, R"({"tag":"t","type":"both","seq":18446744073709551615})", bad_type},
  };
  // seq must be a non-negative integer that fits in 64 bits: -1, "3", 1.0, 1e2 and 2^64 all count
  // as missing, while 2^64 - 1 goes on to the type check. A payload given as an object instead of
  // a string also counts as missing. A payload that parses but has no tag names that field.
  Engine engine;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.arguments);
    const auto a = call(engine, engine.app(), c.allow_collect, c.tool, c.arguments);
    EXPECT_TRUE(a.is_error);
    // A case ending in "..." checks only a prefix, since the JSON parser's own message follows it.
    if (c.error.ends_with("...")) {
      EXPECT_TRUE(a.text.starts_with(c.error.substr(0, c.error.size() - 3))) << a.text;
    } else {
      EXPECT_EQ(a.text, c.error);
    }
  }
}

TEST(Tools, RunAgainstStorage) {
  Engine engine;
  const auto& app = engine.app();
  auto collect = [&](const std::string& payload) {
    return call(engine, app, true, "collect", json{{"payload", payload}}.dump());
  };
  // Sequences count from 0 for each tag: t1's three records get 0, 1 and 2, and s1's first record
  // gets 0 again.
  EXPECT_EQ(collect(testing::client_payload("t1", 1)).text, R"({"sequence":0,"status":"ok"})");
  EXPECT_EQ(collect(testing::client_payload("t1", 2)).text, R"({"sequence":1,"status":"ok"})");
  EXPECT_EQ(collect(testing::client_payload("t1", 3)).text, R"({"sequence":2,"status":"ok"})");
  EXPECT_EQ(collect(testing::server_payload("s1")).text, R"({"sequence":0,"status":"ok"})");

  EXPECT_EQ(call(engine, app, true, "list_tags", R"({"type":"client"})").text,
            R"({"count":1,"tags":["t1"],"type":"client"})");
  EXPECT_EQ(call(engine, app, true, "list_tags", R"({"type":"server"})").text,
            R"({"count":1,"tags":["s1"],"type":"server"})");

  // The sequences of the records in a query document.
  auto sequences = [](const ToolAnswer& a) {
    std::vector<std::uint64_t> out;
    const json doc = json::parse(a.text);
    // Each record's sequence, in the order the document lists them.
    for (const auto& r : doc["records"]) out.push_back(r["sequence"]);
    return out;
  };
  using Seqs = std::vector<std::uint64_t>;
  struct Case {
    const char* tool;
    std::string arguments;
    Seqs expected;
  };
  // A limit of -3, 2.5 or "3" is not a positive integer and falls back to the default of 1, unlike
  // limit 0, which is rejected. A non-string direction falls back to forward. A backward range
  // from seq 2 with limit 2 still lists 1 and 2, oldest first. A tag looked up under the other
  // type, and the empty tag, give no records.
  const Case cases[] = {
      {"get_latest", R"({"tag":"t1","type":"client"})", {2}},
      {"get_latest", R"({"tag":"t1","type":"client","limit":-3})", {2}},
      {"get_latest", R"({"tag":"t1","type":"client","limit":2.5})", {2}},
      {"get_latest", R"({"tag":"t1","type":"client","limit":"3"})", {2}},
      {"get_latest", R"({"tag":"t1","type":"client","limit":2})", {1, 2}},
      {"get_oldest", R"({"tag":"t1","type":"client","limit":2})", {0, 1}},
      {"dump_tag", R"({"tag":"t1","type":"client"})", {0, 1, 2}},
      {"get_sequence", R"({"tag":"t1","type":"client","seq":0,"limit":2,"direction":5})", {0, 1}},
      {"get_sequence",
       R"({"tag":"t1","type":"client","seq":2,"limit":2,"direction":"backward"})",
       {1, 2}},
      {"get_latest", R"({"tag":"s1","type":"server"})", {0}},
      {"get_latest", R"({"tag":"s1","type":"client"})", {}},
      {"dump_tag", R"({"tag":"","type":"client"})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.arguments);
    const auto a = call(engine, app, true, c.tool, c.arguments);
    EXPECT_FALSE(a.is_error) << a.text;
    EXPECT_EQ(sequences(a), c.expected);
  }

  // Not-found documents are successes.
  EXPECT_EQ(call(engine, app, true, "get_latest", R"({"tag":"nope","type":"client"})").text,
            R"({"records":[]})");
  // seq 9 lies past max_sequence 2, so the document carries metadata with count 0 and no records;
  // capacity 8 comes from the default test storage.
  const auto out_of_range =
      call(engine, app, true, "get_sequence", R"({"tag":"t1","type":"client","seq":9})");
  EXPECT_FALSE(out_of_range.is_error);
  EXPECT_EQ(
      out_of_range.text,
      R"({"metadata":{"capacity":8,"count":0,"max_sequence":2,"min_sequence":0},"records":[]})");
  const auto missing_status =
      call(engine, app, true, "get_status", R"({"tag":"x","type":"server"})");
  EXPECT_FALSE(missing_status.is_error);
  // A tag with no records gives an empty object from get_status, still as a success.
  EXPECT_EQ(missing_status.text, "{}");

  const auto status =
      json::parse(call(engine, app, true, "get_status", R"({"tag":"t1","type":"client"})").text);
  // t1's status counts its three records and reports its tag and type beside counter totals such
  // as sent.
  EXPECT_EQ(status["metadata"]["count"], 3);
  EXPECT_EQ(status["stats"]["tag"], "t1");
  EXPECT_EQ(status["stats"]["type"], "client");
  EXPECT_TRUE(status["stats"].contains("sent"));
}

// Query documents are written while they are sent; the text is the same as the whole document's,
// for a handful of records and for more than fit in one piece.
TEST(Tools, QueryResultsAreTheWholeDocuments) {
  auto storage = testing::small_storage();
  // 3000 records, of which "few" gets the first 5 and "many" the other 2995, so "many" is large
  // enough to be written in several pieces.
  storage.buffer_length = 3000;
  Engine engine(storage);
  const auto& app = engine.app();
  for (std::uint64_t i = 0; i < storage.buffer_length; ++i) {
    const auto tag = i < 5 ? std::string("few") : std::string("many");
    ASSERT_FALSE(call(engine, app, true, "collect",
                      json{{"payload", testing::client_payload(tag, i)}}.dump())
                     .is_error);
  }
  struct Case {
    const char* tool;
    std::string arguments;
    // Computes the same query through the service directly; the tool's streamed output must match
    // it.
    std::function<boost::asio::awaitable<service::QueryOutcome>()> direct;
  };
  const auto& a = *app;
  constexpr auto client = service::StatsType::Client;
  const Case cases[] = {
      {"dump_tag", R"({"tag":"few","type":"client"})",
       [&] { return service::query_dump(a, client, "few"); }},
      {"dump_tag", R"({"tag":"many","type":"client"})",
       [&] { return service::query_dump(a, client, "many"); }},
      {"get_latest", R"({"tag":"many","type":"client","limit":2000})",
       [&] { return service::query_latest(a, client, "many", 2000); }},
      {"get_oldest", R"({"tag":"many","type":"client","limit":3})",
       [&] { return service::query_oldest(a, client, "many", 3); }},
      {"get_sequence",
       R"({"tag":"many","type":"client","seq":2000,"limit":999999,"direction":"backward"})",
       [&] {
         // Backward from seq 2000 with a limit far above the record count.
         const service::SequenceRange range{2000, 999999, storage::Direction::Backward};
         return service::query_sequence(a, client, "many", range);
       }},
      {"get_sequence", R"({"tag":"many","type":"client","seq":99999})",
       [&] {
         // With no limit or direction given, the tool uses one record forward, and seq 99999 is
         // beyond every stored sequence.
         const service::SequenceRange range{99999, 1, storage::Direction::Forward};
         return service::query_sequence(a, client, "many", range);
       }},
      {"dump_tag", R"({"tag":"none","type":"client"})",
       [&] { return service::query_dump(a, client, "none"); }},
  };
  // A 30-digit id is carried through the streamed path as raw text and must come back unchanged.
  const JsonRpcId id{"123456789012345678901234567890"};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.arguments);
    const auto document = service::format_query_result(engine.run(c.direct()));
    const std::string expected = serialize_response(tool_success(id, document)).value();
    // allow_collect is false, since only query tools run here.
    auto response =
        engine.run(call_tool(ToolContext{app, false},
                             json{{"name", c.tool}, {"arguments", json::parse(c.arguments)}}, id));
    const std::string text = serialize_response(response).value();
    EXPECT_TRUE(text == expected) << text.size() << " bytes differ from " << expected.size()
                                  << "; the text starts " << text.substr(0, 200);
  }
}

TEST(Tools, CapacityExceeded) {
  // small_storage(1) allows one tag, so the second tag is refused while the first is stored.
  Engine engine(testing::small_storage(1));
  const auto& app = engine.app();
  auto collect = [&](const std::string& payload) {
    return call(engine, app, true, "collect", json{{"payload", payload}}.dump());
  };
  EXPECT_FALSE(collect(testing::client_payload("first")).is_error);
  const auto full = collect(testing::client_payload("second"));
  EXPECT_TRUE(full.is_error);
  EXPECT_EQ(full.text, "Error: storage full for tag 'second': maximum concurrent tags reached");
}

// Every tool with valid arguments, so that it reaches the storage engine.
const std::pair<const char*, std::string> kReachingCalls[] = {
    {"list_tags", R"({"type":"client"})"},
    {"get_latest", R"({"tag":"t","type":"client"})"},
    {"get_oldest", R"({"tag":"t","type":"server"})"},
    {"dump_tag", R"({"tag":"t","type":"client"})"},
    {"get_sequence", R"({"tag":"t","type":"server","seq":0})"},
    {"get_status", R"({"tag":"t","type":"client"})"},
};

TEST(Tools, Busy) {
  Engine engine;
  const std::string collect_args = json{{"payload", testing::client_payload("t")}}.dump();
  const std::string server_collect_args = json{{"payload", testing::server_payload("t")}}.dump();

  // Dispatchers on an io_context that never runs: their one-entry request channels fill up.
  // (Declared first, so it outlives the handles, whose channels hold timers of it.)
  auto frozen = std::make_unique<boost::asio::io_context>();
  auto options = testing::small_storage();
  options.request_channel_size = 1;
  auto state = std::make_shared<service::AppState>();
  state->client = storage::start_dispatcher<models::ClientStats>(frozen->get_executor(), options);
  state->server = storage::start_dispatcher<models::ServerStats>(frozen->get_executor(), options);
  // These submits to tag "x" take the only slot in each channel, and no one serves them, so every
  // later request finds the channel full.
  auto c = state->client.submit("x", storage::request::ListTags{});
  auto s = state->server.submit("x", storage::request::ListTags{});
  // The calls below use this app, not the engine's own, so every storage request goes to a frozen
  // dispatcher.
  const service::SharedAppState app = state;

  // Each tool that reaches storage reports the full channel as a tool error instead of waiting.
  for (const auto& [tool, args] : kReachingCalls) {
    SCOPED_TRACE(tool);
    const auto a = call(engine, app, true, tool, args);
    EXPECT_TRUE(a.is_error);
    EXPECT_EQ(a.text, "Error: server overloaded, try again later");
  }
  // One collect carries a client payload and one a server payload, so both frozen dispatchers are
  // tried; each answers overloaded.
  EXPECT_EQ(call(engine, app, true, "collect", collect_args).text,
            "Error: server overloaded, try again later");
  EXPECT_EQ(call(engine, app, true, "collect", server_collect_args).text,
            "Error: server overloaded, try again later");
}

TEST(Tools, DispatchLogLine) {
  testing::LogCapture logs;
  Engine engine;
  // Even a call refused by the allow_collect switch logs its dispatch exactly once, at debug
  // level, with the tool name.
  call(engine, engine.app(), false, "collect", "");
  const auto lines = logs.with_message("MCP tools/call dispatch");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["fields"]["tool"], "collect");
  EXPECT_EQ(lines[0]["level"], "DEBUG");
}

}  // namespace
}  // namespace larkspur::mcp_server
