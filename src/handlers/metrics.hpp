// GET /metrics: the process's metrics in the Prometheus text exposition format (0.0.4): the
// process registry (metrics::registry()), build and process figures, then each tag's figures,
// gathered through the query service at each scrape and written while they are sent.
// Stateless between requests; any number of scrapes may run at once.
#pragma once

#include "http/request_context.hpp"
#include "service/app_state.hpp"

namespace larkspur::handlers {

inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// Adds GET /metrics.
void add_metrics_routes(http::Router& router, service::SharedAppState state);

}  // namespace larkspur::handlers
