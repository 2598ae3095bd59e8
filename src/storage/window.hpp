// Time windows over one tag's records: the bounds a query asks for, their resolution against the
// newest held record, and the summary of the records a window selects (counter growth by the
// totals' rule, restarts, RTT figures). Selection over a ring is in window_select.hpp.
// Plain value types and pure functions; safe for concurrent use.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "models/stats.hpp"

namespace larkspur::storage {

// One edge of a window as asked: an instant, or a duration back from the timestamp of the held
// record with the highest sequence.
struct WindowBound {
  enum class Kind : std::uint8_t { Absolute, Relative };
  Kind kind = Kind::Absolute;
  std::int64_t nanos = 0;  // Absolute: the instant; Relative: how far back (>= 0)
  friend bool operator==(const WindowBound&, const WindowBound&) = default;
};

// A window as asked: `from <= timestamp < to`. An absent `from` starts at the oldest held record.
// An absent `to` includes the newest, with one exception: after a relative `from` the window is
// closed at its anchor (the timestamp of the held record with the highest sequence), so that
// `from` = -d alone is [anchor - d, anchor]: records stamped after the anchor (before the agent's
// clock stepped back, or by a clock that was ahead) are not in "the last d".
struct Window {
  std::optional<WindowBound> from;
  std::optional<WindowBound> to;
};

// A window with its bounds resolved to instants.
struct TimeRange {
  std::int64_t from = std::numeric_limits<std::int64_t>::min();  // inclusive
  std::optional<std::int64_t> to;                                // exclusive; nullopt: unbounded

