/*
 * Drives the MCP JSON-RPC layer in process: answer() parses a body with parse_request, turns a
 * parse failure into a -32700 answer, and otherwise runs handle_request on a testing Engine and
 * serialises what comes back. The tests go through the method table, bodies that cannot be read,
 * ids echoed exactly as written, a nesting limit of 128 levels, and the debug log line written for
 * each request. The last test checks that a tool result streamed in pieces is written byte for
 * byte the same as the whole result, however the document and the output are cut.
 */
#include "mcp_server/jsonrpc.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mcp_server/tools.hpp"
#include "mcp_test_support.hpp"

namespace larkspur::mcp_server {
namespace {

using testing::Engine;

// What a transport would send back for `body`: the serialised response, the parse error, or
// "<none>" when the dispatcher answers nothing.
std::string answer(Engine& engine, const std::string& body) {
  // A failed parse never reaches handle_request. Its description goes into parse_error, so the
  // answer carries code -32700 and a null id.
  auto parsed = parse_request(body);
  if (!parsed) return serialize_response(parse_error(parsed.error())).value();
  auto response =
      engine.run(handle_request(ToolContext{engine.app(), false}, std::move(parsed).value()));
  // An empty response means the request was a notification, as with notifications/initialized, and
  // nothing is sent back.
  if (!response) return "<none>";
  return serialize_response(*response).value();
}

TEST(JsonRpc, MethodTable) {
  struct Case {
    const char* name;
    std::string body;
    std::string expected;
  };
  // Worth noting in these cases: a null id still comes back as null, and notifications/initialized
  // gets no answer even when it carries an id. Other notifications are treated as unknown methods
  // and answered with id null. A tools/call whose name is missing or not a string reports an empty
  // tool name.
  const Case cases[] = {
      {"initialize ignores the client's version",
       R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})",
       testing::initialize_answer()},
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
  // One engine serves every case; the table only needs fixed answers, so the cases do not depend
  // on each other.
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
  // The id is held as raw JSON text, so JsonRpcId{"1"} stands for the numeric id 1 of the requests
  // above.
  EXPECT_EQ(plain, serialize_response(list_tools(JsonRpcId{"1"})).value());
}

TEST(JsonRpc, UnreadableBodies) {
  struct Case {
    const char* name;
    std::string body;
    std::string description_part;  // expected somewhere in the reader's description
  };
  // Each body fails parse_request. The check only needs the given fragment to appear in the
  // description, so the reader's wording can change around it. A batch array is refused as a
  // whole.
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
    // The answer must carry the same description behind the "Parse error: " prefix, with a null
    // id.
    const auto reply = nlohmann::json::parse(answer(engine, c.body));
    EXPECT_EQ(reply["error"]["code"], -32700);
    EXPECT_EQ(reply["error"]["message"], "Parse error: " + parsed.error());
    EXPECT_TRUE(reply["id"].is_null());
  }
}

TEST(JsonRpc, ParseKeepsParamsAndId) {
  // The parser does not check the jsonrpc value. Params may be any JSON value, and the id keeps
  // its JSON spelling: here the text "0".
  auto r = parse_request(R"({"method":"m","jsonrpc":"x","params":[1],"id":0})");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->jsonrpc, "x");
  EXPECT_EQ(r->method, "m");
  ASSERT_TRUE(r->params.has_value());
  EXPECT_EQ(r->params->dump(), "[1]");
  ASSERT_TRUE(r->id.has_value());
  EXPECT_EQ(r->id->json, "0");

  // A null params and a null id are both read as absent.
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

// handle_request writes one DEBUG line for each request. That includes an unknown method and a
// notification that gets no answer.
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
  // The description may carry a character cut in half, but serialising must still succeed and
  // produce valid JSON.
  auto text = serialize_response(parse_error(parsed.error()));
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_NO_THROW((void)nlohmann::json::parse(text.value()));
}

}  // namespace
}  // namespace larkspur::mcp_server

