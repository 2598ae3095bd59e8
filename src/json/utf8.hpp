// The UTF-8 check of a JSON request body, worded like the decoder's description that the
// collect endpoint sends back when a body is not UTF-8 text.
// Pure function; safe for concurrent use.
#pragma once

#include <string>
#include <string_view>

namespace larkspur::json {

// Empty when `body` is valid UTF-8. Otherwise the description of its first invalid sequence:
// "invalid utf-8 sequence of N bytes from index I" when N bytes starting at byte index I cannot
// begin a character (N being the longest prefix of a character there, at least 1), or
// "incomplete utf-8 byte sequence from index I" when the body ends inside a character that
// starts at I.
std::string utf8_error_detail(std::string_view body);

}  // namespace larkspur::json