  bool contains(std::int64_t timestamp) const {
    return timestamp >= from && (!to || timestamp < *to);
  }
  // True when no timestamp can lie inside (from at or after to).
  bool empty() const { return to && *to <= from; }
};

// Resolves `window` against `anchor`, the timestamp of the held record with the highest sequence.
// A relative bound reaching before the representable range saturates at its start. A relative
// `from` without `to` yields to = anchor + 1 (unbounded when the anchor is the greatest instant).
TimeRange resolve_window(const Window& window, std::int64_t anchor);

// The fields a summary adds up: every Counter, by its growth over the window's pairs, and every
// Gauge but the RTT gauges (rtt_*_ns, summarised as figures of their own), which hold one
// interval's count each (too_low, too_high) and so are summed over the window's records.
template <class Stats>
constexpr bool is_growth_field(const models::Field<Stats>& f) {
  if (f.kind == models::FieldKind::Counter) return true;
  return f.kind == models::FieldKind::Gauge && !f.name.starts_with("rtt_");
}

template <class Stats>
constexpr std::size_t growth_field_count() {
  std::size_t n = 0;
  for (const auto& f : models::StatsTraits<Stats>::kFields) n += is_growth_field(f) ? 1 : 0;
  return n;
}

template <class Stats>
struct GrowthFields {
  static constexpr auto kFields = [] {
    std::array<models::Counter<Stats>, growth_field_count<Stats>()> out{};
    std::size_t i = 0;
    for (const auto& f : models::StatsTraits<Stats>::kFields) {
      if (is_growth_field(f)) out[i++] = {f.name, f.number};
    }
    return out;
  }();
  // Per field of kFields: true when it is summed over the records (a per-interval Gauge), false
  // when its growth over the pairs counts (a Counter).
  static constexpr auto kPerInterval = [] {
    std::array<bool, growth_field_count<Stats>()> out{};
    std::size_t i = 0;
    for (const auto& f : models::StatsTraits<Stats>::kFields) {
      if (is_growth_field(f)) out[i++] = f.kind == models::FieldKind::Gauge;
    }
    return out;
  }();
};

// Record types that carry round-trip times (ClientStats).
template <class Stats>
concept HasRtt = requires(const Stats& s) {
  s.rtt_avg_ns;
  s.rtt_min_ns;
  s.rtt_max_ns;
};

// RTT figures of a window, in nanoseconds.
struct RttSummary {
  std::uint64_t min = 0;  // least rtt_min_ns
  std::uint64_t max = 0;  // greatest rtt_max_ns
  // Each consecutive pair's later rtt_avg_ns weighted by the pair's received growth; the plain
  // mean of every rtt_avg_ns when the weights sum to 0. Rounded down.
  std::uint64_t avg = 0;
  std::uint64_t p50 = 0, p95 = 0, p99 = 0;  // nearest rank over the records' rtt_avg_ns
  friend bool operator==(const RttSummary&, const RttSummary&) = default;
};

// What a window's records add up to. Meaningful only when records > 0.
template <class Stats>
struct WindowSummary {
  std::uint64_t records = 0;
  std::uint64_t first_sequence = 0;  // least
  std::uint64_t last_sequence = 0;   // greatest
  std::int64_t first_timestamp = 0;  // least
  std::int64_t last_timestamp = 0;   // greatest
  // Per GrowthFields<Stats>::kFields, in that order: for a Counter, the sum over consecutive
  // pairs (a, b) of the window with b.uptime_ms > a.uptime_ms of max(0, b.field - a.field); for a
  // per-interval field, the sum of its values over the window's records.
  std::array<std::uint64_t, GrowthFields<Stats>::kFields.size()> growth{};
  std::uint64_t restarts = 0;     // consecutive pairs whose uptime_ms did not rise
  std::optional<RttSummary> rtt;  // for types with RTT fields
};

// What a run of consecutive records adds up to, in a form that runs can be joined in: the
// summary without the RTT mean and percentiles (rtt holds the least and greatest only), and the
// sums the mean is made from. A sealed block keeps one for its records.
template <class Stats>
struct PartialSummary {
  __extension__ using Wide = unsigned __int128;
  WindowSummary<Stats> window;
  Wide weighted_sum = 0;  // rtt_avg_ns times the received growth, over the run's pairs
  Wide weight_total = 0;  // the received growth over the run's pairs that count
  Wide plain_sum = 0;     // every rtt_avg_ns
};

// Builds a WindowSummary from the window's records, fed in ascending sequence order (one by one,
// or a run at a time); consecutive records form the window's consecutive pairs. Keeps every
// rtt_avg_ns for the percentiles.
template <class Stats>
class SummaryBuilder {
 public:
  // REQUIRES: `sequence` greater than that of the previous record.
  void add(std::uint64_t sequence, const Stats& record);
  // The same, but `record` pairs with `predecessor` (none: with no record) instead of the last
  // record given here: a builder that takes part of a window's records (a series' bucket) takes
  // the pairs that end in it.
  void add_after(std::uint64_t sequence, const Stats& record, const Stats* predecessor);
  // Adds a run of consecutive records summarised by `run`, whose first and last records are
  // `first` and `last`; its rtt_avg_ns values are given by add_rtt_values.
  // REQUIRES: run.window.records > 0, sequences above the previous ones.
  void add_run(const PartialSummary<Stats>& run, const Stats& first, const Stats& last);
  // The same, `first` pairing with `predecessor` (none: with no record), as add_after.
  void add_run_after(const PartialSummary<Stats>& run, const Stats& first, const Stats& last,
                     const Stats* predecessor);
  void add_rtt_values(std::span<const std::uint64_t> values);
  // Room for `n` records' RTTs, when the count is known up front.
  void reserve(std::size_t n);
  // What the records given so far add up to, as a run.
  const PartialSummary<Stats>& partial() const { return acc_; }
  // Whether rtt_avg_ns values are kept for the percentiles (not needed for partial()).
  void keep_rtt_values(bool keep) { keep_rtts_ = keep; }
  // The rtt_avg_ns values kept so far, for percentiles of one's own (nearest_ranks reorders them).
  std::vector<std::uint64_t>& rtt_values() { return rtt_avgs_; }
  WindowSummary<Stats> finish() &&;

 private:
  using Wide = typename PartialSummary<Stats>::Wide;
  // The pair (prev_, next): growth and restarts, and next's weighted RTT.
  void pair(const Stats& next);

  PartialSummary<Stats> acc_;
  Stats prev_{};  // the last record given, when acc_.window.records > 0
  bool keep_rtts_ = true;
  std::vector<std::uint64_t> rtt_avgs_;
};

// The RTT mean of a run: its rtt_avg_ns weighted by received growth, or the plain mean when the
// weights sum to 0; rounded down. REQUIRES: run.window.records > 0.
template <class Stats>
std::uint64_t rtt_mean(const PartialSummary<Stats>& run) {
  return run.weight_total > 0 ? static_cast<std::uint64_t>(run.weighted_sum / run.weight_total)
                              : static_cast<std::uint64_t>(run.plain_sum / run.window.records);
}

// The ⌈p/100 · n⌉-th smallest of `values` (nearest rank). REQUIRES: values not empty, 0 < p <= 100.
// Reorders `values`.
std::uint64_t nearest_rank(std::vector<std::uint64_t>& values, unsigned p);
// The same for each percentile of `ps`, into `out` (as many). Two passes over many values.
void nearest_ranks(std::vector<std::uint64_t>& values, std::span<const unsigned> ps,
                   std::span<std::uint64_t> out);

extern template class SummaryBuilder<models::ClientStats>;
extern template class SummaryBuilder<models::ServerStats>;

}  // namespace larkspur::storage
