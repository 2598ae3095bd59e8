/*
 * Resolves query windows to instants, picks nearest-rank percentiles, and folds a tag's records
 * into a WindowSummary through SummaryBuilder. Records arrive singly (add, add_after) or as
 * already summarised runs (add_run, add_run_after). Both paths share acc_ and prev_, and pair()
 * turns (prev_, next) into counter growth, restarts and RTT weights, so prev_ must hold the
 * predecessor before pair runs. finish() takes the RTT mean from acc_'s sums and the percentiles
 * from the kept rtt_avg_ns values, and consumes the builder.
 */
#include "storage/window.hpp"

#include <algorithm>
#include <utility>

namespace larkspur::storage {

namespace {

// An absolute bound is used as is. A relative one is anchor minus nanos, and gives the least
// instant when that subtraction would overflow.
std::int64_t resolve_bound(const WindowBound& b, std::int64_t anchor) {
  switch (b.kind) {
    case WindowBound::Kind::Absolute:
      return b.nanos;
    case WindowBound::Kind::Relative: {
      std::int64_t at = 0;
      if (__builtin_sub_overflow(anchor, b.nanos, &at)) {
        return std::numeric_limits<std::int64_t>::min();
      }
      return at;
    }
  }
  // Reached only by a Kind value outside both enumerators, which is then read as absolute.
  return b.nanos;
}

}  // namespace

TimeRange resolve_window(const Window& window, std::int64_t anchor) {
  // The defaults (from at the least instant, to unset) leave absent bounds open.
  TimeRange r;
  if (window.from) r.from = resolve_bound(*window.from, anchor);
  // Example: anchor 1000 and a relative from of 300 with no to give [700, 1001), so records
  // stamped 700 through 1000 count, the anchor included.
  if (window.to) {
    r.to = resolve_bound(*window.to, anchor);
  } else if (window.from && window.from->kind == WindowBound::Kind::Relative &&
             anchor < std::numeric_limits<std::int64_t>::max()) {
    r.to = anchor + 1;  // closed at the anchor
  }
  return r;
}

namespace {

// The 1-based nearest rank of percentile p among n values.
std::size_t rank_of(std::size_t n, unsigned p) {
  // (p·n + 99) / 100 is the ceiling of p·n/100: n = 10, p = 95 gives 1049 / 100 = 10, and p = 50
  // gives 5. The clamp lifts p = 0 to rank 1 and caps p > 100 at n.
  return std::clamp<std::size_t>((static_cast<std::size_t>(p) * n + 99) / 100, 1, n);
}

// Puts the value of each wanted rank (ascending, all in [lo, hi)) where a sort of values[lo, hi)
// would, and writes it to out[its index in ps].
void select_ranks(std::vector<std::uint64_t>& values, std::size_t lo, std::size_t hi,
                  std::span<const std::pair<std::size_t, std::size_t>> wanted,
                  std::span<std::uint64_t> out) {
  // An empty list of ranks ends the recursion.
  if (wanted.empty()) return;
  const std::size_t mid = wanted.size() / 2;
  const std::size_t rank = wanted[mid].first;
  const auto at = values.begin();
  // After this, values below position rank lie in [lo, rank) and those above in (rank, hi), so the
  // lower and upper wanted ranks can each be sought in their own part only.
  std::nth_element(at + static_cast<std::ptrdiff_t>(lo), at + static_cast<std::ptrdiff_t>(rank),
                   at + static_cast<std::ptrdiff_t>(hi));
  out[wanted[mid].second] = values[rank];
  // Ranks equal to this one (percentiles that share it) are answered by it too.
  std::size_t left = mid, right = mid + 1;
  while (left > 0 && wanted[left - 1].first == rank) out[wanted[--left].second] = values[rank];
  while (right < wanted.size() && wanted[right].first == rank) {
    out[wanted[right++].second] = values[rank];
  }
  // wanted is sorted, so its first `left` entries are all below rank and the rest from `right` on
  // are all above it.
  select_ranks(values, lo, rank, wanted.first(left), out);
  select_ranks(values, rank + 1, hi, wanted.subspan(right), out);
}

}  // namespace

void nearest_ranks(std::vector<std::uint64_t>& values, std::span<const unsigned> ps,
                   std::span<std::uint64_t> out) {
  const std::size_t n = values.size();
  constexpr std::size_t kFew = 128;
  // With few values, selection in place costs less than building buckets.
  if (n <= kFew) {
    // Few values: select the middle wanted rank, then those below it among the values below it
    // and those above among the values above, so that each pass works on a part of the values.
    std::vector<std::pair<std::size_t, std::size_t>> wanted;  // (0-based rank, index in ps)
    wanted.reserve(ps.size());
    // The index in ps travels with each rank, so answers land in out in the order of ps even after
    // sorting.
    for (std::size_t i = 0; i < ps.size(); ++i) wanted.emplace_back(rank_of(n, ps[i]) - 1, i);
    // Sorting by rank lets select_ranks split the list at its middle rank.
    std::sort(wanted.begin(), wanted.end());
    select_ranks(values, 0, n, std::span(wanted), out);
    return;
  }
  // More values: one pass counts them into buckets of equal width over [least, greatest] (2^16
  // for many values, 2^10 for some, so that the counts stay small beside the values), which
  // tells each rank's bucket and its rank inside it; a second pass gathers only those buckets'
  // values, and the rank is selected among them.
  const unsigned bucket_bits = n > 4096 ? 16 : 10;
  const auto [lo_it, hi_it] = std::minmax_element(values.begin(), values.end());
  const std::uint64_t lo = *lo_it;
  // Example: n > 4096 gives 16 bits; a span of 1,000,000 needs shift 4, since 1,000,000 >> 3 =
  // 125,000 is too many buckets, giving 62,501 counts.
  const std::uint64_t span = *hi_it - lo;
  unsigned shift = 0;
  while ((span >> shift) >= (std::uint64_t{1} << bucket_bits)) ++shift;
  std::vector<std::uint32_t> counts((span >> shift) + 1);
  // Bucket order follows value order, so every value in bucket b is below every value in bucket b
  // + 1.
  for (std::uint64_t v : values) ++counts[(v - lo) >> shift];
  struct Wanted {
    std::size_t bucket = 0;
    std::size_t rank = 0;  // 1-based, inside the bucket
  };
  std::vector<Wanted> wanted(ps.size());
  // The loop walks the counts to find each rank's bucket. Example: counts 3, 5, 2 and rank 7 give
  // bucket 1 with rank 4 inside it.
  for (std::size_t i = 0; i < ps.size(); ++i) {
    std::size_t rank = rank_of(n, ps[i]);
    std::size_t b = 0;
    while (rank > counts[b]) rank -= counts[b++];
    wanted[i] = {b, rank};
  }
  // The wanted buckets' values, gathered in one pass (percentiles often share a bucket).
  std::vector<std::size_t> buckets;
  // Each bucket is gathered once, even when several percentiles fall in it.
  for (const Wanted& w : wanted) {
    if (std::find(buckets.begin(), buckets.end(), w.bucket) == buckets.end()) {
      buckets.push_back(w.bucket);
    }
  }
  std::vector<std::vector<std::uint64_t>> gathered(buckets.size());
  for (std::size_t k = 0; k < buckets.size(); ++k) gathered[k].reserve(counts[buckets[k]]);
  for (std::uint64_t v : values) {
    const std::size_t b = (v - lo) >> shift;
    for (std::size_t k = 0; k < buckets.size(); ++k) {
      if (buckets[k] == b) gathered[k].push_back(v);
    }
  }
  for (std::size_t i = 0; i < ps.size(); ++i) {
    const std::size_t k = static_cast<std::size_t>(
        std::find(buckets.begin(), buckets.end(), wanted[i].bucket) - buckets.begin());
    auto& bucket = gathered[k];
    const auto nth = bucket.begin() + static_cast<std::ptrdiff_t>(wanted[i].rank - 1);
    // Because lower buckets hold only smaller values, the rank inside the bucket gives the global
    // rank. Selecting again in a bucket already reordered still gives the right element.
    std::nth_element(bucket.begin(), nth, bucket.end());
    out[i] = *nth;
  }
}

std::uint64_t nearest_rank(std::vector<std::uint64_t>& values, unsigned p) {
  std::uint64_t out = 0;
  // One percentile is answered through spans of length one over p and out.
  nearest_ranks(values, std::span<const unsigned>(&p, 1), std::span<std::uint64_t>(&out, 1));
  return out;
}

template <class Stats>
void SummaryBuilder<Stats>::reserve(std::size_t n) {
  // Only RTT types with kept values store anything to reserve for.
  if constexpr (HasRtt<Stats>) {
    if (keep_rtts_) rtt_avgs_.reserve(n);
  }
}

template <class Stats>
void SummaryBuilder<Stats>::pair(const Stats& r) {
  WindowSummary<Stats>& out = acc_.window;
  // A counter that fell while uptime rose adds 0 rather than wrapping. A pair whose uptime did not
  // rise counts as a restart and adds neither growth nor RTT weight.
  if (r.uptime_ms > prev_.uptime_ms) {
    constexpr auto& fields = GrowthFields<Stats>::kFields;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (GrowthFields<Stats>::kPerInterval[i]) continue;
      const std::uint64_t a = prev_.*(fields[i].field);
      const std::uint64_t b = r.*(fields[i].field);
      out.growth[i] += b > a ? b - a : 0;
    }
    if constexpr (HasRtt<Stats>) {
      // Example: received 100 then 150 with rtt_avg_ns 2000 adds 50 × 2000 to weighted_sum and 50
      // to weight_total. The 128-bit product cannot overflow.
      const std::uint64_t weight = r.received > prev_.received ? r.received - prev_.received : 0;
      acc_.weighted_sum += static_cast<Wide>(weight) * r.rtt_avg_ns;
      acc_.weight_total += weight;
    }
  } else {
    ++out.restarts;
  }
}

