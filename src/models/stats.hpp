// Stats records posted by measurement agents: ClientStats and ServerStats, the payload parser that
// validates and classifies a payload text, and the record document a stored record is written as.
// Plain value types and pure functions; safe for concurrent use.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "util/result.hpp"

namespace larkspur::models {

enum class EventKind : std::uint8_t { Stats = 0, Final = 1 };

std::string_view event_kind_name(EventKind e);  // "stats" or "final"

// A client-side report. Member order is chosen for size (144 bytes); the documented field order
// (timestamp, event, uptime_ms, sent, ..., icmp_network_unreachable) is the one debug_text uses.
struct ClientStats {
  std::int64_t timestamp = 0;  // nanoseconds since the Unix epoch, UTC
  std::uint64_t uptime_ms = 0;
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
  std::uint64_t rtt_avg_ns = 0;
  std::uint64_t rtt_min_ns = 0;
  std::uint64_t rtt_max_ns = 0;
  std::uint64_t lost = 0;
  std::uint64_t reordered = 0;
  std::uint64_t duplicated = 0;
  std::uint64_t too_low = 0;
  std::uint64_t too_high = 0;
  std::uint64_t send_error = 0;
  std::uint64_t recv_error = 0;
  std::uint64_t icmp_port_unreachable = 0;
  std::uint64_t icmp_host_unreachable = 0;
  std::uint64_t icmp_network_unreachable = 0;
  EventKind event = EventKind::Stats;

  friend bool operator==(const ClientStats&, const ClientStats&) = default;
};

// A server-side report (note recv_error before send_error, unlike ClientStats).
struct ServerStats {
  std::int64_t timestamp = 0;
  std::uint64_t uptime_ms = 0;
  std::uint64_t packets_received = 0;
  std::uint64_t packets_sent = 0;
  std::uint64_t invalid_key = 0;
  std::uint64_t decode_error = 0;
  std::uint64_t recv_error = 0;
  std::uint64_t send_error = 0;
  EventKind event = EventKind::Stats;

  friend bool operator==(const ServerStats&, const ServerStats&) = default;
};

// A counter that forms a running total: its name and where it lives in the record.
template <class Stats>
struct Counter {
  std::string_view name;
  std::uint64_t Stats::*field;
};

// Per-type facts used by the generic storage code.
template <class Stats>
struct StatsTraits;

template <>
struct StatsTraits<ClientStats> {
  static constexpr std::string_view kTypeName = "client";
  // The counters summed into totals, in their documented order.
  static constexpr std::array<Counter<ClientStats>, 10> kCounters{{
      {"sent", &ClientStats::sent},
      {"received", &ClientStats::received},
      {"lost", &ClientStats::lost},
      {"reordered", &ClientStats::reordered},
      {"duplicated", &ClientStats::duplicated},
      {"send_error", &ClientStats::send_error},
      {"recv_error", &ClientStats::recv_error},
      {"icmp_port_unreachable", &ClientStats::icmp_port_unreachable},
      {"icmp_host_unreachable", &ClientStats::icmp_host_unreachable},
      {"icmp_network_unreachable", &ClientStats::icmp_network_unreachable},
  }};
};

template <>
struct StatsTraits<ServerStats> {
  static constexpr std::string_view kTypeName = "server";
  static constexpr std::array<Counter<ServerStats>, 6> kCounters{{
      {"packets_received", &ServerStats::packets_received},
      {"packets_sent", &ServerStats::packets_sent},
      {"invalid_key", &ServerStats::invalid_key},
      {"decode_error", &ServerStats::decode_error},
      {"recv_error", &ServerStats::recv_error},
      {"send_error", &ServerStats::send_error},
  }};
};

struct ClientPayload {
  std::string tag;
  ClientStats stats;
};
struct ServerPayload {
  std::string tag;
  ServerStats stats;
};
// A parsed payload: Client or Server, with its tag.
using StatsPayload = std::variant<ClientPayload, ServerPayload>;

// Validates and classifies one payload text. Never throws; every failure is its message.
util::Result<StatsPayload> parse_stats_payload(std::string_view text);

// The tag checks: nullopt when valid, else the message.
std::optional<std::string> validate_tag(std::string_view tag);

// Appends the record document: every field under its own name plus "tag" and "sequence", keys in
// ascending byte order, compact; byte-identical to the sorted generic-object form.
void append_record_document(std::string& out, const ClientStats& r, std::string_view tag,
                            std::uint64_t sequence);
void append_record_document(std::string& out, const ServerStats& r, std::string_view tag,
                            std::uint64_t sequence);

// The record document as a string.
template <class Stats>
std::string record_document(const Stats& r, std::string_view tag, std::uint64_t sequence) {
  std::string out;
  append_record_document(out, r, tag, sequence);
  return out;
}

// Debug texts used in log messages: the structure name, then its fields in documented order as
// name: value, comma separated, in braces. ClientStats { timestamp: ..., event: Stats, ... }
std::string debug_text(const ClientStats& r);
std::string debug_text(const ServerStats& r);

}  // namespace larkspur::models
