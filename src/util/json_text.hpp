// Helpers for writing JSON text directly (no DOM): string escaping and integers.
// Pure functions; safe for concurrent use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace larkspur::util {

// The deepest nesting of arrays and objects any JSON reader of the service accepts; deeper text
// is refused as unreadable, so no input can drive a reader, a writer or a destructor into deep
// recursion.
inline constexpr int kMaxJsonDepth = 128;

// The byte offset of the bracket ('[' or '{', outside strings) that opens nesting level `level` of
// `text`, the top-level value being level 1; nullopt when the text never nests that deep. A plain
// scan of brackets and strings: it does not check that the text is JSON, so a reader can run it
// first and refuse deep text before building anything from it.
std::optional<std::size_t> json_bracket_at_depth(std::string_view text, int level);

// Appends `s` as a quoted JSON string. Control characters are escaped; bytes that are not valid
// UTF-8 are written as U+FFFD, so the output is always valid JSON.
void append_json_string(std::string& out, std::string_view s);

// Appends `v` in decimal.
void append_uint(std::string& out, std::uint64_t v);
void append_int(std::string& out, std::int64_t v);

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is not valid there.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i);

// True when `s` is entirely valid UTF-8.
bool is_valid_utf8(std::string_view s);

// `s` with every byte that is not part of a valid UTF-8 sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view s);

}  // namespace larkspur::util