namespace larkspur::mcp_server {
namespace {

using testing::Engine;

// Ids come back as the client wrote them, in every kind of answer.
TEST(JsonRpc, IdsComeBackAsWritten) {
  struct Case {
    const char* name;
    std::string id_member;  // the member(s) as written in the request
    std::string expected;   // the id in the answer
  };
  // The id is echoed as raw JSON text. Number spellings such as -0, 1.0 and 1e2, and integers too
  // large for any native type, therefore come back unchanged. White space is dropped, the last
  // duplicate wins, a key spelled with escapes still counts as "id", and an id inside params is
  // ignored.
  const Case cases[] = {
      {"30-digit integer", R"("id":123456789012345678901234567890)",
       "123456789012345678901234567890"},
      {"negative zero", R"("id":-0)", "-0"},
      {"fraction with zero", R"("id":1.0)", "1.0"},
      {"exponent", R"("id":1e2)", "1e2"},
      {"signed capital exponent", R"("id":1E+2)", "1E+2"},
      {"string with escapes", R"("id":"a\u0041\n\"\\\/é")", R"("a\u0041\n\"\\\/é")"},
      {"nested array, white space dropped", "\"id\" : [ 1 , [ \"a b\" , { } ] ,\n-0 ]",
       R"([1,["a b",{}],-0])"},
      {"object", R"("id":{"z":1,"a":[true,null]})", R"({"z":1,"a":[true,null]})"},
      {"last duplicate wins", R"("id":1,"id":"two")", R"("two")"},
      {"escaped key", R"("\u0069d":7)", "7"},
      {"escaped duplicate wins", R"("id":1,"i\u0064":2.50)", "2.50"},
      {"id inside params is not the id", R"("params":{"id":5},"id":"top")", R"("top")"},
      {"brackets inside strings", R"("id":"[[{{\"]]")", R"("[[{{\"]]")"},
  };
  Engine engine;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every kind of answer ends with this same id member, which lets one tail be checked against
    // four kinds of answer.
    const std::string tail = ",\"id\":" + c.expected + "}";
    const std::string ping = R"({"jsonrpc":"2.0","method":"ping",)" + c.id_member + "}";
    EXPECT_EQ(answer(engine, ping), R"({"jsonrpc":"2.0","result":{})" + tail);
    const std::string unknown = R"({"jsonrpc":"2.0","method":"nope",)" + c.id_member + "}";
    EXPECT_EQ(
        answer(engine, unknown),
        R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found: nope"})" + tail);
    const std::string tool = R"({"jsonrpc":"2.0","method":"tools/call",)" + c.id_member +
                             R"(,"params":{"name":"list_tags","arguments":{"type":"client"}}})";
    const std::string tool_answer = answer(engine, tool);
    // Only the ending is compared, because the text of the list_tags result depends on what the
    // engine holds.
    EXPECT_TRUE(tool_answer.ends_with(R"("isError":false})" + tail)) << tool_answer;
    const std::string query =
        R"({"jsonrpc":"2.0","method":"tools/call",)" + c.id_member +
        R"(,"params":{"name":"dump_tag","arguments":{"tag":"t","type":"client"}}})";
    // Dumping a tag with no records gives its empty record list as escaped text content.
    EXPECT_EQ(
        answer(engine, query),
        R"({"jsonrpc":"2.0","result":{"content":[{"text":"{\"records\":[]}","type":"text"}],"isError":false})" +
            tail);
  }
}

TEST(JsonRpc, NullIdsAreNotifications) {
  // A null id overrides an earlier id, an id inside params does not count, and an escaped key
  // followed by spaces still names the id. Each body is read as having no id.
  const std::string bodies[] = {
      R"({"jsonrpc":"2.0","method":"ping","id":null})",
      R"({"jsonrpc":"2.0","method":"ping","id":1,"id":null})",
      R"({"jsonrpc":"2.0","method":"ping","params":{"id":1}})",
      R"({"jsonrpc":"2.0","method":"ping","\u0069d" : null})",
  };
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    auto parsed = parse_request(body);
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    EXPECT_FALSE(parsed->id.has_value());
  }
}

// `levels` nested arrays (or objects) around `inner`.
std::string nested(std::size_t levels, bool objects, const std::string& inner = "1",
                   bool closed = true) {
  std::string s;
  // Six bytes per level is enough for the object opener {"a": (five bytes) plus its closing brace.
  s.reserve(levels * 6 + inner.size());
  for (std::size_t i = 0; i < levels; ++i) s += objects ? "{\"a\":" : "[";
  s += inner;
  // With closed false the brackets stay open, which builds input that ends in the middle of the
  // nesting.
  if (closed) s.append(levels, objects ? '}' : ']');
  return s;
}

TEST(JsonRpc, DeepNestingIsAParseError) {
  const std::string too_deep = "Parse error: JSON nested deeper than 128 levels";
  struct Case {
    const char* name;
    std::string body;
  };
  const std::string head = R"({"jsonrpc":"2.0","method":"ping",)";
  // The request object is itself one level. So "one level too deep" is 1 + 128 = 129 levels, and
  // it fails with the same message as a million levels, open or closed, whether in the id, in
  // params or in an unknown member.
  const Case cases[] = {
      {"array id, a million levels", head + "\"id\":" + nested(1'000'000, false) + "}"},
      {"object id, a million levels", head + "\"id\":" + nested(1'000'000, true) + "}"},
      {"array params, a million levels",
       head + "\"id\":1,\"params\":" + nested(1'000'000, false) + "}"},
      {"object params, a million levels",
       head + "\"id\":1,\"params\":" + nested(1'000'000, true) + "}"},
      {"unclosed, a million levels", head + "\"id\":" + nested(1'000'000, false, "", false)},
      {"top level array, a million levels", nested(1'000'000, false)},
      {"one level too deep", head + "\"id\":" + nested(128, false) + "}"},
      {"one level too deep in an unknown member",
       head + "\"id\":1,\"x\":" + nested(128, true) + "}"},
  };
  Engine engine;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_request(c.body);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error(), "JSON nested deeper than 128 levels");
    EXPECT_EQ(answer(engine, c.body), R"({"jsonrpc":"2.0","error":{"code":-32700,"message":")" +
                                          too_deep + R"("},"id":null})");
  }

  // 128 levels in all, the request object included, are read; brackets in strings do not count.
  const std::string deepest = nested(127, false);
  // 1 object + 127 arrays = 128 levels, exactly the limit, so the request is read and the id is
  // echoed whole.
  EXPECT_EQ(answer(engine, head + "\"id\":" + deepest + "}"),
            R"({"jsonrpc":"2.0","result":{},"id":)" + deepest + "}");
  // A thousand opening brackets inside a string add no depth, because depth counts only structure
  // outside strings.
  const std::string brackets = "\"" + std::string(1000, '[') + "\"";
  EXPECT_EQ(answer(engine, head + "\"id\":" + brackets + "}"),
            R"({"jsonrpc":"2.0","result":{},"id":)" + brackets + "}");
}

