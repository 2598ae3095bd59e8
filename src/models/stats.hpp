// Stats records posted by measurement agents: ClientStats and ServerStats, each described once by
// its schema table (StatsTraits<Stats>::kFields), and what is derived from the tables: the
// payload parser that validates and classifies a payload text, the record document a stored
// record is written as, the debug text, and the counters that form the running totals.
// Plain value types and pure functions; safe for concurrent use.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "util/result.hpp"

namespace larkspur::models {

enum class EventKind : std::uint8_t { Stats = 0, Final = 1 };

std::string_view event_kind_name(EventKind e);  // "stats" or "final"

// What a record field holds, and so how it is read from a payload, written to a record document
// and used by the storage engine.
enum class FieldKind : std::uint8_t {
  Timestamp,  // std::int64_t nanoseconds since the Unix epoch, UTC; RFC 3339 text in JSON
  Event,      // EventKind; "stats" or "final" in JSON
  Uptime,     // std::uint64_t milliseconds; decides which intervals count for the totals
  Counter,    // std::uint64_t; summed into the running totals, named like the field
  Gauge,      // std::uint64_t; stored and returned, never summed
};

template <FieldKind K>
using FieldType =
    std::conditional_t<K == FieldKind::Timestamp, std::int64_t,
                       std::conditional_t<K == FieldKind::Event, EventKind, std::uint64_t>>;

// ---------------------------------------------------------------------------------------------
// The schema tables: every field of a record type, in its documented order, one line each as
// X(name, kind). The struct members and the StatsTraits<Stats>::kFields table are made from
// these lists, and everything else from kFields: a field added here is parsed, classified,
// written to record documents and debug texts and, as a Counter, summed into the totals.

#define LARKSPUR_CLIENT_STATS_FIELDS(X) \
  X(timestamp, Timestamp)               \
  X(event, Event)                       \
  X(uptime_ms, Uptime)                  \
  X(sent, Counter)                      \
  X(received, Counter)                  \
  X(rtt_avg_ns, Gauge)                  \
  X(rtt_min_ns, Gauge)                  \
  X(rtt_max_ns, Gauge)                  \
  X(lost, Counter)                      \
  X(reordered, Counter)                 \
  X(duplicated, Counter)                \
  X(too_low, Gauge)                     \
  X(too_high, Gauge)                    \
  X(send_error, Counter)                \
  X(recv_error, Counter)                \
  X(icmp_port_unreachable, Counter)     \
  X(icmp_host_unreachable, Counter)     \
  X(icmp_network_unreachable, Counter)  \
  /* end of ClientStats fields */

// Note recv_error before send_error, unlike ClientStats.
#define LARKSPUR_SERVER_STATS_FIELDS(X) \
  X(timestamp, Timestamp)               \
  X(event, Event)                       \
  X(uptime_ms, Uptime)                  \
  X(packets_received, Counter)          \
  X(packets_sent, Counter)              \
  X(invalid_key, Counter)               \
  X(decode_error, Counter)              \
  X(recv_error, Counter)                \
  X(send_error, Counter)                \
  /* end of ServerStats fields */

#define LARKSPUR_STATS_MEMBER(name, kind) FieldType<FieldKind::kind> name{};

// A client-side report.
struct ClientStats {
  LARKSPUR_CLIENT_STATS_FIELDS(LARKSPUR_STATS_MEMBER)
  friend bool operator==(const ClientStats&, const ClientStats&) = default;
};

// A server-side report.
struct ServerStats {
  LARKSPUR_SERVER_STATS_FIELDS(LARKSPUR_STATS_MEMBER)
  friend bool operator==(const ServerStats&, const ServerStats&) = default;
};

// One row of a schema table: the field's name in JSON, its kind and where it lives in the
// record. Exactly one of the member pointers is set, the one of the kind's type.
template <class Stats>
struct Field {
  std::string_view name;
  FieldKind kind;
  std::int64_t Stats::*timestamp = nullptr;  // kind Timestamp
  EventKind Stats::*event = nullptr;         // kind Event
  std::uint64_t Stats::*number = nullptr;    // kinds Uptime, Counter and Gauge

  consteval Field(std::string_view n, FieldKind k, std::int64_t Stats::*m)
      : name(n), kind(k), timestamp(m) {
    if (k != FieldKind::Timestamp) throw "a Timestamp field must be an std::int64_t";
  }
  consteval Field(std::string_view n, FieldKind k, EventKind Stats::*m)
      : name(n), kind(k), event(m) {
    if (k != FieldKind::Event) throw "an Event field must be an EventKind";
  }
  consteval Field(std::string_view n, FieldKind k, std::uint64_t Stats::*m)
      : name(n), kind(k), number(m) {
    if (k == FieldKind::Timestamp || k == FieldKind::Event) throw "not an integer kind";
  }
};

// A counter that forms a running total: its name and where it lives in the record.
template <class Stats>
struct Counter {
  std::string_view name;
  std::uint64_t Stats::*field;
};

// How many rows of a schema table are of `kind`.
template <class Stats, std::size_t N>
consteval std::size_t count_fields(const std::array<Field<Stats>, N>& fields, FieldKind kind) {
  return static_cast<std::size_t>(
      std::count_if(fields.begin(), fields.end(), [&](const auto& f) { return f.kind == kind; }));
}

// The Counter rows of a schema table, in table order (M of them).
template <class Stats, std::size_t M, std::size_t N>
consteval std::array<Counter<Stats>, M> counters_of(const std::array<Field<Stats>, N>& fields) {
  std::array<Counter<Stats>, M> out{};
  std::size_t i = 0;
  for (const auto& f : fields) {
    if (f.kind == FieldKind::Counter) out[i++] = {f.name, f.number};
  }
  return out;
}

// Per-type facts: the type's names and its schema table, and the counters derived from it.
template <class Stats>
struct StatsTraits;

#define LARKSPUR_CLIENT_FIELD(name, kind) \
  Field<ClientStats>{#name, FieldKind::kind, &ClientStats::name},
#define LARKSPUR_SERVER_FIELD(name, kind) \
  Field<ServerStats>{#name, FieldKind::kind, &ServerStats::name},

template <>
struct StatsTraits<ClientStats> {
  static constexpr std::string_view kTypeName = "client";
  static constexpr std::string_view kStructName = "ClientStats";
  static constexpr std::array kFields{LARKSPUR_CLIENT_STATS_FIELDS(LARKSPUR_CLIENT_FIELD)};
  // The counters summed into totals, in their documented order.
  static constexpr auto kCounters =
      counters_of<ClientStats, count_fields(kFields, FieldKind::Counter)>(kFields);
};

template <>
struct StatsTraits<ServerStats> {
  static constexpr std::string_view kTypeName = "server";
  static constexpr std::string_view kStructName = "ServerStats";
  static constexpr std::array kFields{LARKSPUR_SERVER_STATS_FIELDS(LARKSPUR_SERVER_FIELD)};
  static constexpr auto kCounters =
      counters_of<ServerStats, count_fields(kFields, FieldKind::Counter)>(kFields);
};

#undef LARKSPUR_SERVER_FIELD
#undef LARKSPUR_CLIENT_FIELD
#undef LARKSPUR_STATS_MEMBER
#undef LARKSPUR_SERVER_STATS_FIELDS
#undef LARKSPUR_CLIENT_STATS_FIELDS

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
