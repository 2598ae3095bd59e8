#include "mcp_server/jsonrpc_message.hpp"

#include <fmt/format.h>

#include <memory>
#include <utility>

#include "util/json_text.hpp"

namespace larkspur::mcp_server {

namespace {

constexpr std::string_view kStreamedHead = R"({"content":[{"text":")";
constexpr std::string_view kStreamedTail = R"(","type":"text"}],"isError":false})";

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The end of the string literal that starts at text[i] (one past its closing quote).
std::size_t skip_string(std::string_view text, std::size_t i) {
  for (++i; i < text.size() && text[i] != '"'; ++i) {
    if (text[i] == '\\') ++i;
  }
  return i + 1;
}

// Where the text nests arrays and objects deeper than util::kMaxJsonDepth; nullopt when it does
// not. Brackets inside strings do not count. Runs before the reader so that nothing is built from
// a deeper text; text that is not JSON at all is left for the reader to describe.
std::optional<std::string> nesting_error(std::string_view text) {
  if (!util::json_bracket_at_depth(text, util::kMaxJsonDepth + 1)) return std::nullopt;
  return fmt::format("JSON nested deeper than {} levels", util::kMaxJsonDepth);
}

// The end of the JSON value that starts at text[i]. REQUIRES: `text` is valid JSON.
std::size_t skip_value(std::string_view text, std::size_t i) {
  if (text[i] == '"') return skip_string(text, i);
  if (text[i] != '[' && text[i] != '{') {
    while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']' &&
           !is_json_space(text[i])) {
      ++i;
    }
    return i;
  }
  int depth = 0;
  do {
    if (i >= text.size()) break;
    const char c = text[i];
    if (c == '"') {
      i = skip_string(text, i);
      continue;
    }
    if (c == '[' || c == '{') ++depth;
    if (c == ']' || c == '}') --depth;
    ++i;
  } while (depth > 0);
  return i;
}

std::size_t skip_space(std::string_view text, std::size_t i) {
  while (i < text.size() && is_json_space(text[i])) ++i;
  return i;
}

// True when the string literal `key` (quotes included) reads as `name`, escapes decoded.
bool key_is(std::string_view key, std::string_view name) {
  const std::string_view inner = key.substr(1, key.size() - 2);
  if (inner.find('\\') == std::string_view::npos) return inner == name;
  const auto decoded = nlohmann::json::parse(key, nullptr, /*allow_exceptions=*/false);
  return decoded.is_string() && decoded.get_ref<const std::string&>() == name;
}

// `value` without white space outside its strings.
std::string compact(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size();) {
    if (value[i] == '"') {
      const std::size_t end = skip_string(value, i);
      out.append(value.substr(i, end - i));
      i = end;
    } else {
      if (!is_json_space(value[i])) out.push_back(value[i]);
      ++i;
    }
  }
  return out;
}

// The text of the last member named `name` of the top-level object, as the DOM reader keeps the
// last of duplicate members; nullopt when there is none.
// REQUIRES: `text` is one valid JSON object (the reader accepted it).
std::optional<std::string_view> member_text(std::string_view text, std::string_view name) {
  std::optional<std::string_view> found;
  std::size_t i = skip_space(text, 0) + 1;  // past '{'
  i = skip_space(text, i);
  while (i < text.size() && text[i] == '"') {
    const std::size_t key_end = skip_string(text, i);
    const std::string_view key = text.substr(i, key_end - i);
    i = skip_space(text, skip_space(text, key_end) + 1);  // past ':'
    const std::size_t value_end = skip_value(text, i);
    if (key_is(key, name)) found = text.substr(i, value_end - i);
    i = skip_space(text, value_end);
    if (i >= text.size() || text[i] != ',') break;
    i = skip_space(text, i + 1);
  }
  return found;
}

// Reads the required string member `name`; nullopt with `error` set otherwise.
std::optional<std::string> required_string(const nlohmann::json& object, const char* name,
                                           std::string& error) {
  auto it = object.find(name);
  if (it == object.end()) {
    error = std::string("missing field `") + name + "`";
    return std::nullopt;
  }
  if (!it->is_string()) {
    error = std::string("invalid type for field `") + name + "`: expected a string, found " +
            it->type_name();
    return std::nullopt;
  }
  return it->get<std::string>();
}

// An optional member: absent and null both read as nullopt.
std::optional<nlohmann::json> optional_value(nlohmann::json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return std::nullopt;
  return std::move(*it);
}

}  // namespace

util::Result<JsonRpcRequest> parse_request(std::string_view text) {
  if (auto too_deep = nesting_error(text)) return util::Err{std::move(*too_deep)};
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    // The description quotes the bytes last read, which may be half a character.
    return util::Err{util::to_valid_utf8(e.what())};
  }
  if (!doc.is_object()) {
    return util::Err{std::string("invalid type: expected a JSON-RPC request object, found ") +
                     doc.type_name()};
  }
  std::string error;
  auto jsonrpc = required_string(doc, "jsonrpc", error);
  if (!jsonrpc) return util::Err{error};
  auto method = required_string(doc, "method", error);
  if (!method) return util::Err{error};
  JsonRpcRequest request;
  request.jsonrpc = std::move(*jsonrpc);
  request.method = std::move(*method);
  request.params = optional_value(doc, "params");
  // The id is kept as written: the reader would turn 30 digits or -0 into a floating-point
  // number that no longer writes back the same.
  if (auto id = doc.find("id"); id != doc.end() && !id->is_null()) {
    if (auto text_of_id = member_text(text, "id")) {
      request.id = JsonRpcId{compact(*text_of_id)};
    }
  }
  return request;
}

