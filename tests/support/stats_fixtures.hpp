// Test payloads and records made from the schema tables (models::StatsTraits<Stats>::kFields), so
// that a field added to a table is in every fixture. A payload is an ordered list of raw member
// texts, so tests can also write duplicates, odd numbers and invalid values that a JSON library
// would not produce.
// Header-only; pure functions.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models/stats.hpp"

namespace larkspur::test {

// `n` consecutive sequence numbers from `first`, ascending.
inline std::vector<std::uint64_t> consecutive(std::uint64_t first, std::uint64_t n) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t s = first; s < first + n; ++s) out.push_back(s);
  return out;
}

// 2024-01-01T00:00:00Z, the timestamp of every fixture payload, in nanoseconds.
inline constexpr std::int64_t kFixtureNanos = 1'704'067'200'000'000'000;
inline constexpr std::string_view kFixtureTimestamp = "2024-01-01T00:00:00Z";

// A payload as (name, raw JSON value) pairs in the order written.
using Members = std::vector<std::pair<std::string, std::string>>;

// `s` in double quotes, as a JSON string when it needs no escapes.
inline std::string quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  out += s;
  out += '"';
  return out;
}

// A payload of Stats: "tag" first, then the fields in table order; the timestamp
// kFixtureTimestamp, the event `event`, and the integer fields numbered 1, 2, 3, ... in table
// order.
template <class Stats>
Members payload_members(std::string_view event = "stats", std::string_view tag = "run-1") {
  Members m{{"tag", quoted(tag)}};
  std::uint64_t n = 0;
  for (const auto& f : models::StatsTraits<Stats>::kFields) {
    switch (f.kind) {
      case models::FieldKind::Timestamp:
        m.emplace_back(f.name, quoted(kFixtureTimestamp));
        break;
      case models::FieldKind::Event:
        m.emplace_back(f.name, quoted(event));
        break;
      case models::FieldKind::Uptime:
      case models::FieldKind::Counter:
      case models::FieldKind::Gauge:
        m.emplace_back(f.name, std::to_string(++n));
        break;
    }
  }
  return m;
}

// The record such a payload reads as: `timestamp`, `event`, integer fields numbered 1, 2, 3, ...
template <class Stats>
Stats numbered_record(models::EventKind event = models::EventKind::Stats,
                      std::int64_t timestamp = kFixtureNanos) {
  Stats r{};
  std::uint64_t n = 0;
  for (const auto& f : models::StatsTraits<Stats>::kFields) {
    if (f.timestamp != nullptr) r.*f.timestamp = timestamp;
    if (f.event != nullptr) r.*f.event = event;
    if (f.number != nullptr) r.*f.number = ++n;
  }
  return r;
}

// The position of the named counter in the totals of Stats; aborts when there is none.
template <class Stats>
std::size_t counter_index(std::string_view name) {
  const auto& counters = models::StatsTraits<Stats>::kCounters;
  for (std::size_t i = 0; i < counters.size(); ++i) {
    if (counters[i].name == name) return i;
  }
  std::abort();
}

// The payload text: {"name":value,...} in the given order.
inline std::string text(const Members& m) {
  std::string out = "{";
  for (const auto& [k, v] : m) {
    if (out.size() > 1) out += ',';
    out += '"' + k + "\":" + v;
  }
  return out + '}';
}

// The member list with `key` set to `raw` (appended when absent).
inline Members with(Members m, const std::string& key, const std::string& raw) {
  for (auto& [k, v] : m) {
    if (k == key) {
      v = raw;
      return m;
    }
  }
  m.emplace_back(key, raw);
  return m;
}

// The member list with another `key` member appended, a duplicate when `key` is present.
inline Members appended(Members m, const std::string& key, const std::string& raw) {
  m.emplace_back(key, raw);
  return m;
}

inline Members without(Members m, const std::string& key) {
  std::erase_if(m, [&](const auto& kv) { return kv.first == key; });
  return m;
}

// The text of a payload of Stats for `tag` (payload_members with the event "stats") with each
// member of `changes` set as with() sets it.
template <class Stats>
std::string payload_text(std::string_view tag, const Members& changes = {}) {
  Members m = payload_members<Stats>("stats", tag);
  for (const auto& [key, raw] : changes) m = with(std::move(m), key, raw);
  return text(m);
}

}  // namespace larkspur::test
