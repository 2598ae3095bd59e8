/*
 * Turns storage outcomes (inserts, queries, status, summaries, series, fleet and overview answers)
 * into JSON response text. Query documents come from QueryWriter, which moves through head,
 * records and done stages and pulls records from their stream one piece at a time.
 * format_query_result drains it in one go, and query_result_pieces hands out a closure that yields
 * a bounded chunk per call. The smaller documents are built by hand with string appends around the
 * shared append_metadata. The summary, series, fleet and overview documents are assembled as
 * nlohmann::json values. Busy and StorageError outcomes make the formatters throw
 * std::logic_error, so callers must answer those themselves.
 */
#include "service/documents.hpp"

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "util/json_text.hpp"
#include "util/time.hpp"

namespace larkspur::service {

namespace {

// The "metadata" member of every answer that has one (records, summaries).
void append_metadata(std::string& out, std::uint64_t capacity, std::uint64_t count,
                     std::uint64_t max_sequence, std::uint64_t min_sequence) {
  // Writes only the member itself, with no leading brace or comma; the caller supplies the
  // separators. For example, capacity 100, count 3 and sequences 9 and 7 give
  // "metadata":{"capacity":100,"count":3,"max_sequence":9,"min_sequence":7}.
  out += "\"metadata\":{\"capacity\":";
  util::append_uint(out, capacity);
  out += ",\"count\":";
  util::append_uint(out, count);
  out += ",\"max_sequence\":";
  util::append_uint(out, max_sequence);
  out += ",\"min_sequence\":";
  util::append_uint(out, min_sequence);
  out += "}";
}

// The size the outcome's record stream reports, whichever stats type it carries; it is used only
// to choose the empty document.
std::size_t record_count(const Records& r) {
  return std::visit([](const auto& v) { return v.size(); }, r.records);
}

// Writes a query document incrementally: header, then records, then the closing brackets, taking
// the records from their stream a piece at a time. Borrows the outcome, which must outlive the
// writer.
class QueryWriter {
 public:
  // Only a reference is kept, so the outcome must not move while the writer is in use. Owned below
  // declares the outcome before the writer, so the reference binds to the outcome it holds.
  explicit QueryWriter(QueryOutcome& outcome) : outcome_(outcome) {}

  // Appends about `budget` bytes; false once complete.
  bool next(std::string& out, std::size_t budget) {
    // The first call writes the head. For every outcome except a non-empty Records, the head is
    // the whole document and the stage is already Done. Returning here keeps std::get<Records>
    // below from being reached on another alternative, where it would throw.
    if (stage_ == Stage::Head) {
      write_head(out);
      if (stage_ == Stage::Done) return false;
    }
    // The budget is soft. A record, once started, is written whole, so `out` can end past the
    // limit by up to one record and its comma.
    const std::size_t limit = out.size() + budget;
    auto& recs = std::get<Records>(outcome_);
    bool more = true;
    std::visit(
        [&](auto& stream) {
          // The buffer is chosen by overload on the stream type. at_ persists between calls, so a
          // partly written piece resumes where the last call stopped. The first pass finds at_
          // equal to the empty piece's size and fetches.
          auto& piece = piece_for(stream);
          while (out.size() < limit) {
            if (at_ == piece.size()) {
              at_ = 0;
              if (!stream.next(piece)) {
                more = false;
                return;
              }
            }
            // written_ counts records across all calls, so the comma goes before every record
            // except the first in the whole array.
            if (written_ > 0) out.push_back(',');
            const auto& rec = piece[at_++];
            models::append_record_document(out, rec.data, recs.tag, rec.sequence);
            ++written_;
          }
        },
        recs.records);
    // `more` stays true when the budget ran out rather than the stream, and the closing brackets
    // are written only after the stream reports its end.
    if (more) return true;
    out += "]}";
    stage_ = Stage::Done;
    return false;
  }

 private:
  enum class Stage { Head, Records, Done };

