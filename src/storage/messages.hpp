// The storage engine's vocabulary: requests to a dispatcher, commands to a tag actor, and the
// outcomes they produce. Everything exists once per stats type (Stats = ClientStats or
// ServerStats); a message of one family never reaches the other family's dispatcher.
// Plain value types; moved between tasks through channels, never shared.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "models/stats.hpp"
#include "storage/record.hpp"
#include "storage/series.hpp"
#include "storage/snapshot.hpp"
#include "storage/window.hpp"
#include "util/oneshot.hpp"

namespace larkspur::storage {

enum class Direction : std::uint8_t { Forward = 0, Backward = 1 };

std::string_view direction_name(Direction d);  // "Forward" or "Backward"

template <class Stats>
class WatchQueue;  // storage/watchers.hpp

struct BufferMetadata {
  std::uint64_t capacity = 0;
  std::uint64_t min_sequence = 0;  // 0 when empty
  std::uint64_t max_sequence = 0;  // 0 when empty
  std::uint64_t count = 0;         // records held
  friend bool operator==(const BufferMetadata&, const BufferMetadata&) = default;
};

// Records as answered. An actor answers with `pending` set and no records: the reader finishes
// the read from the snapshot on its own task (DispatcherHandle::await_reply does). It sets
// `count`, and for at most kBlockRecords records decodes them into `records` and clears
// `pending`; a larger read stays pending, to be decoded a piece at a time as it is written.
template <class Stats>
struct ActorResponse {
  std::vector<Record<Stats>> records;  // ascending sequence
  std::uint64_t count = 0;             // the records selected
  BufferMetadata metadata;
  std::optional<SnapshotRead<Stats>> pending;
};

// Running totals, one per counter of StatsTraits<Stats>::kCounters, in that order.
template <class Stats>
using Totals = std::array<std::uint64_t, models::StatsTraits<Stats>::kCounters.size()>;

// Stored records' rtt_avg_ns by bucket, for monitoring systems that compute quantiles over any
// time range: a count per bucket (not cumulative), the last bucket above every bound.
struct RttHistogram {
  // Inclusive upper bounds in nanoseconds: 100 us to 10 s in 1-2.5-5 steps.
  static constexpr std::array<std::uint64_t, 16> kBoundsNs{
      100'000,       250'000,       500'000,       1'000'000,     2'500'000,   5'000'000,
      10'000'000,    25'000'000,    50'000'000,    100'000'000,   250'000'000, 500'000'000,
      1'000'000'000, 2'500'000'000, 5'000'000'000, 10'000'000'000};
  std::array<std::uint64_t, kBoundsNs.size() + 1> counts{};
  std::uint64_t sum_ns = 0;  // saturates

