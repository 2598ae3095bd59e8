#include "storage/window.hpp"

#include <algorithm>

namespace larkspur::storage {

namespace {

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
  return b.nanos;
}

}  // namespace

TimeRange resolve_window(const Window& window, std::int64_t anchor) {
  TimeRange r;
  if (window.from) r.from = resolve_bound(*window.from, anchor);
  if (window.to) {
    r.to = resolve_bound(*window.to, anchor);
  } else if (window.from && window.from->kind == WindowBound::Kind::Relative &&
             anchor < std::numeric_limits<std::int64_t>::max()) {
    r.to = anchor + 1;  // closed at the anchor
  }
  return r;
}

std::uint64_t nearest_rank(std::vector<std::uint64_t>& values, unsigned p) {
  const std::size_t n = values.size();
  std::size_t rank = (static_cast<std::size_t>(p) * n + 99) / 100;  // 1-based, at least 1
  rank = std::clamp<std::size_t>(rank, 1, n);
  const auto nth = values.begin() + static_cast<std::ptrdiff_t>(rank - 1);
  std::nth_element(values.begin(), nth, values.end());
  return *nth;
}

template <class Stats>
void SummaryBuilder<Stats>::reserve(std::size_t n) {
  if constexpr (HasRtt<Stats>) rtt_avgs_.reserve(n);
}

template <class Stats>
void SummaryBuilder<Stats>::add(std::uint64_t sequence, const Stats& r) {
  if (out_.records == 0) {
    out_.first_sequence = sequence;
    out_.first_timestamp = r.timestamp;
    out_.last_timestamp = r.timestamp;
  } else {
    out_.first_timestamp = std::min(out_.first_timestamp, r.timestamp);
    out_.last_timestamp = std::max(out_.last_timestamp, r.timestamp);
  }
  out_.last_sequence = sequence;
  ++out_.records;

  std::uint64_t weight = 0;
  if (prev_ != nullptr) {
    if (r.uptime_ms > prev_->uptime_ms) {
      constexpr auto& fields = GrowthFields<Stats>::kFields;
      for (std::size_t i = 0; i < fields.size(); ++i) {
        const std::uint64_t a = prev_->*(fields[i].field);
        const std::uint64_t b = r.*(fields[i].field);
        out_.growth[i] += b > a ? b - a : 0;
      }
      if constexpr (HasRtt<Stats>)
        weight = r.received > prev_->received ? r.received - prev_->received : 0;
    } else {
      ++out_.restarts;
    }
  }
  if constexpr (HasRtt<Stats>) {
    if (out_.records == 1) {
      out_.rtt = RttSummary{r.rtt_min_ns, r.rtt_max_ns};
    } else {
      out_.rtt->min = std::min(out_.rtt->min, r.rtt_min_ns);
      out_.rtt->max = std::max(out_.rtt->max, r.rtt_max_ns);
    }
    weighted_sum_ += static_cast<Wide>(weight) * r.rtt_avg_ns;
    weight_total_ += weight;
    plain_sum_ += r.rtt_avg_ns;
    rtt_avgs_.push_back(r.rtt_avg_ns);
  }
  prev_ = &r;
}

template <class Stats>
WindowSummary<Stats> SummaryBuilder<Stats>::finish() && {
  if constexpr (HasRtt<Stats>) {
    if (out_.records > 0) {
      RttSummary& rtt = *out_.rtt;
      rtt.avg = weight_total_ > 0 ? static_cast<std::uint64_t>(weighted_sum_ / weight_total_)
                                  : static_cast<std::uint64_t>(plain_sum_ / out_.records);
      rtt.p99 = nearest_rank(rtt_avgs_, 99);
      rtt.p95 = nearest_rank(rtt_avgs_, 95);
      rtt.p50 = nearest_rank(rtt_avgs_, 50);
    }
  }
  return std::move(out_);
}

template class SummaryBuilder<models::ClientStats>;
template class SummaryBuilder<models::ServerStats>;

}  // namespace larkspur::storage