  void write_head(std::string& out) {
    // Done is set first, so every branch ends the writer, including the throwing ones. Only a
    // non-empty Records moves it on to the Records stage.
    stage_ = Stage::Done;
    std::visit(
        [&](const auto& o) {
          using T = std::decay_t<decltype(o)>;
          if constexpr (std::is_same_v<T, Records>) {
            // An empty result is the bare records array, with no metadata.
            if (record_count(o) == 0) {
              out += "{\"records\":[]}";
              return;
            }
            out.push_back('{');
            append_metadata(out, o.capacity, o.count, o.max_sequence, o.min_sequence);
            out += ",\"records\":[";
            stage_ = Stage::Records;
          } else if constexpr (std::is_same_v<T, SequenceNotFound>) {
            // An unknown sequence still reports the tag's capacity and sequence bounds, with count
            // 0 and an empty array.
            out.push_back('{');
            append_metadata(out, o.capacity, 0, o.max_sequence, o.min_sequence);
            out += ",\"records\":[]}";
          } else if constexpr (std::is_same_v<T, NotFound>) {
            out += "{\"records\":[]}";
          } else if constexpr (std::is_same_v<T, Busy>) {
            throw std::logic_error("format_query_result should not be called on Busy");
          } else {
            static_assert(std::is_same_v<T, StorageError>);
            throw std::logic_error("format_query_result should not be called on StorageError");
          }
        },
        outcome_);
  }

  // The piece being written of a stream of that type.
  std::vector<storage::Record<models::ClientStats>>& piece_for(
      const storage::RecordStream<models::ClientStats>&) {
    // The buffers are members, so a vector's capacity is reused for every refill of the same
    // stream.
    return client_piece_;
  }
  std::vector<storage::Record<models::ServerStats>>& piece_for(
      const storage::RecordStream<models::ServerStats>&) {
    return server_piece_;
  }

  QueryOutcome& outcome_;
  Stage stage_ = Stage::Head;
  std::vector<storage::Record<models::ClientStats>> client_piece_;
  std::vector<storage::Record<models::ServerStats>> server_piece_;
  std::size_t at_ = 0;  // the next record of the piece
  std::uint64_t written_ = 0;
};

}  // namespace

util::Result<storage::Direction> parse_direction(std::string_view text) {
  if (text == "forward") return storage::Direction::Forward;
  if (text == "backward") return storage::Direction::Backward;
  return util::Err{"invalid direction '" + std::string(text) +
                   "': must be 'forward' or 'backward'"};
}

std::string format_collect_result(const InsertOutcome& outcome) {
  // For example, sequence 42 gives {"sequence":42,"status":"ok"}. Every other alternative throws.
  if (const auto* ins = std::get_if<Inserted>(&outcome)) {
    std::string out = "{\"sequence\":";
    util::append_uint(out, ins->sequence);
    out += ",\"status\":\"ok\"}";
    return out;
  }
  if (std::holds_alternative<Busy>(outcome)) {
    throw std::logic_error(
        "format_collect_result should not be called on Busy (handled by protocol layer)");
  }
  throw std::logic_error("format_collect_result should only be called on Inserted");
}

std::string format_tags_result(const std::vector<std::string>& tags, std::string_view type) {
  // For example, tags a and b of type client give {"count":2,"tags":["a","b"],"type":"client"}.
  std::string out = "{\"count\":";
  util::append_uint(out, tags.size());
  out += ",\"tags\":[";
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (i > 0) out.push_back(',');
    util::append_json_string(out, tags[i]);
  }
  out += "],\"type\":";
  util::append_json_string(out, type);
  out += "}";
  return out;
}

std::string format_query_result(QueryOutcome outcome) {
  QueryWriter writer(outcome);
  std::string out;
  // A budget of SIZE_MAX / 2 keeps out.size() + budget from overflowing while making one call
  // write everything. The loop body is empty because next does the work.
  while (writer.next(out, SIZE_MAX / 2)) {
  }
  return out;
}

std::function<bool(std::string&)> query_result_pieces(QueryOutcome outcome,
                                                      std::size_t piece_bytes) {
  // Outcome and writer share one heap allocation, with the outcome declared first so the writer's
  // reference is valid. Copies of the returned function share it through the shared_ptr. Each call
  // appends about piece_bytes to `out` and returns false once the closing brackets are written.
  struct Owned {
    explicit Owned(QueryOutcome o) : outcome(std::move(o)), writer(outcome) {}
    QueryOutcome outcome;
    QueryWriter writer;
  };
  auto owned = std::make_shared<Owned>(std::move(outcome));
  return [owned, piece_bytes](std::string& out) { return owned->writer.next(out, piece_bytes); };
}

