// The batch collect route: POST /api/v1/collect/batch takes many stats payloads in one
// newline-delimited body, validates each as collect validates its body, stores the valid ones in
// line order and answers one result per line. Stateless; shares only the immutable AppState.
#pragma once

#include <cstddef>

#include "http/request_context.hpp"
#include "service/app_state.hpp"

namespace larkspur::handlers {

// The largest batch: lines (empty ones not counted) and body bytes. Larger is answered 413.
inline constexpr std::size_t kBatchMaxLines = 10000;
inline constexpr std::size_t kBatchBodyLimit = std::size_t{4} << 20;

// Adds POST /api/v1/collect/batch, whose body limit is kBatchBodyLimit.
void add_batch_routes(http::Router& router, service::SharedAppState state);

}  // namespace larkspur::handlers
