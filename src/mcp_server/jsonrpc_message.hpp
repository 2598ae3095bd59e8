// The JSON-RPC 2.0 message layer of the MCP server: request and response records, the parse
// errors and the response text (whole, or piece by piece for large tool results). Knows no
// methods: handle_request (jsonrpc.hpp) answers them.
// Stateless; every function may run concurrently on any task. A response whose tool document is
// streamed (JsonRpcResponse::streamed()) is read as it is written: serialise it once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace larkspur::mcp_server {

inline constexpr std::int32_t kParseError = -32700;
inline constexpr std::int32_t kInvalidRequest = -32600;
inline constexpr std::int32_t kMethodNotFound = -32601;

// About this many bytes of response text per piece when a response is written piece by piece.
inline constexpr std::size_t kResponsePieceBytes = 64 * 1024;

// A request id as the JSON text the client wrote ("7", "-0", "1e2", "\"a\\u0041\"", "[1,2]"),
// so that it is written back byte for byte; white space outside strings is dropped. "null" when
// the request had none.
struct JsonRpcId {
  std::string json = "null";
};

// One incoming request or notification. Members other than these four are ignored.
struct JsonRpcRequest {
  std::string jsonrpc;                   // read, never examined
  std::string method;                    // compared exactly
  std::optional<nlohmann::json> params;  // nullopt: absent or null
  std::optional<JsonRpcId> id;           // nullopt: absent or null (a notification)
};

// Reads one request object. The error is the reader's description of why the text is not a
// request (invalid JSON, nested deeper than util::kMaxJsonDepth, not an object, `jsonrpc` or
// `method` missing or not a string). Nothing here recurses on the input: nesting is checked on
// the text before anything is built from it.
util::Result<JsonRpcRequest> parse_request(std::string_view text);

struct JsonRpcError {
  std::int32_t code = 0;
  std::string message;
};

// A document produced piece by piece: each call appends the next piece to `out` and returns
// false once the document is complete (the pieces appended by that last call included).
using DocumentPieces = std::function<bool(std::string& out)>;

// Exactly one of `result`, `document` and `err` is set. Written as jsonrpc, result|error, id.
struct JsonRpcResponse {
  std::string jsonrpc = "2.0";
  std::optional<nlohmann::json> result;
  // Instead of `result`: the successful tool result
  // {"content":[{"text":<document>,"type":"text"}],"isError":false} whose document is produced
  // while the response is written, for documents too large to hold at once.
  DocumentPieces document;
  std::optional<JsonRpcError> err;
  JsonRpcId id;  // null when the request had none

  bool streamed() const { return static_cast<bool>(document); }

  static JsonRpcResponse success(JsonRpcId id, nlohmann::json result);
  static JsonRpcResponse error(JsonRpcId id, std::int32_t code, std::string message);
  static JsonRpcResponse streamed_tool_success(JsonRpcId id, DocumentPieces document);
};

// -32700 "Parse error: invalid UTF-8", id null.
JsonRpcResponse parse_error_invalid_utf8();
// -32700 "Parse error: " + description, id null.
JsonRpcResponse parse_error(std::string_view description);

// The compact response text. Fails (with the writer's description) only when a string inside
// a `result` is not valid UTF-8. A streamed document is read in full into the text.
util::Result<std::string> serialize_response(const JsonRpcResponse& response);

// The text of a streamed response, the same bytes serialize_response writes, produced piece by
// piece: each call appends about `piece_bytes` to `out` and returns false once the text is
// complete. Memory: one piece of the document and one piece of text at a time. Never fails
// (bytes of the document that are not UTF-8 would be written as U+FFFD).
// REQUIRES: response.streamed().
DocumentPieces response_pieces(JsonRpcResponse response,
                               std::size_t piece_bytes = kResponsePieceBytes);

}  // namespace larkspur::mcp_server
