#include "mcp_server/jsonrpc.hpp"

#include <gtest/gtest.h>

#include <string>

#include "mcp_server/tools.hpp"
#include "mcp_test_support.hpp"

namespace larkspur::mcp_server {
namespace {

using testing::Engine;

// What a transport would send back for `body`: the serialised response, the parse error, or
// "<none>" when the dispatcher answers nothing.
std::string answer(Engine& engine, const std::string& body) {
  auto parsed = parse_request(body);
  if (!parsed) return serialize_response(parse_error(parsed.error())).value();
  auto response =
      engine.run(handle_request(ToolContext{engine.app(), false}, std::move(parsed).value()));
  if (!response) return "<none>";
  return serialize_response(*response).value();
}

TEST(JsonRpc, MethodTable) {
  struct Case {
    const char* name;
    std::string body;
    std::string expected;
  };
  const Case cases[] = {
      {"initialize ignores the client's version",
       R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})",
       R"({"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2025-06-18","serverInfo":{"name":"larkspur","version":"0.22.0"}},"id":1})"},
      {"ping", R"({"jsonrpc":"2.0","id":7,"method":"ping"})",
       R"({"jsonrpc":"2.0","result":{},"id":7})"},
      {"methods are case-sensitive", R"({"jsonrpc":"2.0","id":2,"method":"Initialize"})",
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found: Initialize"},"id":2})"},
      {"string id echoed", R"({"jsonrpc":"2.0","id":"a-1","method":"ping"})",
       R"({"jsonrpc":"2.0","result":{},"id":"a-1"})"},
      {"object id echoed", R"({"jsonrpc":"2.0","id":{"k":[1,"x"]},"method":"ping"})",
       R"({"jsonrpc":"2.0","result":{},"id":{"k":[1,"x"]}})"},
      {"null id is no id", R"({"jsonrpc":"2.0","id":null,"method":"ping","params":null})",
       R"({"jsonrpc":"2.0","result":{},"id":null})"},
      {"jsonrpc 1.0 accepted", R"({"jsonrpc":"1.0","id":3,"method":"ping","extra":true})",
       R"({"jsonrpc":"2.0","result":{},"id":3})"},
      {"initialized notification", R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
       "<none>"},
      {"initialized with id", R"({"jsonrpc":"2.0","id":4,"method":"notifications/initialized"})",
       "<none>"},
      {"other notifications are unknown methods",
       R"({"jsonrpc":"2.0","method":"notifications/cancelled"})",
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found: notifications/cancelled"},"id":null})"},
      {"tools/call without params", R"({"jsonrpc":"2.0","id":5,"method":"tools/call"})",
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Unknown tool: "},"id":5})"},
      {"tools/call with a numeric name",
       R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":7}})",
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Unknown tool: "},"id":6})"},
      {"tools/call outside the catalogue",
       R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"Collect"}})",
       R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Unknown tool: Collect"},"id":8})"},
  };
  Engine engine;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(answer(engine, c.body), c.expected);
  }
}

TEST(JsonRpc, ToolsListIgnoresParams) {
  Engine engine;
  const std::string plain = answer(engine, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  EXPECT_EQ(
      answer(engine, R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"cursor":"x"}})"),
      plain);
  EXPECT_EQ(plain, serialize_response(list_tools(1)).value());
}

TEST(JsonRpc, UnreadableBodies) {
  struct Case {
    const char* name;
    std::string body;
    std::string description_part;  // expected somewhere in the reader's description
  };
  const Case cases[] = {
      {"no method", R"({"jsonrpc":"2.0","id":1})", "method"},
      {"no jsonrpc", R"({"id":1,"method":"ping"})", "jsonrpc"},
      {"numeric method", R"({"jsonrpc":"2.0","id":1,"method":5})", "method"},
      {"numeric jsonrpc", R"({"jsonrpc":2,"id":1,"method":"ping"})", "jsonrpc"},
      {"batch", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", "array"},
      {"not JSON", "{nope", "parse error"},
      {"trailing text", R"({"jsonrpc":"2.0","method":"ping"} x)", "parse error"},
      {"empty", "", "parse error"},
  };
  Engine engine;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_request(c.body);
    ASSERT_FALSE(parsed.ok());
    EXPECT_NE(parsed.error().find(c.description_part), std::string::npos) << parsed.error();
    const auto reply = nlohmann::json::parse(answer(engine, c.body));
    EXPECT_EQ(reply["error"]["code"], -32700);
    EXPECT_EQ(reply["error"]["message"], "Parse error: " + parsed.error());
    EXPECT_TRUE(reply["id"].is_null());
  }
}

TEST(JsonRpc, ParseKeepsParamsAndId) {
  auto r = parse_request(R"({"method":"m","jsonrpc":"x","params":[1],"id":0})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->jsonrpc, "x");
  EXPECT_EQ(r->method, "m");
  ASSERT_TRUE(r->params.has_value());
  EXPECT_EQ(r->params->dump(), "[1]");
  ASSERT_TRUE(r->id.has_value());
  EXPECT_EQ(r->id->dump(), "0");

  auto n = parse_request(R"({"method":"m","jsonrpc":"2.0","params":null,"id":null})");
  ASSERT_TRUE(n.ok());
  EXPECT_FALSE(n->params.has_value());
  EXPECT_FALSE(n->id.has_value());
}

TEST(JsonRpc, ParseErrorConstructors) {
  EXPECT_EQ(
      serialize_response(parse_error_invalid_utf8()).value(),
      R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error: invalid UTF-8"},"id":null})");
  EXPECT_EQ(serialize_response(parse_error("why")).value(),
            R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error: why"},"id":null})");
}

TEST(JsonRpc, HandleRequestLogsEveryMethod) {
  testing::LogCapture logs;
  Engine engine;
  answer(engine, R"({"jsonrpc":"2.0","id":1,"method":"nope"})");
  answer(engine, R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  const auto lines = logs.with_message("MCP tool call");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["level"], "DEBUG");
  EXPECT_EQ(lines[0]["target"], "larkspur::mcp_server");
  EXPECT_EQ(lines[0]["fields"]["method"], "nope");
  EXPECT_EQ(lines[1]["fields"]["method"], "notifications/initialized");
}

}  // namespace
}  // namespace larkspur::mcp_server

namespace larkspur::mcp_server {
namespace {

// The reader's description quotes half of a multi-byte character; the answer must still be JSON.
TEST(JsonRpc, ParseErrorOfPartialCharacterSerializes) {
  auto parsed = parse_request("\xC3\xA9");
  ASSERT_FALSE(parsed.ok());
  auto text = serialize_response(parse_error(parsed.error()));
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_NO_THROW((void)nlohmann::json::parse(text.value()));
}

}  // namespace
}  // namespace larkspur::mcp_server
