/*
 * Parses the stats type name and checks a query's limit before its type, so a zero limit is
 * reported first.
 */
#include "service/query_service.hpp"

#include <string>

namespace larkspur::service {

util::Result<StatsType> parse_stats_type(std::string_view text) {
  if (text == "client") return StatsType::Client;
  if (text == "server") return StatsType::Server;
  return util::Err{"invalid type '" + std::string(text) + "': must be 'client' or 'server'"};
}

util::Result<StatsType> checked_stats_type(std::string_view type,
                                           std::optional<std::uint64_t> limit) {
  // An absent limit never equals 0u, so it passes.
  if (limit == 0u) return util::Err{"limit must be a positive integer"};
  return parse_stats_type(type);
}

}  // namespace larkspur::service
