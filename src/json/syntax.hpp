// The exact syntax check of a JSON object text (RFC 8259): whether a text is one JSON object
// nested at most util::kMaxJsonDepth levels deep, and if not, what is wrong and at which line
// and column. ObjectReader (object_reader.hpp) calls it to word its refusals; it is public so
// that tests and fuzz targets can hold the fast reader to it.
// Pure functions; safe for concurrent use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace larkspur::json {

// nullopt when `text` is one JSON object, with only JSON whitespace around it, nested at most
// util::kMaxJsonDepth levels deep (the object itself being the first level; an empty array or
// object counts as a level too). Otherwise the first fault from the left with its position,
// e.g. "expected value at line 3 column 3" or "nesting deeper than 128 levels at line 1 column
// 140". Lines are counted at '\n', columns in bytes; both start at 1.
//
// The faults, in these words: "unexpected end of input", "expected a JSON object", "trailing
// characters after the JSON object", "expected string as object key", "expected ':' after
// object key", "expected ',' or '}' after object member", "expected ',' or ']' after array
// element", "expected value", "invalid number", "control character in string", "invalid UTF-8
// in string", "invalid escape in string", "invalid \u escape", "unpaired surrogate in \u
// escape", "nesting deeper than N levels".
std::optional<std::string> find_object_syntax_error(std::string_view text);

// The same check. When the text passes, `plain_numbers` is set to a copy of it in which every
// number other than a plain unsigned integer (digits only, at most 2^64-1) is overwritten with
// "-1" and spaces to its length: the copy reads as the same members, with the same strings and
// unsigned integers, in any JSON reader, whatever its range limits and its reading of -0.
std::optional<std::string> find_object_syntax_error(std::string_view text,
                                                    std::string& plain_numbers);

}  // namespace larkspur::json
