// StatsType: which of the two stats types a query or a count is about. Its own header so that
// the service's metrics and the query service can both name it without including each other.
#pragma once

#include <cstdint>

namespace larkspur::service {

enum class StatsType : std::uint8_t { Client, Server };

}  // namespace larkspur::service
