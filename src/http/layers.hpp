// The framework's layers: body limit, request trace, request ID and request time-out.
// Each returned Layer is immutable and may run concurrently on any number of request tasks.
#pragma once

#include <chrono>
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
Layer trace_layer();

// Takes the next ID from `counter`; pushes span "request" {req} (only when DEBUG is enabled for
// "larkspur"); DEBUG "Request started" {method, path}; runs the inner chain; DEBUG "Request
// completed" {status}; sets X-Request-ID (replacing one already there). Target "larkspur".
Layer request_id_layer(std::shared_ptr<logging::RequestCounter> counter);

// Answers 503 with an empty body when the inner chain has not answered within `d` of
// RequestContext::received_at; the inner chain goes on alone and its late result is dropped (an
// event stream is destroyed), and the request-ID layer then logs no "Request completed".
// Inside a Server (RequestContext::deadline set, `d` at least its resolution) the layer only
// records the deadline and the connection answers the 503, so a request costs nothing extra.
// Otherwise the inner chain runs as a detached task on the request's executor with its own copy
// of the RequestContext, raced against a timer; `ctx` is then moved-from after this layer.
Layer timeout_layer(std::chrono::steady_clock::duration d);

}  // namespace larkspur::http
