// The outcomes of the query-service operations: small value types the front ends turn into
// protocol answers. Busy, StorageError and CapacityExceeded are answered by the front ends; the
// formatting functions accept the rest.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "models/stats.hpp"
#include "storage/messages.hpp"

namespace larkspur::service {

struct Busy {};          // a bounded channel on the way was full; nothing was done
struct StorageError {};  // the dispatcher is gone, no answer came, or the answer did not fit
struct NotFound {};      // no actor holds the tag

struct Inserted {
  std::uint64_t sequence;
};
struct CapacityExceeded {
  std::string tag;  // the tag of the rejected record
};
using InsertOutcome = std::variant<Inserted, CapacityExceeded, Busy, StorageError>;

struct Tags {
  std::vector<std::string> tags;  // in the order the dispatcher returned them
};
using TagsOutcome = std::variant<Tags, Busy, StorageError>;

// Records of one tag, in ascending sequence order, as the actor answered them. They are decoded
// and written as record documents a piece at a time when the result document is produced.
struct Records {
  std::string tag;
  std::variant<storage::RecordStream<models::ClientStats>,
               storage::RecordStream<models::ServerStats>>
      records;
  std::uint64_t count = 0;  // number of records returned
  std::uint64_t capacity = 0;
  std::uint64_t min_sequence = 0;
  std::uint64_t max_sequence = 0;
};
struct SequenceNotFound {
  std::uint64_t capacity = 0;
  std::uint64_t min_sequence = 0;
  std::uint64_t max_sequence = 0;
};
using QueryOutcome = std::variant<Records, SequenceNotFound, NotFound, Busy, StorageError>;

struct Status {
  // Counter totals by name, in the stats type's counter order.
  std::vector<std::pair<std::string_view, std::uint64_t>> totals;
  storage::BufferMetadata metadata;
  std::int64_t last_seen = 0;  // wall-clock time of the tag's last insert, ns since the epoch
  std::vector<std::uint64_t> lifetime_totals;  // storage::StatusResponse::lifetime_totals
  std::uint64_t lifetime_restarts = 0;         // storage::StatusResponse::lifetime_restarts
  // Types with RTT fields: the newest record's rtt_avg_ns, rtt_min_ns and rtt_max_ns (when a
  // record is held) and the histogram of the stored records' rtt_avg_ns.
  std::optional<std::array<std::uint64_t, 3>> newest_rtt_ns;
  std::optional<storage::RttHistogram> rtt;
};
using StatusOutcome = std::variant<Status, NotFound, Busy, StorageError>;

// The summary of one tag's time window, with its buffer's metadata, as the actor answered it.
struct Summary {
  std::variant<storage::SummaryResponse<models::ClientStats>,
               storage::SummaryResponse<models::ServerStats>>
      answer;
};
using SummaryOutcome = std::variant<Summary, NotFound, Busy, StorageError>;

// A time window of one tag cut into buckets, with its buffer's metadata, as the actor answered it.
struct Series {
  std::variant<storage::SeriesResponse<models::ClientStats>,
               storage::SeriesResponse<models::ServerStats>>
      answer;
};
using SeriesOutcome = std::variant<Series, NotFound, Busy, StorageError>;

// Every tag of a type with the series of one window, tags in ascending byte order.
struct TagSeries {
  std::string tag;
  Series series;
};
struct Fleet {
  std::vector<TagSeries> tags;
};
using FleetOutcome = std::variant<Fleet, Busy, StorageError>;

// Every tag of a type with the summary of its last minute, tags in ascending byte order.
struct TagOverview {
  std::string tag;
  Summary summary;
};
struct Overview {
  std::vector<TagOverview> tags;
};
using OverviewOutcome = std::variant<Overview, Busy, StorageError>;

// The figures of one tag the metrics scrape reports.
struct TagFigures {
  std::string tag;
  std::uint64_t records = 0;   // held now
  std::int64_t last_seen = 0;  // wall-clock time of the last insert, ns since the epoch
  // Per counter of TagMetrics::counters, its growth over every record the tag has stored
  // (storage::TagBuffer::lifetime_totals): never falls while the tag is held.
  std::vector<std::uint64_t> totals;
  std::uint64_t restarts = 0;                                 // Status::lifetime_restarts
  std::optional<std::array<std::uint64_t, 3>> newest_rtt_ns;  // Status::newest_rtt_ns
  std::optional<storage::RttHistogram> rtt;                   // Status::rtt
};
// Every tag of a type with its figures, tags in ascending byte order.
struct TagMetrics {
  std::string_view type;                   // "client" or "server" (StatsTraits::kTypeName)
  std::vector<std::string_view> counters;  // the type's counter names (StatsTraits::kCounters)
  std::uint64_t tag_limit = 0;             // the most tags the type holds at once
  std::vector<TagFigures> tags;
};
using TagMetricsOutcome = std::variant<TagMetrics, Busy, StorageError>;

}  // namespace larkspur::service
