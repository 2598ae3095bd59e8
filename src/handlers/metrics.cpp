/*
 * Serves GET /metrics. scrape first queries the tag figures for client stats, then for server
 * stats. It writes the families that hold no tag into one head string: build info, process
 * figures, the registry, tag counts and tag limits. It then hands the response a chunk callback
 * backed by one TagPieces. Each call to that callback starts with whatever head text remains, then
 * writes the per-tag families from where the last call stopped, tracked in family_, type_ and
 * row_. A call returns once its output reaches kPieceBytes.
 */
#include "handlers/metrics.hpp"

#include <algorithm>
#include <array>
#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/verb.hpp>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "handlers/replies.hpp"
#include "metrics/metrics.hpp"
#include "service/query_service.hpp"
#include "util/time.hpp"
#include "util/version.hpp"

namespace larkspur::handlers {

namespace {

using boost::asio::awaitable;
using http::Response;
using metrics::Label;

// The size of each piece of the per-tag families.
constexpr std::size_t kPieceBytes = 64 * 1024;

// One per-tag family.
struct TagFamily {
  // RttAvg, RttMin and RttMax must stay consecutive in this order, because write_row subtracts
  // RttAvg to index the newest record's three RTT figures.
  enum class Kind { Records, LastSeen, Silent, Total, Restarts, RttAvg, RttMin, RttMax, Rtt } kind;
  std::string name;
  std::string help;
  // Index 0 is client and index 1 is server, matching the order scrape builds `types`. Fixed
  // families leave these at zero and never read them.
  std::array<std::size_t, 2> counter{};  // Total: per type, the counter's index, or npos
};

metrics::Type type_of(TagFamily::Kind kind) {
  switch (kind) {
    case TagFamily::Kind::Total:
    case TagFamily::Kind::Restarts:
      return metrics::Type::Counter;
    case TagFamily::Kind::Rtt:
      return metrics::Type::Histogram;
    default:
      return metrics::Type::Gauge;
  }
}

std::vector<TagFamily> tag_families(const std::array<service::TagMetrics, 2>& types) {
  using Kind = TagFamily::Kind;
  std::vector<TagFamily> out{
      {Kind::Records, "larkspur_tag_records", "Records a tag holds now"},
      {Kind::LastSeen, "larkspur_tag_last_seen_timestamp_seconds",
       "When a tag's last record was stored, seconds since the epoch"},
      {Kind::Silent, "larkspur_tag_silent_seconds",
       "Seconds since a tag's last record was stored, by the service's clock"},
      {Kind::Restarts, "larkspur_tag_restarts_total",
       "Records of a tag whose agent uptime did not rise over the record before (agent restarts)"},
      {Kind::RttAvg, "larkspur_tag_rtt_avg_seconds", "The newest record's rtt_avg_ns, in seconds"},
      {Kind::RttMin, "larkspur_tag_rtt_min_seconds", "The newest record's rtt_min_ns, in seconds"},
      {Kind::RttMax, "larkspur_tag_rtt_max_seconds", "The newest record's rtt_max_ns, in seconds"},
      {Kind::Rtt, "larkspur_tag_rtt_seconds",
       "rtt_avg_ns of the records a tag stored since the service started, in seconds"},
  };
  // One family per counter name; a name both types have (e.g. send_error) is one family.
  constexpr auto npos = std::string_view::npos;
  // Counter families are merged by name. If send_error is counter 3 for client and 5 for server,
  // one family gets counter {3, 5}. A name only server has gets {npos, j}.
  for (std::size_t t = 0; t < types.size(); ++t) {
    const auto& names = types[t].counters;
    for (std::size_t i = 0; i < names.size(); ++i) {
      const std::string name = "larkspur_tag_" + std::string(names[i]) + "_total";
      auto it =
          std::find_if(out.begin(), out.end(), [&](const TagFamily& f) { return f.name == name; });
      if (it == out.end()) {
        out.push_back({Kind::Total,
                       name,
                       "Growth of the tag's " + std::string(names[i]) +
                           " counter over every record it stored (from 0 when the tag starts)",
                       {npos, npos}});
        // push_back may reallocate and invalidate `it`, so it is taken again from the new end.
        it = std::prev(out.end());
      }
      it->counter[t] = i;
    }
  }
  return out;
}

// The RTT histogram's bounds in seconds.
constexpr auto kRttBounds = [] {
  // The nanosecond bounds become seconds; for example, 1000000 ns becomes 0.001.
  std::array<double, storage::RttHistogram::kBoundsNs.size()> out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<double>(storage::RttHistogram::kBoundsNs[i]) / 1e9;
  }
  return out;
}();

// The per-tag families, written piece by piece from the gathered figures.
class TagPieces {
 public:
  // `now`: the wall-clock time of the scrape, ns since the epoch.
  TagPieces(std::string head, std::array<service::TagMetrics, 2> types, std::int64_t now)
      : head_(std::move(head)),
        types_(std::move(types)),
        families_(tag_families(types_)),
        now_(now) {}

  // Returns true while more pieces remain and false with the last one. The first call takes the
  // head; head_ is then cleared, so later calls start from an empty string. The size check runs
  // before each row, so a piece can pass kPieceBytes by one row or one family header.
  bool operator()(std::string& out) {
    out = std::move(head_);
    head_.clear();
    metrics::Writer w(out);
    while (family_ < families_.size()) {
      if (out.size() >= kPieceBytes) return true;
      const TagFamily& f = families_[family_];
      // The family header is written once, then rows for type 0 and then type 1, so each family
      // lists client tags before server tags.
      if (!started_) {
        w.family(f.name, f.help, type_of(f.kind));
        started_ = true;
        type_ = 0;
        row_ = 0;
      }
      const auto& tags = types_[type_].tags;
      if (row_ < tags.size()) {
        write_row(w, f, tags[row_]);
        ++row_;
        continue;
      }
      // After the last row of a type, the next type is taken. After the last type, the next family
      // is taken, and its header is written on the next pass.
      row_ = 0;
      if (++type_ < types_.size()) continue;
      ++family_;
      started_ = false;
    }
    return false;
  }

