// Restoring the rings of a stats type from a persistence store at start-up: each persisted tag
// comes back as a TagBuffer with its records, sequence numbering (continuing above the tag's
// sequence mark), totals and idle clock, plus its TagLog for the writes that follow. Sealed blocks
// are appended as they are (totals from their aggregates), the journal's records inserted; a tag
// still in version-1 segments is rebuilt record by record and written anew as blocks and journal.
// Also: the ring as the files hold it, for a log to rewrite them.
// restore_tags runs before the engine starts, on the starting thread and, for as long as it runs,
// one helper thread per further core (one tag each at a time); restore_tag also runs on the
// service's blocking-work pool when a tag gets an actor later. Nothing here is shared.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "persistence/store.hpp"
#include "storage/tag_buffer.hpp"
#include "util/result.hpp"

namespace larkspur::storage {

// One tag brought back from disk, ready for its actor.
template <class Stats>
struct RestoredTag {
  std::string tag;
  TagBuffer<Stats> buffer;
  std::int64_t last_seen_ns = 0;  // wall-clock insert time of its newest record
  std::shared_ptr<persistence::TagLog> log;
};

// A sealed block as its log writes it, with the insert time of its last record.
template <class Stats>
persistence::BlockEntry block_entry(const BlockRef<Stats>& block, std::int64_t seen_ns);

// What a tag's files hold for `ring`: its sealed blocks (whole, even the first when its oldest
// records were evicted) and the encoded records of its open block. Insert times: `sealed_seen`
// (last sequence, insert time; ascending) for blocks found there, `open_seen` (one per open
// record, oldest first) when it has one per record, else `seen_ns`.
template <class Stats>
struct RingImage {
  std::vector<persistence::BlockEntry> blocks;
  std::string records;
};
template <class Stats>
RingImage<Stats> ring_image(
    const TagBuffer<Stats>& ring, std::int64_t seen_ns,
    const std::vector<std::pair<std::uint64_t, std::int64_t>>& sealed_seen = {},
    const std::deque<std::int64_t>& open_seen = {});

// Restores up to `max_tags` tags (the most recently seen; the others stay on disk, named in a
// WARN), each into a ring of `buffer_length` records that keeps the newest. Tags with no intact
// record are left out. Error: a segment file may not be read (the operator's message naming it).
template <class Stats>
util::Result<std::vector<RestoredTag<Stats>>> restore_tags(persistence::Store& store,
                                                           std::uint64_t max_tags,
                                                           std::uint64_t buffer_length);

// Restores one tag's ring from disk, or nullopt when it has no intact record there. Used at
// start-up and when a tag left on disk over the tag limit reports again. Error: as above.
template <class Stats>
util::Result<std::optional<RestoredTag<Stats>>> restore_tag(persistence::Store& store,
                                                            const std::string& tag,
                                                            std::uint64_t buffer_length);

extern template persistence::BlockEntry block_entry(const BlockRef<models::ClientStats>&,
                                                    std::int64_t);
extern template persistence::BlockEntry block_entry(const BlockRef<models::ServerStats>&,
                                                    std::int64_t);
extern template RingImage<models::ClientStats> ring_image(
    const TagBuffer<models::ClientStats>&, std::int64_t,
    const std::vector<std::pair<std::uint64_t, std::int64_t>>&, const std::deque<std::int64_t>&);
extern template RingImage<models::ServerStats> ring_image(
    const TagBuffer<models::ServerStats>&, std::int64_t,
    const std::vector<std::pair<std::uint64_t, std::int64_t>>&, const std::deque<std::int64_t>&);
extern template util::Result<std::vector<RestoredTag<models::ClientStats>>> restore_tags(
    persistence::Store&, std::uint64_t, std::uint64_t);
extern template util::Result<std::vector<RestoredTag<models::ServerStats>>> restore_tags(
    persistence::Store&, std::uint64_t, std::uint64_t);
extern template util::Result<std::optional<RestoredTag<models::ClientStats>>> restore_tag(
    persistence::Store&, const std::string&, std::uint64_t);
extern template util::Result<std::optional<RestoredTag<models::ServerStats>>> restore_tag(
    persistence::Store&, const std::string&, std::uint64_t);

}  // namespace larkspur::storage