std::string format_status_result(const StatusOutcome& outcome, std::string_view tag,
                                 std::string_view type) {
  if (std::holds_alternative<Busy>(outcome)) {
    throw std::logic_error("format_status_result should not be called on Busy");
  }
  if (std::holds_alternative<StorageError>(outcome)) {
    throw std::logic_error("format_status_result should not be called on StorageError");
  }
  const auto* st = std::get_if<Status>(&outcome);
  // A status that is not found, or a tag with no records, gives an empty object.
  if (st == nullptr || st->metadata.count == 0) return "{}";

  // "stats": the totals plus "tag" and "type" (replacing totals of the same name), sorted.
  std::vector<std::pair<std::string_view, std::string>> members;
  for (const auto& [name, value] : st->totals) {
    // Totals named tag or type are skipped so the request's own tag and type take their place.
    // Numbers are written bare and the two strings quoted. The sort puts the stats members in name
    // order.
    if (name == "tag" || name == "type") continue;
    std::string v;
    util::append_uint(v, value);
    members.emplace_back(name, std::move(v));
  }
  std::string tag_json, type_json;
  util::append_json_string(tag_json, tag);
  util::append_json_string(type_json, type);
  members.emplace_back("tag", std::move(tag_json));
  members.emplace_back("type", std::move(type_json));
  std::sort(members.begin(), members.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });

  std::string out = "{";
  const auto& md = st->metadata;
  append_metadata(out, md.capacity, md.count, md.max_sequence, md.min_sequence);
  out += ",\"stats\":{";
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out.push_back(',');
    util::append_json_string(out, members[i].first);
    out.push_back(':');
    out += members[i].second;
  }
  out += "}}";
  return out;
}

std::string storage_full_text(std::string_view tag) {
  return "storage full for tag '" + std::string(tag) + "': maximum concurrent tags reached";
}

namespace {

using nlohmann::json;

// The growth of the counter at `field` in a window summary.
template <class Stats>
std::uint64_t growth_of(const storage::WindowSummary<Stats>& s, std::uint64_t Stats::*field) {
  // A linear search of the type's growth table by member pointer; it returns 0 when the field is
  // not listed.
  const auto& fields = storage::GrowthFields<Stats>::kFields;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].field == field) return s.growth[i];
  }
  return 0;
}

// The "summary" object: each growth field, restarts and last_seen; for client records also
// loss_ratio and rtt_ns. REQUIRES: the window holds records.
template <class Stats>
json summary_object(const storage::SummaryResponse<Stats>& r) {
  const storage::WindowSummary<Stats>& s = r.summary;
  json out = json::object();
  const auto& fields = storage::GrowthFields<Stats>::kFields;
  for (std::size_t i = 0; i < fields.size(); ++i) out[std::string(fields[i].name)] = s.growth[i];
  out["restarts"] = s.restarts;
  out["last_seen"] = util::format_timestamp(r.last_seen);
  // Compiled in only for stats types with both lost and sent. For example, 3 lost of 200 sent
  // gives a loss_ratio of 0.015, and 0 sent gives null.
  if constexpr (requires(const Stats& x) {
                  x.lost;
                  x.sent;
                }) {
    const std::uint64_t sent = growth_of(s, &Stats::sent);
    const std::uint64_t lost = growth_of(s, &Stats::lost);
    out["loss_ratio"] =
        sent == 0 ? json(nullptr) : json(static_cast<double>(lost) / static_cast<double>(sent));
  }
  // rtt_ns appears only when the window summary carries RTT figures.
  if (s.rtt) {
    out["rtt_ns"] = {{"avg", s.rtt->avg}, {"max", s.rtt->max}, {"min", s.rtt->min},
                     {"p50", s.rtt->p50}, {"p95", s.rtt->p95}, {"p99", s.rtt->p99}};
  }
  return out;
}

// Whole seconds from `last_seen` to `now` (0 when the clock stepped back); null when the tag has
// no insert time.
json silent_seconds(std::int64_t last_seen, std::int64_t now) {
  // For example, last_seen 1e9 and now 3.5e9 give 2, because integer division truncates. A zero or
  // negative last_seen means no insert time.
  if (last_seen <= 0) return nullptr;
  return now > last_seen ? (now - last_seen) / 1'000'000'000 : 0;
}

template <class Outcome>
void refuse_failures(const Outcome& outcome, const char* function) {
  // Shared by the formatters below; everything past it sees only the other alternatives.
  if (std::holds_alternative<Busy>(outcome)) {
    throw std::logic_error(std::string(function) + " should not be called on Busy");
  }
  if (std::holds_alternative<StorageError>(outcome)) {
    throw std::logic_error(std::string(function) + " should not be called on StorageError");
  }
}

}  // namespace