JsonRpcResponse JsonRpcResponse::success(JsonRpcId id, nlohmann::json result) {
  JsonRpcResponse r;
  r.result = std::move(result);
  r.id = std::move(id);
  return r;
}

JsonRpcResponse JsonRpcResponse::error(JsonRpcId id, std::int32_t code, std::string message) {
  JsonRpcResponse r;
  r.err = JsonRpcError{code, std::move(message)};
  r.id = std::move(id);
  return r;
}

JsonRpcResponse JsonRpcResponse::streamed_tool_success(JsonRpcId id, DocumentPieces document) {
  JsonRpcResponse r;
  r.document = std::move(document);
  r.id = std::move(id);
  return r;
}

JsonRpcResponse parse_error_invalid_utf8() {
  return JsonRpcResponse::error(JsonRpcId{}, kParseError, "Parse error: invalid UTF-8");
}

JsonRpcResponse parse_error(std::string_view description) {
  return JsonRpcResponse::error(JsonRpcId{}, kParseError,
                                "Parse error: " + std::string(description));
}

namespace {

// Writes a streamed response: the envelope around the document, whose pieces are escaped as a
// JSON string body as they arrive.
class StreamedResponseWriter {
 public:
  StreamedResponseWriter(JsonRpcResponse response, std::size_t piece_bytes)
      : response_(std::move(response)), piece_bytes_(piece_bytes) {}

  bool next(std::string& out) {
    if (stage_ == Stage::Done) return false;
    const std::size_t limit = out.size() + piece_bytes_;
    if (stage_ == Stage::Head) {
      out += "{\"jsonrpc\":";
      util::append_json_string(out, response_.jsonrpc);
      out += ",\"result\":";
      out += kStreamedHead;
      stage_ = Stage::Document;
    }
    while (stage_ == Stage::Document && out.size() < limit) {
      const bool more = response_.document(document_);
      // A character cut at the end of a piece waits for the rest of it in the next one.
      const std::size_t keep = more ? cut_character(document_) : 0;
      append_escaped(out, std::string_view(document_).substr(0, document_.size() - keep));
      document_.erase(0, document_.size() - keep);
      if (!more) stage_ = Stage::Tail;
    }
    if (stage_ != Stage::Tail) return true;
    out += kStreamedTail;
    out += ",\"id\":";
    out += response_.id.json;
    out += '}';
    stage_ = Stage::Done;
    response_.document = nullptr;  // lets go of the query result
    return false;
  }

 private:
  enum class Stage { Head, Document, Tail, Done };

  // The length of an incomplete UTF-8 sequence at the end of `s` (0 when it ends whole).
  static std::size_t cut_character(std::string_view s) {
    for (std::size_t back = 1; back <= 3 && back <= s.size(); ++back) {
      const auto c = static_cast<unsigned char>(s[s.size() - back]);
      if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
      const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      return length > back ? back : 0;
    }
    return 0;
  }

  // `s` escaped as the inside of a JSON string, exactly as a whole string would be written.
  static void append_escaped(std::string& out, std::string_view s) {
    const std::size_t at = out.size();
    util::append_json_string(out, s);
    out.pop_back();    // the closing quote
    out.erase(at, 1);  // the opening quote
  }

  JsonRpcResponse response_;
  const std::size_t piece_bytes_;
  std::string document_;  // the document's current piece (or the start of a cut character)
  Stage stage_ = Stage::Head;
};

}  // namespace

DocumentPieces response_pieces(JsonRpcResponse response, std::size_t piece_bytes) {
  auto writer = std::make_shared<StreamedResponseWriter>(std::move(response), piece_bytes);
  return [writer](std::string& out) { return writer->next(out); };
}

util::Result<std::string> serialize_response(const JsonRpcResponse& response) {
  if (response.streamed()) {
    std::string out;
    auto pieces = response_pieces(response);
    while (pieces(out)) {
    }
    return out;
  }
  try {
    std::string out = "{\"jsonrpc\":";
    out += nlohmann::json(response.jsonrpc).dump();
    if (response.result) {
      out += ",\"result\":";
      out += response.result->dump();
    }
    if (response.err) {
      out += ",\"error\":{\"code\":";
      out += std::to_string(response.err->code);
      out += ",\"message\":";
      out += nlohmann::json(response.err->message).dump();
      out += '}';
    }
    out += ",\"id\":";
    out += response.id.json;
    out += '}';
    return out;
  } catch (const nlohmann::json::exception& e) {
    return util::Err{e.what()};
  }
}

}  // namespace larkspur::mcp_server