// A document handed out in pieces of `size` bytes, cutting characters apart.
DocumentPieces in_pieces(std::string document, std::size_t size) {
  // The document sits behind a shared pointer so that copies of the returned function read the
  // same text, while each copy keeps its own position in at.
  auto text = std::make_shared<const std::string>(std::move(document));
  return [text, size, at = std::size_t{0}](std::string& out) mutable {
    // Each call appends at most size bytes and returns true while bytes remain. For 5 bytes in
    // pieces of 3, the first call appends 3 and returns true, and the second appends 2 and returns
    // false. An empty document appends nothing and returns false at once.
    const std::size_t n = std::min(size, text->size() - at);
    out.append(*text, at, n);
    at += n;
    return at < text->size();
  };
}

// A streamed tool result is written byte for byte as the whole result would be, however the
// document and the text are cut into pieces.
TEST(JsonRpc, StreamedToolResultMatchesWholeResult) {
  std::string every_character;
  // Every byte from 1 to 0x7F, so each control character that needs escaping is included. After it
  // come multi-byte characters, quotes and backslashes.
  for (int c = 1; c < 0x80; ++c) every_character.push_back(static_cast<char>(c));
  every_character += "é€😀\xC2\xA0 \"quoted\" \\ back";
  const std::string documents[] = {
      "",
      R"({"records":[]})",
      every_character,
      std::string(200'000, 'x') + every_character + std::string(70'000, '"'),
  };
  const JsonRpcId ids[] = {JsonRpcId{}, JsonRpcId{"123456789012345678901234567890"},
                           JsonRpcId{R"(["a",{"b":-0}])"}};
  // Pieces of 1 and 3 bytes cut multi-byte characters apart; 1 << 20 usually hands out a whole
  // document in one piece.
  const std::size_t document_pieces[] = {1, 3, 1000, 1 << 20};
  const std::size_t text_pieces[] = {1, 10, kResponsePieceBytes};
  for (const auto& document : documents) {
    for (const auto& id : ids) {
      const std::string whole = serialize_response(tool_success(id, document)).value();
      for (const std::size_t d : document_pieces) {
        for (const std::size_t t : text_pieces) {
          SCOPED_TRACE(std::to_string(document.size()) + " bytes, id " + id.json + ", pieces " +
                       std::to_string(d) + "/" + std::to_string(t));
          auto pieces = response_pieces(
              JsonRpcResponse::streamed_tool_success(id, in_pieces(document, d)), t);
          std::string text;
          // calls starts at 1 to count the final call, the one that returns false.
          std::size_t calls = 1;
          while (pieces(text)) ++calls;
          EXPECT_EQ(text, whole);
          // Each call but the last adds at least a piece, so the count is bounded by the size.
          EXPECT_LE(calls, whole.size() / t + 2);
          // Serialising the streamed response in one go must also match the whole result.
          EXPECT_EQ(
              serialize_response(JsonRpcResponse::streamed_tool_success(id, in_pieces(document, d)))
                  .value(),
              whole);
        }
      }
    }
  }
}

}  // namespace
}  // namespace larkspur::mcp_server
