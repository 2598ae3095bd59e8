// ObjectReader: reads one JSON object text (RFC 8259) and hands out its top-level members, for
// readers that look at the members of one flat object and need nothing nested (the stats
// payload). The whole text is checked, nested values and the UTF-8 of every string included;
// text nested deeper than util::kMaxJsonDepth levels is refused. Backed by simdjson; refusals
// are worded, with their line and column, by the exact check of syntax.hpp.
//
// A reader keeps its buffers from one text to the next, so reading allocates nothing once it has
// seen a text of the size. Not thread-safe: use one reader per thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "util/result.hpp"

namespace larkspur::json {

// What a member's value is, as far as a flat reader cares.
enum class ValueKind : std::uint8_t {
  String,    // `text` holds the decoded string
  Unsigned,  // an integer from 0 to 2^64-1 written without sign, fraction or exponent; `number`
  Other,     // anything else: another number, true, false, null, an array or an object
};

struct Member {
  std::string_view name;  // decoded
  ValueKind kind = ValueKind::Other;
  std::string_view text;     // kind String only
  std::uint64_t number = 0;  // kind Unsigned only
};

class ObjectReader {
 public:
  ObjectReader();
  ~ObjectReader();
  ObjectReader(const ObjectReader&) = delete;
  ObjectReader& operator=(const ObjectReader&) = delete;

  // Reads `text` as one JSON object. Yields its top-level members in document order, a name
  // that occurs twice appearing twice; the members and every view in them stay valid until the
  // next read() or the reader's end. Otherwise yields why the text is not one JSON object, as
  // find_object_syntax_error (syntax.hpp) words it: "unexpected end of input at line 1 column 15".
  util::Result<std::span<const Member>> read(std::string_view text);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace larkspur::json
