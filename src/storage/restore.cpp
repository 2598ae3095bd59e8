#include "storage/restore.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <optional>
#include <thread>
#include <utility>

#include "logging/log.hpp"
#include "util/time.hpp"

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
persistence::BlockEntry block_entry(const BlockRef<Stats>& block, std::int64_t seen_ns) {
  // The bytes stay owned by the block: the entry shares them.
  return persistence::BlockEntry{std::shared_ptr<const std::string>(block, &block->bytes()),
                                 static_cast<std::uint32_t>(block->count()),
                                 block->first().sequence, block->last().sequence, seen_ns};
}

template <class Stats>
RingImage<Stats> ring_image(const TagBuffer<Stats>& ring, std::int64_t seen_ns,
                            const std::vector<std::pair<std::uint64_t, std::int64_t>>& sealed_seen,
                            const std::deque<std::int64_t>& open_seen) {
  using Layout = persistence::Layout<Stats>;
  RingImage<Stats> image;
  const SnapshotRead<Stats> all = ring.take(0, ring.count());
  for (const BlockPart<Stats>& part : all.snapshot.blocks) {
    if (!image.blocks.empty() && image.blocks.back().last >= part.block->last().sequence) continue;
    const std::uint64_t last = part.block->last().sequence;
    const auto found = std::lower_bound(sealed_seen.begin(), sealed_seen.end(),
                                        std::pair<std::uint64_t, std::int64_t>{last, INT64_MIN});
    const bool known = found != sealed_seen.end() && found->first == last;
    image.blocks.push_back(block_entry(part.block, known ? found->second : seen_ns));
  }
  const auto& open = all.snapshot.open;
  const bool per_record = open_seen.size() == open.size();
  image.records.resize(open.size() * Layout::kRecordSize);
  for (std::size_t i = 0; i < open.size(); ++i) {
    persistence::encode_record(
        persistence::StoredRecord<Stats>{open[i].sequence, per_record ? open_seen[i] : seen_ns,
                                         open[i].data},
        image.records.data() + i * Layout::kRecordSize);
  }
  return image;
}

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

  // Tags are independent: restored on as many threads as there are cores (decoding blocks is
  // what takes the time), their results then taken in order, so the first error is the one of
  // the most recently seen tag that has one.
  using Found = util::Result<std::optional<RestoredTag<Stats>>>;
  std::vector<std::optional<Found>> found(on_disk.size());
  std::vector<std::exception_ptr> failed(on_disk.size());
  std::atomic<std::size_t> next{0};
  const auto work = [&] {
    for (std::size_t i = next++; i < on_disk.size(); i = next++) {
      try {
        found[i].emplace(restore_tag<Stats>(store, on_disk[i].tag, buffer_length));
      } catch (...) {
        failed[i] = std::current_exception();
      }
    }
  };
  const std::size_t threads =
      std::min<std::size_t>(std::max(1u, std::thread::hardware_concurrency()), on_disk.size());
  std::vector<std::thread> helpers;
  for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
  work();
  for (auto& h : helpers) h.join();

  std::vector<RestoredTag<Stats>> out;
  for (std::size_t i = 0; i < on_disk.size(); ++i) {
    if (failed[i]) std::rethrow_exception(failed[i]);
    Found& back = *found[i];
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
  const std::int64_t wall_now = util::wall_clock_nanos();
  const Clock::time_point steady_now = Clock::now();
  std::optional<TagBuffer<Stats>> buffer;
  std::int64_t last_seen = 0;
  // Insert times of the blocks sealed or appended (by last sequence) and of the open block's
  // records: what a conversion writes with them.
  std::vector<std::pair<std::uint64_t, std::int64_t>> sealed_seen;
  std::deque<std::int64_t> open_seen;
  // Blocks sealed here from journal records (a stop before their block was written): handed to
  // the log, which writes them like blocks sealed live.
  std::vector<persistence::BlockEntry> resealed;
  auto insert_one = [&](std::uint64_t sequence, const Stats& data, std::int64_t seen_ns) {
    const Clock::time_point at = steady_instant(seen_ns, wall_now, steady_now);
    if (!buffer) buffer.emplace(buffer_length, at);
    if (sequence != buffer->next_sequence()) buffer->start_at(sequence);  // numbers skipped
    if (buffer->insert(data, at).sealed) {
      sealed_seen.emplace_back(sequence, seen_ns);
      resealed.push_back(block_entry(buffer->last_sealed(), seen_ns));
      open_seen.clear();
    } else {
      open_seen.push_back(seen_ns);
      while (open_seen.size() > buffer->open_count()) open_seen.pop_front();
    }
    last_seen = seen_ns;
  };
  auto sink = [&](const persistence::StoredRecord<Stats>& r) {
    insert_one(r.sequence, r.data, r.seen_ns);
  };
  // A block is appended whole when the ring takes it as it is; else (a smaller ring than the one
  // that sealed it, or records not yet sealed before it) its records are inserted.
  std::vector<Record<Stats>> decoded;
  auto block_sink = [&](persistence::StoredBlock&& stored) {
    auto block = SealedBlock<Stats>::from_bytes(std::move(stored.bytes));
    if (!block || block->count() != stored.records || block->first().sequence != stored.first ||
        block->last().sequence != stored.last) {
      return false;
    }
    const Clock::time_point at = steady_instant(stored.seen_ns, wall_now, steady_now);
    if (!buffer) buffer.emplace(buffer_length, at);
    if (block->count() == kBlockRecords && buffer->capacity() >= kBlockRecords &&
        buffer->open_count() == 0 && stored.first >= buffer->next_sequence()) {
      buffer->append_sealed(std::make_shared<const SealedBlock<Stats>>(std::move(*block)), at);
      sealed_seen.emplace_back(stored.last, stored.seen_ns);
      last_seen = stored.seen_ns;
    } else {
      decoded.clear();
      block->decode(0, block->count(), decoded);
      for (const Record<Stats>& r : decoded) insert_one(r.sequence, r.data, stored.seen_ns);
    }
    return true;
  };
  auto reset = [&] {
    buffer.reset();
    last_seen = 0;
    sealed_seen.clear();
    open_seen.clear();
    resealed.clear();
  };
  persistence::RestoreResult found =
      store.restore<Stats>(tag, buffer_length, block_sink, sink, reset);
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
  auto log = store.open_log<Stats>(tag, buffer_length, found.files());
  if (found.version1) {
    // Written anew as blocks and journal; the old segments go once those are synced.
    RingImage<Stats> image = ring_image(*buffer, last_seen, sealed_seen, open_seen);
    log->replace_all(std::move(image.blocks), std::move(image.records));
    log->flush();
    if (log->unwritten() == 0) {
      LK_INFO(kTarget, "Persisted tag converted to format version 2", {"tag", tag},
              {"type", type_name}, {"records", buffer->count()});
    }
  } else {
    // Their records stay in the journal until they are written.
    for (auto& b : resealed) {
      if (b.last >= buffer->oldest_sequence()) log->append_block(std::move(b));
    }
  }
  return std::optional<RestoredTag<Stats>>(
      RestoredTag<Stats>{tag, std::move(*buffer), last_seen, std::move(log)});
}

