#include "storage/restore.hpp"

#include <chrono>
#include <optional>
#include <utility>

#include "logging/log.hpp"

namespace larkspur::storage {

namespace {

constexpr std::string_view kTarget = "larkspur::storage::dispatcher";

// The steady-clock instant that lies as far before now as the wall-clock instant `seen_ns`.
Clock::time_point steady_instant(std::int64_t seen_ns, std::int64_t wall_now_ns,
                                 Clock::time_point steady_now) {
  const std::int64_t ago = wall_now_ns > seen_ns ? wall_now_ns - seen_ns : 0;
  return steady_now - std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ago));
}

}  // namespace

template <class Stats>
util::Result<std::vector<RestoredTag<Stats>>> restore_tags(persistence::Store& store,
                                                           std::uint64_t max_tags,
                                                           std::uint64_t buffer_length) {
  const std::string_view type = models::StatsTraits<Stats>::kTypeName;
  std::vector<persistence::TagOnDisk> on_disk = store.tags_on_disk<Stats>();
  if (on_disk.size() > max_tags) {
    std::string names;
    for (std::size_t i = max_tags; i < on_disk.size(); ++i) {
      if (!names.empty()) names += ", ";
      names += on_disk[i].tag;
    }
    LK_WARN(kTarget, "More persisted tags than the tag limit: the least recently seen stay on disk",
            {"type", type}, {"count", max_tags}, {"left_on_disk", names});
    on_disk.resize(max_tags);
  }

  std::vector<RestoredTag<Stats>> out;
  for (const auto& t : on_disk) {
    auto back = restore_tag<Stats>(store, t.tag, buffer_length);
    if (!back) return util::Err{back.error()};
    if (back.value() && back.value()->buffer.count() > 0) out.push_back(std::move(*back.value()));
  }
  return out;
}

template <class Stats>
util::Result<std::optional<RestoredTag<Stats>>> restore_tag(persistence::Store& store,
                                                            const std::string& tag,
                                                            std::uint64_t buffer_length) {
  const std::string_view type_name = models::StatsTraits<Stats>::kTypeName;
  const std::int64_t wall_now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count();
  const Clock::time_point steady_now = Clock::now();
  std::optional<TagBuffer<Stats>> buffer;
  std::int64_t last_seen = 0;
  auto sink = [&](const persistence::StoredRecord<Stats>& r) {
    const Clock::time_point at = steady_instant(r.seen_ns, wall_now, steady_now);
    if (!buffer) buffer.emplace(buffer_length, at);
    if (r.sequence != buffer->next_sequence()) buffer->start_at(r.sequence);  // numbers skipped
    buffer->insert(r.data, at);
    last_seen = r.seen_ns;
  };
  auto reset = [&] {
    buffer.reset();
    last_seen = 0;
  };
  persistence::RestoreResult found = store.restore<Stats>(tag, buffer_length, sink, reset);
  if (!found.refused.empty()) return util::Err{found.refused};
  // Numbers up to the mark may have been handed out and acknowledged by a run that crashed before
  // writing their records: the ring continues above them.
  const std::uint64_t next = buffer ? buffer->next_sequence() : 0;
  if (found.mark > next) {
    LK_WARN(kTarget, "Sequence numbers skipped after an unclean stop", {"tag", tag},
            {"type", type_name}, {"first_skipped", next}, {"last_skipped", found.mark - 1});
    if (!buffer) buffer.emplace(buffer_length, steady_now);
    buffer->start_at(found.mark);
  }
  if (!buffer) return std::optional<RestoredTag<Stats>>();
  auto log = store.open_log<Stats>(tag, buffer_length, std::move(found.segments));
  return std::optional<RestoredTag<Stats>>(
      RestoredTag<Stats>{tag, std::move(*buffer), last_seen, std::move(log)});
}

template util::Result<std::vector<RestoredTag<models::ClientStats>>> restore_tags(
    persistence::Store&, std::uint64_t, std::uint64_t);
template util::Result<std::vector<RestoredTag<models::ServerStats>>> restore_tags(
    persistence::Store&, std::uint64_t, std::uint64_t);
template util::Result<std::optional<RestoredTag<models::ClientStats>>> restore_tag(
    persistence::Store&, const std::string&, std::uint64_t);
template util::Result<std::optional<RestoredTag<models::ServerStats>>> restore_tag(
    persistence::Store&, const std::string&, std::uint64_t);

}  // namespace larkspur::storage