  void add(std::uint64_t rtt_ns) {
    const auto at =
        std::lower_bound(kBoundsNs.begin(), kBoundsNs.end(), rtt_ns) - kBoundsNs.begin();
    ++counts[static_cast<std::size_t>(at)];
    if (__builtin_add_overflow(sum_ns, rtt_ns, &sum_ns)) sum_ns = UINT64_MAX;
  }
};

template <class Stats>
struct StatusResponse {
  Totals<Stats> totals{};
  BufferMetadata metadata;
  std::int64_t last_seen = 0;       // wall-clock time of the tag's last insert, ns since the epoch
  Totals<Stats> lifetime_totals{};  // TagBuffer::lifetime_totals()
  std::uint64_t lifetime_restarts = 0;  // TagBuffer::lifetime_restarts()
  RttHistogram rtt_histogram;           // TagBuffer::rtt_histogram(); empty without RTT fields
  std::optional<Stats> newest;          // the held record with the highest sequence
};

// A summary as answered; `pending` as in ActorResponse, finished into `summary`.
template <class Stats>
struct SummaryResponse {
  WindowSummary<Stats> summary;  // records 0: the window holds none
  BufferMetadata metadata;
  std::int64_t newest_timestamp = 0;  // of the held record with the highest sequence; 0 if none
  std::int64_t last_seen = 0;  // wall-clock time of the tag's last insert, ns since the epoch
  std::optional<SnapshotRead<Stats>> pending;
};

// A window's series as answered; `pending` as in ActorResponse, finished into `grid` and
// `buckets` (none when the window holds no record and has an open end).
template <class Stats>
struct SeriesResponse {
  BufferMetadata metadata;
  std::int64_t last_seen = 0;  // wall-clock time of the tag's last insert, ns since the epoch
  std::uint32_t points = 0;    // as asked
  std::optional<SeriesGrid> grid;
  std::vector<SeriesBucket<Stats>> buckets;
  std::optional<SnapshotRead<Stats>> pending;
};

// RequestKind variants.
namespace request {
template <class Stats>
struct Insert {
  Stats record;
};
struct Newest {
  std::uint64_t limit;
};
struct Oldest {
  std::uint64_t limit;
};
struct Dump {};
struct BySequence {
  std::uint64_t sequence;
  std::uint64_t limit;
  Direction direction;
};
struct ListTags {};
struct Status {};
// Follows the tag's records from `from_sequence` (nullopt: from the next one stored) through
// `queue`, whether or not the tag has an actor yet. Answered Ok with the held records from that
// sequence on (the records that follow go to the queue, none missing, none twice).
template <class Stats>
struct Watch {
  std::shared_ptr<WatchQueue<Stats>> queue;
  std::optional<std::uint64_t> from_sequence;
};
// The records of a time window, at most `limit` of them (the lowest sequences).
struct Range {
  Window window;
  std::uint64_t limit = UINT64_MAX;
};
// The summary of a time window.
struct Summary {
  Window window;
};
// A time window cut into `points` buckets, each summarised (storage/series.hpp).
struct Series {
  Window window;
  std::uint32_t points = 0;
};
}  // namespace request

template <class Stats>
using RequestKind =
    std::variant<request::Insert<Stats>, request::Newest, request::Oldest, request::Dump,
                 request::BySequence, request::ListTags, request::Status, request::Range,
                 request::Summary, request::Watch<Stats>, request::Series>;

// DispatcherResponse variants.
namespace response {
template <class Stats>
struct Ok {
  ActorResponse<Stats> answer;
};
struct Inserted {
  std::uint64_t sequence;
};
struct NotFound {};
template <class Stats>
struct SequenceNotFound {
  ActorResponse<Stats> answer;  // no records, count 0, current metadata
};
struct CapacityExceeded {};
struct Busy {};
struct Tags {
  std::vector<std::string> tags;
};
template <class Stats>
struct Status {
  StatusResponse<Stats> status;
};
template <class Stats>
struct Summary {
  SummaryResponse<Stats> summary;
};
template <class Stats>
struct Series {
  SeriesResponse<Stats> series;
};
}  // namespace response

template <class Stats>
using DispatcherResponse =
    std::variant<response::Ok<Stats>, response::Inserted, response::NotFound,
                 response::SequenceNotFound<Stats>, response::CapacityExceeded, response::Busy,
                 response::Tags, response::Status<Stats>, response::Summary<Stats>,
                 response::Series<Stats>>;

// The monotonic clock of every storage decision (last insert, last forward, idle instants).
using Clock = std::chrono::steady_clock;

// Sent by a tag actor to its dispatcher when it has been idle for its idle_timeout.
struct IdleNotification {
  std::string tag;              // the actor's tag (a copy)
  Clock::time_point idle_at{};  // when the actor found itself idle
};

// The failure a caller gets when the dispatcher cannot take requests any more, or when the reply
// sender was dropped without an answer.
struct ChannelClosed {};

template <class Stats>
using SendResult = std::variant<DispatcherResponse<Stats>, ChannelClosed>;

template <class Stats>
using ReplySender = util::OneShotSender<DispatcherResponse<Stats>>;

template <class Stats>
struct DispatcherRequest {
  std::string tag;  // ignored for ListTags
  RequestKind<Stats> kind;
  ReplySender<Stats> reply;
};

// What a dispatcher forwards to one tag's actor: any kind but ListTags, and the caller's reply.
template <class Stats>
using ActorKind = std::variant<request::Insert<Stats>, request::Newest, request::Oldest,
                               request::Dump, request::BySequence, request::Status, request::Range,
                               request::Summary, request::Watch<Stats>, request::Series>;

template <class Stats>
struct ActorCommand {
  ActorKind<Stats> kind;
  ReplySender<Stats> reply;
};

// The debug text of a response, for log messages: "NotFound", "Inserted(5)",
// "Ok(ActorResponse { records: [...], count: 1, metadata: BufferMetadata { ... } })".
template <class Stats>
std::string debug_text(const DispatcherResponse<Stats>& r);

extern template std::string debug_text(const DispatcherResponse<models::ClientStats>&);
extern template std::string debug_text(const DispatcherResponse<models::ServerStats>&);

}  // namespace larkspur::storage
