// The framework's layers: body limit, request trace and request ID. (The request time-out is
// the server's: ServerOptions::request_timeout.)
// Each returned Layer is immutable and may run concurrently on any number of request tasks.
#pragma once

#include <cstddef>
#include <memory>

#include "http/request_context.hpp"
#include "logging/request_id.hpp"

namespace larkspur::http {

// Target of the trace layer's span and events (outside "larkspur", like any framework's own).
inline constexpr std::string_view kTraceTarget = "http::trace";

// Marks a body longer than `bytes` as over the limit (clearing it), for a limit tighter than the
// router's. Handlers that need the body answer body_limit_response() then.
Layer body_limit_layer(std::size_t bytes);

// Span "request" {method, uri, version} at DEBUG; DEBUG "started processing request"; DEBUG
// "finished processing request" {latency (whole milliseconds), status}; for a 5xx answer also
// ERROR "response failed" {classification "Status code: 503 Service Unavailable", latency}.
// All under kTraceTarget; the span is pushed only when DEBUG is enabled for it.
// "response failed" is written at most once a second per route of `router` (its pattern, or
// "unmatched") and status, so that a flood of refusals cannot fill the disk through the log; the
// lines left out are counted, and ERROR "response failed lines suppressed" {route, status,
// suppressed} (outside the request's spans) gives their number just before the next "response
// failed" line of that route and status, or when the layer is destroyed with the router.
// REQUIRES: every route of `router` was added.
Layer trace_layer(const Router& router);

// Takes the next ID from `counter`; pushes span "request" {req} (only when DEBUG is enabled for
// "larkspur"); DEBUG "Request started" {method, path}; runs the inner chain; DEBUG "Request
// completed" {status}; sets X-Request-ID (replacing one already there). Target "larkspur".
Layer request_id_layer(std::shared_ptr<logging::RequestCounter> counter);

}  // namespace larkspur::http
