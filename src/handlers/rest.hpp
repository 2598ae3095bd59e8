// The REST API route handlers: /health and /api/v1/*. Each checks its request, calls one
// query-service operation and turns the outcome into a status, headers and a JSON document.
// Handlers keep no state between requests and share only the immutable AppState.
#pragma once

#include <string>
#include <string_view>

#include "http/request_context.hpp"
#include "service/app_state.hpp"

namespace larkspur::handlers {

// Adds the eight routes of the HTTP API to `router`; the handlers share `state`.
void add_rest_routes(http::Router& router, service::SharedAppState state);

// The decoder's description of the first invalid UTF-8 sequence in `body`, or empty when valid:
// "invalid utf-8 sequence of N bytes from index I" or "incomplete utf-8 byte sequence from index
// I".
std::string utf8_error_detail(std::string_view body);

}  // namespace larkspur::handlers