template <class Stats>
void SummaryBuilder<Stats>::add(std::uint64_t sequence, const Stats& r) {
  // The first record of a builder has no predecessor, so it forms no pair.
  add_after(sequence, r, acc_.window.records > 0 ? &prev_ : nullptr);
}

template <class Stats>
void SummaryBuilder<Stats>::add_after(std::uint64_t sequence, const Stats& r,
                                      const Stats* predecessor) {
  WindowSummary<Stats>& out = acc_.window;
  if (out.records == 0) {
    out.first_sequence = sequence;
    out.first_timestamp = r.timestamp;
    out.last_timestamp = r.timestamp;
  } else {
    // Sequences rise but timestamps may not, hence min and max instead of the latest.
    out.first_timestamp = std::min(out.first_timestamp, r.timestamp);
    out.last_timestamp = std::max(out.last_timestamp, r.timestamp);
  }
  out.last_sequence = sequence;
  ++out.records;
  if (predecessor != nullptr) {
    // pair reads prev_, so the given predecessor is copied there first, unless it already is
    // prev_.
    if (predecessor != &prev_) prev_ = *predecessor;
    pair(r);
  }
  constexpr auto& fields = GrowthFields<Stats>::kFields;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // Per-interval gauges are summed over every record, the first included, since they need no
    // pair.
    if (GrowthFields<Stats>::kPerInterval[i]) out.growth[i] += r.*(fields[i].field);
  }
  if constexpr (HasRtt<Stats>) {
    if (out.records == 1) {
      // The first record seeds the optional; later records dereference it.
      out.rtt = RttSummary{r.rtt_min_ns, r.rtt_max_ns};
    } else {
      out.rtt->min = std::min(out.rtt->min, r.rtt_min_ns);
      out.rtt->max = std::max(out.rtt->max, r.rtt_max_ns);
    }
    acc_.plain_sum += r.rtt_avg_ns;
    if (keep_rtts_) rtt_avgs_.push_back(r.rtt_avg_ns);
  }
  // The next add pairs with this record.
  prev_ = r;
}

