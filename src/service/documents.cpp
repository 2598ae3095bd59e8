#include "service/documents.hpp"

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "util/json_text.hpp"

namespace larkspur::service {

namespace {

void append_metadata(std::string& out, std::uint64_t capacity, std::uint64_t count,
                     std::uint64_t max_sequence, std::uint64_t min_sequence) {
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

std::size_t record_count(const Records& r) {
  return std::visit([](const auto& v) { return v.size(); }, r.records);
}

// Writes a query document incrementally: header, then records, then the closing brackets.
// Borrows the outcome, which must outlive the writer.
class QueryWriter {
 public:
  explicit QueryWriter(const QueryOutcome& outcome) : outcome_(outcome) {}

  // Appends about `budget` bytes; false once complete.
  bool next(std::string& out, std::size_t budget) {
    if (stage_ == Stage::Head) {
      write_head(out);
      if (stage_ == Stage::Done) return false;
    }
    const std::size_t limit = out.size() + budget;
    const auto& recs = std::get<Records>(outcome_);
    const std::size_t n = record_count(recs);
    std::visit(
        [&](const auto& v) {
          while (index_ < n && out.size() < limit) {
            if (index_ > 0) out.push_back(',');
            const auto& rec = v[index_];
            models::append_record_document(out, rec.data, recs.tag, rec.sequence);
            ++index_;
          }
        },
        recs.records);
    if (index_ < n) return true;
    out += "]}";
    stage_ = Stage::Done;
    return false;
  }

 private:
  enum class Stage { Head, Records, Done };

  void write_head(std::string& out) {
    stage_ = Stage::Done;
    std::visit(
        [&](const auto& o) {
          using T = std::decay_t<decltype(o)>;
          if constexpr (std::is_same_v<T, Records>) {
            if (record_count(o) == 0) {
              out += "{\"records\":[]}";
              return;
            }
            out.push_back('{');
            append_metadata(out, o.capacity, o.count, o.max_sequence, o.min_sequence);
            out += ",\"records\":[";
            stage_ = Stage::Records;
          } else if constexpr (std::is_same_v<T, SequenceNotFound>) {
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

  const QueryOutcome& outcome_;
  Stage stage_ = Stage::Head;
  std::size_t index_ = 0;
};

}  // namespace

util::Result<storage::Direction> parse_direction(std::string_view text) {
  if (text == "forward") return storage::Direction::Forward;
  if (text == "backward") return storage::Direction::Backward;
  return util::Err{"invalid direction '" + std::string(text) +
                   "': must be 'forward' or 'backward'"};
}

std::string format_collect_result(const InsertOutcome& outcome) {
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

std::string format_query_result(const QueryOutcome& outcome) {
  QueryWriter writer(outcome);
  std::string out;
  while (writer.next(out, SIZE_MAX / 2)) {
  }
  return out;
}

std::function<bool(std::string&)> query_result_pieces(QueryOutcome outcome,
                                                      std::size_t piece_bytes) {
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
  if (st == nullptr || st->metadata.count == 0) return "{}";

  // "stats": the totals plus "tag" and "type" (replacing totals of the same name), sorted.
  std::vector<std::pair<std::string_view, std::string>> members;
  for (const auto& [name, value] : st->totals) {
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

}  // namespace larkspur::service
