// HTTP Basic credential checking and the reading of request headers as text, shared by the REST
// API's access layer and the MCP listener (each keeps its own policy: which user, which answer,
// which log line). Pure apart from its DEBUG log lines (target larkspur::auth); safe for
// concurrent use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/request_context.hpp"
#include "logging/log.hpp"

namespace larkspur::auth {

// True when `header_value` is "Basic " + the canonical Base64 of "<user>:<password>" for exactly
// these credentials. Both comparisons always run and take time that depends only on the lengths.
bool check_basic_credentials(std::string_view header_value, std::string_view expected_user,
                             std::string_view expected_password,
                             const logging::SpanContext* spans = nullptr);

// A header value is usable when every byte is visible ASCII (0x20-0x7E) or a horizontal tab.
bool is_visible_header_value(std::string_view value);

// The value of the first header named `name` (case-insensitive) when it is usable text
// (is_visible_header_value), else nullopt: absent and unusable read alike.
std::optional<std::string_view> header_text(const http::Request& request, std::string_view name);

// True when the request's Authorization header is usable text (header_text) holding exactly these
// credentials (check_basic_credentials, which compares in constant time). No header, or one with
// other bytes, is false without a log line; the other refusals log as check_basic_credentials
// does, inside `spans`.
bool has_basic_credentials(const http::Request& request, std::string_view expected_user,
                           std::string_view expected_password,
                           const logging::SpanContext* spans = nullptr);

// Byte strings equal, in time that depends only on the lengths.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace larkspur::auth