std::string format_summary_result(const SummaryOutcome& outcome, std::int64_t now) {
  refuse_failures(outcome, "format_summary_result");
  const auto* found = std::get_if<Summary>(&outcome);
  // Any answer other than Summary (for example, not found) is an empty object.
  if (found == nullptr) return "{}";
  return std::visit(
      [now](const auto& r) -> std::string {
        const auto& s = r.summary;
        // An empty tag or empty window stops here, which meets summary_object's requirement that
        // the window hold records.
        if (r.metadata.count == 0 || s.records == 0) return "{}";
        const auto& m = r.metadata;
        // nlohmann::json objects keep their keys sorted. The hand-built document below appends its
        // members in the same alphabetical order.
        const json window = {{"first_sequence", s.first_sequence},
                             {"from", util::format_timestamp(s.first_timestamp)},
                             {"last_sequence", s.last_sequence},
                             {"records", s.records},
                             {"to", util::format_timestamp(s.last_timestamp)}};
        std::string doc = "{";
        append_metadata(doc, m.capacity, m.count, m.max_sequence, m.min_sequence);
        doc += ",\"silent_seconds\":" + silent_seconds(r.last_seen, now).dump() +
               ",\"summary\":" + summary_object(r).dump() + ",\"window\":" + window.dump() + "}";
        return doc;
      },
      found->answer);
}

namespace {

// One bucket of a series: its start and records; with records, the summary's members (counter
// growth and per-interval sums, restarts, loss_ratio) and rtt_ns with the series' percentiles.
template <class Stats>
json bucket_object(const storage::SeriesBucket<Stats>& b, std::int64_t start) {
  const storage::WindowSummary<Stats>& s = b.run.window;
  // records and start are always present. The growth and RTT members follow only for a bucket that
  // holds records.
  json out = {{"records", s.records}, {"start", util::format_timestamp(start)}};
  if (s.records == 0) return out;
  const auto& fields = storage::GrowthFields<Stats>::kFields;
  for (std::size_t i = 0; i < fields.size(); ++i) out[std::string(fields[i].name)] = s.growth[i];
  out["restarts"] = s.restarts;
  if constexpr (storage::HasRtt<Stats>) {
    const std::uint64_t sent = growth_of(s, &Stats::sent);
    const std::uint64_t lost = growth_of(s, &Stats::lost);
    out["loss_ratio"] =
        sent == 0 ? json(nullptr) : json(static_cast<double>(lost) / static_cast<double>(sent));
    // The average comes from the bucket, while min and max come from its window. Each percentile
    // becomes a key, for example 95 becomes p95.
    json rtt = {{"avg", b.rtt_avg}, {"max", s.rtt->max}, {"min", s.rtt->min}};
    for (std::size_t i = 0; i < storage::kSeriesPercentiles.size(); ++i) {
      rtt["p" + std::to_string(storage::kSeriesPercentiles[i])] = b.rtt_percentiles[i];
    }
    out["rtt_ns"] = std::move(rtt);
  }
  return out;
}

}  // namespace

std::string format_series_result(const SeriesOutcome& outcome, std::int64_t now) {
  refuse_failures(outcome, "format_series_result");
  const auto* found = std::get_if<Series>(&outcome);
  if (found == nullptr) return "{}";
  return std::visit(
      [now](const auto& r) -> std::string {
        // Without a grid there are no buckets to describe, so the result is an empty object.
        if (!r.grid) return "{}";
        const storage::SeriesGrid& g = *r.grid;
        json buckets = json::array();
        for (std::uint32_t i = 0; i < r.buckets.size(); ++i) {
          buckets.push_back(bucket_object(r.buckets[i], g.bucket_start(i)));
        }
        const auto& m = r.metadata;
        std::string doc = "{\"bucket_ns\":" + std::to_string(g.width) +
                          ",\"buckets\":" + buckets.dump() + ",\"from\":";
        util::append_json_string(doc, util::format_timestamp(g.start));
        doc += ",";
        append_metadata(doc, m.capacity, m.count, m.max_sequence, m.min_sequence);
        doc += ",\"points\":" + std::to_string(g.points) +
               ",\"silent_seconds\":" + silent_seconds(r.last_seen, now).dump() + ",\"to\":";
        // to is the start the grid gives for index points, one past the last bucket, so from and
        // to bound every bucket.
        util::append_json_string(doc, util::format_timestamp(g.bucket_start(g.points)));
        doc += "}";
        return doc;
      },
      found->answer);
}

