// The time-window routes of the HTTP API: GET /api/v1/range, /api/v1/summary and
// /api/v1/overview. Each checks its parameters as the other GET routes do, calls one
// query-service operation and writes its document. No state between requests; the handlers share
// only the immutable AppState.
#pragma once

#include "http/router.hpp"
#include "service/app_state.hpp"

namespace larkspur::handlers {

// Adds the three routes to `router`; the handlers share `state`.
void add_window_routes(http::Router& router, service::SharedAppState state);

}  // namespace larkspur::handlers
