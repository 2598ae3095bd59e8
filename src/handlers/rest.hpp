// The REST API route handlers: /health and /api/v1/*. Each checks its request, calls one
// query-service operation and turns the outcome into a status, headers and a JSON document.
// Handlers keep no state between requests and share only the immutable AppState.
#pragma once

#include <string>
#include <string_view>

#include "http/request_context.hpp"
#include "service/app_state.hpp"

namespace larkspur::handlers {

// Adds the routes of the HTTP API to `router` (the eight first, then the answer routes, the
// batch collect and the OpenAPI document); the handlers share `state`.
void add_rest_routes(http::Router& router, service::SharedAppState state);

}  // namespace larkspur::handlers
