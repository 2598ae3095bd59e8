// The service's own metrics: records inserted per stats type and collect refusals per reason,
// counted where inserts are answered (every front end's collect passes through the service) and
// where the front ends refuse a payload. Counters of the process registry; safe from any thread.
#pragma once

#include <cstdint>

#include "metrics/metrics.hpp"
#include "service/stats_type.hpp"

namespace larkspur::service {

// The reasons of larkspur_collect_rejected_total, one label value each.
enum class CollectRejection : std::uint8_t {
  InvalidPayload,        // invalid_payload: not a stats payload
  NotUtf8,               // not_utf8: the body is not valid UTF-8
  UnsupportedMediaType,  // unsupported_media_type: wrong Content-Type
  BodyTooLarge,          // body_too_large: over the body (or batch) limit
  Overloaded,            // overloaded: a channel on the way was full
  TagLimit,              // tag_limit: a new tag while the type holds its most tags
  Timeout,               // timeout: the request time-out answered instead
};

metrics::Counter& collect_rejected(CollectRejection reason);

// larkspur_records_inserted_total{type}.
metrics::Counter& records_inserted(StatsType type);

// Registers every series above, so that each is scraped (at 0) before its first count.
void register_metrics();

}  // namespace larkspur::service