namespace {

// One tag's buckets as columns: one array per figure, one value per bucket ("records", then for
// client records "sent", "lost", "loss_ratio" and "rtt_p50_ns" (null in an empty bucket), for
// server records every growth field).
template <class Stats>
json bucket_columns(const storage::SeriesResponse<Stats>& r) {
  json records = json::array();
  for (const auto& b : r.buckets) records.push_back(b.run.window.records);
  json out = {{"records", std::move(records)}};
  if constexpr (storage::HasRtt<Stats>) {
    // Client columns: loss_ratio is null where sent grew by 0, and rtt_p50_ns is null in a bucket
    // without records.
    json sent = json::array(), lost = json::array(), loss = json::array(), p50 = json::array();
    constexpr std::size_t kMedian = 2;  // kSeriesPercentiles[2] is 50
    static_assert(storage::kSeriesPercentiles[kMedian] == 50);
    for (const auto& b : r.buckets) {
      const auto& w = b.run.window;
      const std::uint64_t s = growth_of(w, &Stats::sent), l = growth_of(w, &Stats::lost);
      sent.push_back(s);
      lost.push_back(l);
      loss.push_back(s == 0 ? json(nullptr)
                            : json(static_cast<double>(l) / static_cast<double>(s)));
      p50.push_back(w.records == 0 ? json(nullptr) : json(b.rtt_percentiles[kMedian]));
    }
    out["sent"] = std::move(sent);
    out["lost"] = std::move(lost);
    out["loss_ratio"] = std::move(loss);
    out["rtt_p50_ns"] = std::move(p50);
  } else {
    // Server columns: one array per growth field, in the table's order, each with one value per
    // bucket.
    const auto& fields = storage::GrowthFields<Stats>::kFields;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      json column = json::array();
      for (const auto& b : r.buckets) column.push_back(b.run.window.growth[i]);
      out[std::string(fields[i].name)] = std::move(column);
    }
  }
  return out;
}

}  // namespace

std::string format_fleet_result(const FleetOutcome& outcome, std::string_view type,
                                const storage::SeriesGrid& grid, std::int64_t now) {
  refuse_failures(outcome, "format_fleet_result");
  json tags = json::array();
  // std::get throws std::bad_variant_access when the outcome is not a Fleet.
  for (const TagSeries& t : std::get<Fleet>(outcome).tags) {
    std::visit(
        [&](const auto& r) {
          // A tag whose grid is absent or has another start or width is left out, so every tag's
          // columns line up with the shared grid that the document describes.
          if (!r.grid || r.grid->start != grid.start || r.grid->width != grid.width) return;
          tags.push_back({{"buckets", bucket_columns(r)},
                          {"silent_seconds", silent_seconds(r.last_seen, now)},
                          {"tag", t.tag}});
        },
        t.series.answer);
  }
  const json doc = {{"bucket_ns", grid.width},
                    {"from", util::format_timestamp(grid.start)},
                    {"points", grid.points},
                    {"tags", std::move(tags)},
                    {"to", util::format_timestamp(grid.bucket_start(grid.points))},
                    {"type", type}};
  return doc.dump();
}

std::string format_overview_result(const OverviewOutcome& outcome, std::string_view type,
                                   std::uint64_t silent_after, std::int64_t now) {
  refuse_failures(outcome, "format_overview_result");
  // Beyond this many nanoseconds a tag is silent (saturated).
  const std::int64_t silent_after_ns =
      silent_after > static_cast<std::uint64_t>(INT64_MAX / 1'000'000'000)
          ? INT64_MAX
          : static_cast<std::int64_t>(silent_after) * 1'000'000'000;
  const auto& overview = std::get<Overview>(outcome);
  json tags = json::array();
  for (const auto& t : overview.tags) {
    std::visit(
        [&](const auto& r) {
          const auto& m = r.metadata;
          // silent is true only for a tag with an insert time whose gap to now exceeds the
          // threshold.
          tags.push_back({{"count", m.count},
                          {"last_seen", util::format_timestamp(r.last_seen)},
                          {"last_timestamp", util::format_timestamp(r.newest_timestamp)},
                          {"max_sequence", m.max_sequence},
                          {"min_sequence", m.min_sequence},
                          {"silent", r.last_seen > 0 && now - r.last_seen > silent_after_ns},
                          {"silent_seconds", silent_seconds(r.last_seen, now)},
                          {"summary", r.summary.records > 0 ? summary_object(r) : json::object()},
                          {"tag", t.tag}});
        },
        t.summary.answer);
  }
  // count is the number of tags in the overview, and it always equals the length of the tags array
  // because every tag is pushed.
  const json doc = {{"count", overview.tags.size()}, {"tags", std::move(tags)}, {"type", type}};
  return doc.dump();
}

}  // namespace larkspur::service