 private:
  void write_row(metrics::Writer& w, const TagFamily& f, const service::TagFigures& tag) {
    const std::array<Label, 2> labels{Label{"type", types_[type_].type}, Label{"tag", tag.tag}};
    const auto seconds = [](std::uint64_t ns) { return static_cast<double>(ns) / 1e9; };
    switch (f.kind) {
      case TagFamily::Kind::Records:
        w.sample(f.name, labels, tag.records);
        break;
      case TagFamily::Kind::LastSeen:
        // A last_seen of 0 or less means the tag has no stored record time, so it gets no sample.
        if (tag.last_seen > 0) w.sample(f.name, labels, static_cast<double>(tag.last_seen) / 1e9);
        break;
      case TagFamily::Kind::Silent:
        if (tag.last_seen > 0) {
          // If the tag's last record is stamped later than `now` (for example last_seen 12 s, now
          // 10 s), the silence is clamped to 0.
          w.sample(f.name, labels,
                   static_cast<double>(std::max<std::int64_t>(0, now_ - tag.last_seen)) / 1e9);
        }
        break;
      case TagFamily::Kind::Total:
        // npos always fails this check, so tags of a type without that counter get no sample.
        if (const std::size_t i = f.counter[type_]; i < tag.totals.size()) {
          w.sample(f.name, labels, tag.totals[i]);
        }
        break;
      case TagFamily::Kind::Restarts:
        w.sample(f.name, labels, tag.restarts);
        break;
      case TagFamily::Kind::RttAvg:
      case TagFamily::Kind::RttMin:
      case TagFamily::Kind::RttMax:
        if (tag.newest_rtt_ns) {
          // For example, RttMin minus RttAvg gives 1, the minimum's slot.
          const auto which =
              static_cast<std::size_t>(f.kind) - static_cast<std::size_t>(TagFamily::Kind::RttAvg);
          w.sample(f.name, labels, seconds((*tag.newest_rtt_ns)[which]));
        }
        break;
      case TagFamily::Kind::Rtt:
        if (tag.rtt) {
          w.histogram(f.name, labels, kRttBounds, tag.rtt->counts, seconds(tag.rtt->sum_ns));
        }
        break;
    }
  }

  std::string head_;
  std::array<service::TagMetrics, 2> types_;
  std::vector<TagFamily> families_;
  std::int64_t now_;
  std::size_t family_ = 0, type_ = 0, row_ = 0;
  bool started_ = false;
};

// The families that hold no tag: the registry, build and process figures, tags and tag limits.
std::string head_families(const std::array<service::TagMetrics, 2>& types) {
  std::string out;
  metrics::Writer w(out);
  // Always 1; the version is carried only in the label.
  w.family("larkspur_build_info", "The running build's version; always 1", metrics::Type::Gauge);
  w.sample("larkspur_build_info", {{"version", util::kVersionText}}, std::uint64_t{1});
  metrics::write_process_metrics(w);
  metrics::registry().write(w);
  w.family("larkspur_tags", "Tags held now, by stats type", metrics::Type::Gauge);
  for (std::size_t t = 0; t < types.size(); ++t) {
    w.sample("larkspur_tags", {{"type", types[t].type}},
             static_cast<std::uint64_t>(types[t].tags.size()));
  }
  w.family("larkspur_tag_limit", "The most tags a stats type holds at once", metrics::Type::Gauge);
  for (std::size_t t = 0; t < types.size(); ++t) {
    w.sample("larkspur_tag_limit", {{"type", types[t].type}}, types[t].tag_limit);
  }
  return out;
}

awaitable<Response> scrape(service::SharedAppState state, http::RequestContext& ctx) {
  const auto* spans = ctx.span_ptr();
  auto client = co_await service::query_tag_metrics(*state, service::StatsType::Client, spans);
  // A storage failure on either query ends the scrape with that failure's answer instead of
  // metrics.
  if (auto failure = storage_failure(*state, client)) co_return std::move(*failure);
  auto server = co_await service::query_tag_metrics(*state, service::StatsType::Server, spans);
  if (auto failure = storage_failure(*state, server)) co_return std::move(*failure);
  std::array<service::TagMetrics, 2> types{std::move(std::get<service::TagMetrics>(client)),
                                           std::move(std::get<service::TagMetrics>(server))};
  Response r;
  r.status = 200;
  r.headers.emplace_back("Content-Type", std::string(kMetricsContentType));
  std::string head = head_families(types);
  // Taken once, so every silent-seconds sample is measured against the same instant, however many
  // pieces are written.
  const std::int64_t now = util::wall_clock_nanos();
  // The callback holds one TagPieces through a shared pointer, so its position persists between
  // chunk calls.
  r.chunks = [pieces = std::make_shared<TagPieces>(std::move(head), std::move(types), now)](
                 std::string& out) { return (*pieces)(out); };
  co_return r;
}

}  // namespace

void add_metrics_routes(http::Router& router, service::SharedAppState state) {
  router.route(boost::beast::http::verb::get, "/metrics",
               [state](http::RequestContext& ctx) { return scrape(state, ctx); });
}

}  // namespace larkspur::handlers