template <class Stats>
void SummaryBuilder<Stats>::add_run(const PartialSummary<Stats>& run, const Stats& first,
                                    const Stats& last) {
  add_run_after(run, first, last, acc_.window.records > 0 ? &prev_ : nullptr);
}

template <class Stats>
void SummaryBuilder<Stats>::add_run_after(const PartialSummary<Stats>& run, const Stats& first,
                                          const Stats& last, const Stats* predecessor) {
  WindowSummary<Stats>& out = acc_.window;
  const WindowSummary<Stats>& in = run.window;
  if (predecessor != nullptr && predecessor != &prev_) prev_ = *predecessor;
  if (out.records == 0) {
    // An empty builder takes the run whole. pair(first) then adds only the boundary pair, as the
    // run already holds the pairs inside it.
    acc_ = run;
    if (predecessor != nullptr) pair(first);
  } else {
    if (predecessor != nullptr) pair(first);
    out.records += in.records;
    // Runs come in ascending sequence, so the run's last sequence is the greatest.
    out.last_sequence = in.last_sequence;
    out.first_timestamp = std::min(out.first_timestamp, in.first_timestamp);
    out.last_timestamp = std::max(out.last_timestamp, in.last_timestamp);
    for (std::size_t i = 0; i < out.growth.size(); ++i) out.growth[i] += in.growth[i];
    out.restarts += in.restarts;
    if constexpr (HasRtt<Stats>) {
      out.rtt->min = std::min(out.rtt->min, in.rtt->min);
      out.rtt->max = std::max(out.rtt->max, in.rtt->max);
    }
    acc_.weighted_sum += run.weighted_sum;
    acc_.weight_total += run.weight_total;
    acc_.plain_sum += run.plain_sum;
  }
  // The run's rtt_avg_ns values are not added here; add_rtt_values supplies them.
  prev_ = last;
}

template <class Stats>
void SummaryBuilder<Stats>::add_rtt_values(std::span<const std::uint64_t> values) {
  if (keep_rtts_) rtt_avgs_.insert(rtt_avgs_.end(), values.begin(), values.end());
}

template <class Stats>
WindowSummary<Stats> SummaryBuilder<Stats>::finish() && {
  WindowSummary<Stats>& out = acc_.window;
  if constexpr (HasRtt<Stats>) {
    // With no records, rtt stays unset, and rtt_mean, which divides by records, is not reached.
    if (out.records > 0) {
      RttSummary& rtt = *out.rtt;
      rtt.avg = rtt_mean(acc_);
      // The percentile order matches the indexes read from `at` below.
      constexpr std::array<unsigned, 3> kPercentiles{99, 95, 50};
      std::array<std::uint64_t, 3> at{};
      nearest_ranks(rtt_avgs_, kPercentiles, at);
      rtt.p99 = at[0];
      rtt.p95 = at[1];
      rtt.p50 = at[2];
    }
  }
  // The summary is moved out of acc_, which the rvalue qualifier lets the builder give up.
  return std::move(out);
}

// Explicit instantiations for both record types, pairing with the extern declarations in the
// header.
template class SummaryBuilder<models::ClientStats>;
template class SummaryBuilder<models::ServerStats>;

}  // namespace larkspur::storage
