// HTTP Basic credential checking, shared by the REST API and the MCP listener.
// Pure apart from its DEBUG log lines (target larkspur::auth); safe for concurrent use.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "logging/log.hpp"

namespace larkspur::auth {

// True when `header_value` is "Basic " + the canonical Base64 of "<user>:<password>" for exactly
// these credentials. Both comparisons always run and take time that depends only on the lengths.
bool check_basic_credentials(std::string_view header_value, std::string_view expected_user,
                             std::string_view expected_password,
                             const logging::SpanContext* spans = nullptr);

// A header value is usable when every byte is visible ASCII (0x20-0x7E) or a horizontal tab.
bool is_visible_header_value(std::string_view value);

// Byte strings equal, in time that depends only on the lengths.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace larkspur::auth
