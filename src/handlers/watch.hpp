// The live tail route, GET /api/v1/watch: an event stream of one tag's records as they are stored.
// Each record is one event ("id: <sequence>", "event: record", "data: <record document>"). With
// `from_seq`, or the Last-Event-ID header (which wins, and resumes after that sequence), the held
// records from that sequence come first, then the live ones, none missing and none twice. The tag
// need not exist yet, but must be one collect accepts (400 with collect's text otherwise). The
// stream ends with "event: lagged" (data {"next_sequence":n}, the first
// record not sent) when the client falls kWatcherQueueCapacity records behind, and with
// "event: retired" when the tag's actor retires. A comment keeps an idle stream alive every 15 s.
// At most storage::kMaxWatchers streams are open at once, and at most kMaxWatchersPerPeer of them
// for one client IP address; beyond either, 503 with Retry-After.
//
// Each stream has one task of its own, on the connection's executor, that takes the records from
// the watcher's queue and writes their events; it ends with the stream.
#pragma once

#include <chrono>

#include "http/request_context.hpp"
#include "service/app_state.hpp"

namespace larkspur::handlers {

inline constexpr std::chrono::seconds kWatchKeepalive{15};

// Adds GET /api/v1/watch to `router`; its streams share `state` and one cap on watchers.
void add_watch_routes(http::Router& router, service::SharedAppState state);

}  // namespace larkspur::handlers
