// Result documents: the JSON texts both front ends hand out, written compactly with object
// members in ascending key order. Also parse_direction, the one parameter parser the service owns.
// Pure functions; safe for concurrent use.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "service/outcomes.hpp"
#include "util/result.hpp"

namespace larkspur::service {

// "forward" or "backward", exactly; otherwise
// "invalid direction '<text>': must be 'forward' or 'backward'".
util::Result<storage::Direction> parse_direction(std::string_view text);

// {"sequence":n,"status":"ok"}. REQUIRES: the outcome is Inserted (anything else is a programming
// error of the caller and throws std::logic_error).
std::string format_collect_result(const InsertOutcome& outcome);

// The answer to an insert refused at the tag limit:
// "storage full for tag '<tag>': maximum concurrent tags reached".
std::string storage_full_text(std::string_view tag);

// {"count":n,"tags":[...],"type":"client"}
std::string format_tags_result(const std::vector<std::string>& tags, std::string_view type);

// The query document. REQUIRES: not Busy or StorageError (throws std::logic_error).
std::string format_query_result(QueryOutcome outcome);

// The same document, produced piece by piece for very large results: each call appends roughly
// `piece_bytes` to `out` and returns false once the document is complete. Owns the outcome.
std::function<bool(std::string&)> query_result_pieces(QueryOutcome outcome,
                                                      std::size_t piece_bytes = 64 * 1024);

// The status document. REQUIRES: not Busy or StorageError (throws std::logic_error).
std::string format_status_result(const StatusOutcome& outcome, std::string_view tag,
                                 std::string_view type);

// The summary document of a time window:
// {"metadata":{...},"silent_seconds":..,"summary":{...},"window":{"first_sequence":..,"from":..,
// "last_sequence":..,"records":..,"to":..}}; "{}" for an unknown or empty tag or an empty window.
// `now`: the wall clock, ns since the epoch, that silent_seconds counts to.
// REQUIRES: not Busy or StorageError (throws std::logic_error).
std::string format_summary_result(const SummaryOutcome& outcome, std::int64_t now);

// The series document of a time window cut into buckets:
// {"bucket_ns":..,"buckets":[{"records":..,"start":..,...},...],"from":..,"metadata":{...},
// "points":..,"silent_seconds":..,"to":..}, each bucket with records as a summary object
// (rtt_ns with p10, p25, p50, p75 and p90); "{}" for an unknown tag, or a window without records
// and without both bounds. REQUIRES: not Busy or StorageError (throws std::logic_error).
std::string format_series_result(const SeriesOutcome& outcome, std::int64_t now);

// The fleet document: every tag's series over one grid, as columns:
// {"bucket_ns":..,"from":..,"points":..,"tags":[{"buckets":{"records":[..],...},
// "silent_seconds":..,"tag":..},...],"to":..,"type":..}; a tag whose buckets are not `grid`'s is
// left out. REQUIRES: not Busy or StorageError (throws std::logic_error).
std::string format_fleet_result(const FleetOutcome& outcome, std::string_view type,
                                const storage::SeriesGrid& grid, std::int64_t now);

// How long without a record makes a tag silent in the overview unless a request says otherwise.
inline constexpr std::uint64_t kDefaultSilentAfterSeconds = 60;

// {"count":n,"tags":[{"count","last_seen","last_timestamp","max_sequence","min_sequence",
// "silent","silent_seconds","summary","tag"},...],"type":"client"}, tags in the outcome's order;
// a tag is silent when more than `silent_after` seconds passed from its last insert to `now`.
// REQUIRES: not Busy or StorageError (throws std::logic_error).
std::string format_overview_result(const OverviewOutcome& outcome, std::string_view type,
                                   std::uint64_t silent_after, std::int64_t now);

}  // namespace larkspur::service