template persistence::BlockEntry block_entry(const BlockRef<models::ClientStats>&, std::int64_t);
template persistence::BlockEntry block_entry(const BlockRef<models::ServerStats>&, std::int64_t);
template RingImage<models::ClientStats> ring_image(
    const TagBuffer<models::ClientStats>&, std::int64_t,
    const std::vector<std::pair<std::uint64_t, std::int64_t>>&, const std::deque<std::int64_t>&);
template RingImage<models::ServerStats> ring_image(
    const TagBuffer<models::ServerStats>&, std::int64_t,
    const std::vector<std::pair<std::uint64_t, std::int64_t>>&, const std::deque<std::int64_t>&);
template util::Result<std::vector<RestoredTag<models::ClientStats>>> restore_tags(
    persistence::Store&, std::uint64_t, std::uint64_t);
template util::Result<std::vector<RestoredTag<models::ServerStats>>> restore_tags(
    persistence::Store&, std::uint64_t, std::uint64_t);
template util::Result<std::optional<RestoredTag<models::ClientStats>>> restore_tag(
    persistence::Store&, const std::string&, std::uint64_t);
template util::Result<std::optional<RestoredTag<models::ServerStats>>> restore_tag(
    persistence::Store&, const std::string&, std::uint64_t);

}  // namespace larkspur::storage
