/*
 * Creates the service's counters on the first call into counters() and hands out references by
 * index: one refusal series per reason label and one insert series per stats type. The
 * function-local static is initialized once even when first calls race, so later lookups only read
 * a fixed array. register_metrics() just forces that first call.
 */
#include "service/service_metrics.hpp"

#include <array>
#include <string_view>

#include "models/stats.hpp"

namespace larkspur::service {

namespace {

// Ordered as CollectRejection, because collect_rejected indexes this by the enum's value: Timeout
// (6) reads "timeout".
constexpr std::array<std::string_view, 7> kReasons{
    "invalid_payload", "not_utf8", "unsupported_media_type", "body_too_large", "overloaded",
    "tag_limit",       "timeout"};

struct Counters {
  std::array<metrics::Counter*, kReasons.size()> rejected{};
  std::array<metrics::Counter*, 2> inserted{};
};

const Counters& counters() {
  static const Counters c = [] {
    Counters out;
    auto& r = metrics::registry();
    for (std::size_t i = 0; i < kReasons.size(); ++i) {
      out.rejected[i] =
          &r.counter("larkspur_collect_rejected_total", "Collect payloads refused, by reason",
                     {{"reason", kReasons[i]}});
    }
    constexpr std::string_view kHelp = "Records stored, by stats type";
    out.inserted[0] = &r.counter("larkspur_records_inserted_total", kHelp,
                                 {{"type", models::StatsTraits<models::ClientStats>::kTypeName}});
    out.inserted[1] = &r.counter("larkspur_records_inserted_total", kHelp,
                                 {{"type", models::StatsTraits<models::ServerStats>::kTypeName}});
    return out;
  }();
  return c;
}

}  // namespace

metrics::Counter& collect_rejected(CollectRejection reason) {
  return *counters().rejected[static_cast<std::size_t>(reason)];
}

metrics::Counter& records_inserted(StatsType type) {
  return *counters().inserted[type == StatsType::Client ? 0 : 1];
}

void register_metrics() { counters(); }

}  // namespace larkspur::service
