/*
 * Renders each dispatcher response, and the name of a read direction, as readable debug text for
 * log messages. The helpers all append to one caller-owned string. debug_text visits the response
 * variant and hands nested parts to them: metadata, records and counter totals. The two explicit
 * instantiations at the end match the header's extern declarations, so other files link against
 * these copies.
 */
#include "storage/messages.hpp"

#include <algorithm>
#include <type_traits>

#include "util/json_text.hpp"

namespace larkspur::storage {

std::string_view direction_name(Direction d) {
  switch (d) {
    case Direction::Forward:
      return "Forward";
    case Direction::Backward:
      return "Backward";
  }
  // Reached only for a value outside the two enumerators, such as one cast from a stray byte; it
  // also gives the function a return on every path.
  return "Forward";
}

namespace {

void append_metadata(std::string& out, const BufferMetadata& m) {
  out += "BufferMetadata { capacity: ";
  util::append_uint(out, m.capacity);
  out += ", min_sequence: ";
  util::append_uint(out, m.min_sequence);
  out += ", max_sequence: ";
  util::append_uint(out, m.max_sequence);
  out += ", count: ";
  util::append_uint(out, m.count);
  out += " }";
}

template <class Stats>
void append_actor_response(std::string& out, const ActorResponse<Stats>& a) {
  out += "ActorResponse { records: [";
  bool first = true;
  // A response still pending has no decoded records, so it prints "records: []" while count may be
  // non-zero.
  for (const auto& r : a.records) {
    if (!first) out += ", ";
    first = false;
    out += "Record { sequence: ";
    util::append_uint(out, r.sequence);
    out += ", data: ";
    out += models::debug_text(r.data);
    out += " }";
  }
  out += "], count: ";
  util::append_uint(out, a.count);
  out += ", metadata: ";
  append_metadata(out, a.metadata);
  out += " }";
}

// Totals are written like the JSON object callers receive: a map in ascending key order,
// {"lost": 0, "sent": 3, ...}.
template <class Stats>
void append_totals(std::string& out, const Totals<Stats>& totals) {
  constexpr auto& counters = models::StatsTraits<Stats>::kCounters;
  // Sorts indices rather than the counters themselves, so totals[i] stays paired with counter i.
  // For example, counters {sent, lost} give order {1, 0}, which prints "lost" with totals[1] and
  // then "sent" with totals[0].
  std::array<std::size_t, counters.size()> order;
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return counters[a].name < counters[b].name; });
  out.push_back('{');
  bool first = true;
  for (std::size_t i : order) {
    if (!first) out += ", ";
    first = false;
    util::append_json_string(out, counters[i].name);
    out += ": ";
    util::append_uint(out, totals[i]);
  }
  out.push_back('}');
}

}  // namespace

template <class Stats>
std::string debug_text(const DispatcherResponse<Stats>& r) {
  std::string out;
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        // Each alternative has its own branch. Because the last branch is a static_assert, an
        // alternative added to the variant without a branch here fails to compile.
        if constexpr (std::is_same_v<V, response::Ok<Stats>>) {
          out += "Ok(";
          append_actor_response(out, v.answer);
          out += ")";
        } else if constexpr (std::is_same_v<V, response::Inserted>) {
          out += "Inserted(";
          util::append_uint(out, v.sequence);
          out += ")";
        } else if constexpr (std::is_same_v<V, response::NotFound>) {
          out += "NotFound";
        } else if constexpr (std::is_same_v<V, response::SequenceNotFound<Stats>>) {
          out += "SequenceNotFound(";
          append_actor_response(out, v.answer);
          out += ")";
        } else if constexpr (std::is_same_v<V, response::CapacityExceeded>) {
          out += "CapacityExceeded";
        } else if constexpr (std::is_same_v<V, response::Busy>) {
          out += "Busy";
        } else if constexpr (std::is_same_v<V, response::Tags>) {
          out += "Tags([";
          bool first = true;
          for (const auto& t : v.tags) {
            if (!first) out += ", ";
            first = false;
            util::append_json_string(out, t);
          }
          out += "])";
        } else if constexpr (std::is_same_v<V, response::Summary<Stats>>) {
          // Only the window's counts, its sequence bounds and the metadata are shown;
          // newest_timestamp and last_seen are left out.
          out += "Summary(SummaryResponse { records: ";
          util::append_uint(out, v.summary.summary.records);
          out += ", first_sequence: ";
          util::append_uint(out, v.summary.summary.first_sequence);
          out += ", last_sequence: ";
          util::append_uint(out, v.summary.summary.last_sequence);
          out += ", metadata: ";
          append_metadata(out, v.summary.metadata);
          out += " })";
        } else if constexpr (std::is_same_v<V, response::Series<Stats>>) {
          // The grid and buckets are not printed, only the asked point count and the metadata.
          out += "Series(SeriesResponse { points: ";
          util::append_uint(out, v.series.points);
          out += ", metadata: ";
          append_metadata(out, v.series.metadata);
          out += " })";
        } else {
          static_assert(std::is_same_v<V, response::Status<Stats>>);
          // Only the running totals and metadata are printed; the lifetime figures, histogram and
          // newest record are not.
          out += "Status(StatusResponse { totals: ";
          append_totals<Stats>(out, v.status.totals);
          out += ", metadata: ";
          append_metadata(out, v.status.metadata);
          out += " })";
        }
      },
      r);
  return out;
}

template std::string debug_text(const DispatcherResponse<models::ClientStats>&);
template std::string debug_text(const DispatcherResponse<models::ServerStats>&);

}  // namespace larkspur::storage
