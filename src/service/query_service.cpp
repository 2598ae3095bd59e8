#include "service/query_service.hpp"

#include <type_traits>

namespace larkspur::service {

namespace {

constexpr std::string_view kTarget = "larkspur::service";

namespace sr = storage::response;

template <class Stats>
Records make_records(std::string tag, storage::ActorResponse<Stats>&& answer) {
  Records r;
  r.tag = std::move(tag);
  r.count = answer.count;
  r.capacity = answer.metadata.capacity;
  r.min_sequence = answer.metadata.min_sequence;
  r.max_sequence = answer.metadata.max_sequence;
  r.records = std::move(answer.records);
  return r;
}

// The shared tail of latest, oldest and dump.
struct QueryMessages {
  std::string_view ok, not_found, busy, other;
};

template <class Stats>
boost::asio::awaitable<QueryOutcome> simple_query(const storage::DispatcherHandle<Stats>& handle,
                                                  std::string tag, storage::RequestKind<Stats> kind,
                                                  QueryMessages m,
                                                  const logging::SpanContext* spans) {
  std::string sent_tag = tag;
  auto result = co_await handle.send(std::move(sent_tag), std::move(kind));
  if (std::holds_alternative<storage::ChannelClosed>(result)) {
    LK_DEBUG_IN(spans, kTarget, "Dispatcher channel closed");
    co_return StorageError{};
  }
  auto& response = std::get<0>(result);
  if (auto* ok = std::get_if<sr::Ok<Stats>>(&response)) {
    LK_DEBUG_IN(spans, kTarget, m.ok, {"tag", tag}, {"count", ok->answer.records.size()});
    co_return make_records(std::move(tag), std::move(ok->answer));
  }
  if (std::holds_alternative<sr::NotFound>(response)) {
    LK_DEBUG_IN(spans, kTarget, m.not_found, {"tag", tag});
    co_return NotFound{};
  }
  if (std::holds_alternative<sr::Busy>(response)) {
    LK_DEBUG_IN(spans, kTarget, m.busy, {"tag", tag});
    co_return Busy{};
  }
  LK_DEBUG_IN(spans, kTarget, m.other, {"tag", tag}, {"other", storage::debug_text(response)});
  co_return StorageError{};
}

}  // namespace

template <class Stats>
boost::asio::awaitable<InsertOutcome> insert_record(const storage::DispatcherHandle<Stats>& handle,
                                                    std::string tag, Stats record,
                                                    const logging::SpanContext* spans) {
  // Arguments of coroutine calls are named locals: GCC 12 mishandles braced temporaries there.
  storage::RequestKind<Stats> kind = storage::request::Insert<Stats>{record};
  std::string sent_tag = tag;
  auto result = co_await handle.send(std::move(sent_tag), std::move(kind));
  if (std::holds_alternative<storage::ChannelClosed>(result)) {
    LK_DEBUG_IN(spans, kTarget, "Dispatcher channel closed");
    co_return StorageError{};
  }
  auto& response = std::get<0>(result);
  if (auto* ins = std::get_if<sr::Inserted>(&response)) {
    LK_DEBUG_IN(spans, kTarget, "Record inserted successfully", {"tag", tag},
                {"sequence", ins->sequence});
    co_return Inserted{ins->sequence};
  }
  if (std::holds_alternative<sr::CapacityExceeded>(response)) {
    LK_DEBUG_IN(spans, kTarget, "Rejecting insert: dispatcher at capacity", {"tag", tag});
    co_return CapacityExceeded{std::move(tag)};
  }
  if (std::holds_alternative<sr::Busy>(response)) {
    LK_DEBUG_IN(spans, kTarget, "Insert rejected: server overloaded", {"tag", tag});
    co_return Busy{};
  }
  if (std::holds_alternative<sr::NotFound>(response)) {
    LK_DEBUG_IN(spans, kTarget, "Unexpected NotFound on insert", {"tag", tag});
    co_return StorageError{};
  }
  LK_DEBUG_IN(spans, kTarget,
              "Unexpected dispatcher response on insert: " + storage::debug_text(response),
              {"tag", tag});
  co_return StorageError{};
}

template <class Stats>
boost::asio::awaitable<TagsOutcome> query_tags(const storage::DispatcherHandle<Stats>& handle,
                                               const logging::SpanContext* spans) {
  storage::RequestKind<Stats> kind = storage::request::ListTags{};
  std::string no_tag;
  auto result = co_await handle.send(std::move(no_tag), std::move(kind));
  if (std::holds_alternative<storage::ChannelClosed>(result)) {
    LK_DEBUG_IN(spans, kTarget, "Dispatcher channel closed");
    co_return StorageError{};
  }
  auto& response = std::get<0>(result);
  if (auto* tags = std::get_if<sr::Tags>(&response)) {
    LK_DEBUG_IN(spans, kTarget, "GET /tags succeeded", {"count", tags->tags.size()});
    co_return Tags{std::move(tags->tags)};
  }
  if (std::holds_alternative<sr::Busy>(response)) {
    LK_DEBUG_IN(spans, kTarget, "List tags rejected: server overloaded");
    co_return Busy{};
  }
  LK_DEBUG_IN(spans, kTarget,
              "Unexpected dispatcher result for list_tags: " + storage::debug_text(response));
  co_return StorageError{};
}

template <class Stats>
boost::asio::awaitable<QueryOutcome> query_latest(const storage::DispatcherHandle<Stats>& handle,
                                                  std::string tag, std::uint64_t limit,
                                                  const logging::SpanContext* spans) {
  storage::RequestKind<Stats> kind = storage::request::Newest{limit};
  const QueryMessages messages{"Latest query succeeded", "Latest query: tag not found",
                               "Latest query rejected: server overloaded",
                               "Unexpected dispatcher result for latest"};
  co_return co_await simple_query<Stats>(handle, std::move(tag), std::move(kind), messages, spans);
}

template <class Stats>
boost::asio::awaitable<QueryOutcome> query_oldest(const storage::DispatcherHandle<Stats>& handle,
                                                  std::string tag, std::uint64_t limit,
                                                  const logging::SpanContext* spans) {
  storage::RequestKind<Stats> kind = storage::request::Oldest{limit};
  const QueryMessages messages{"Oldest query succeeded", "Oldest query: tag not found",
                               "Oldest query rejected: server overloaded",
                               "Unexpected dispatcher result for oldest"};
  co_return co_await simple_query<Stats>(handle, std::move(tag), std::move(kind), messages, spans);
}

template <class Stats>
boost::asio::awaitable<QueryOutcome> query_dump(const storage::DispatcherHandle<Stats>& handle,
                                                std::string tag,
                                                const logging::SpanContext* spans) {
  storage::RequestKind<Stats> kind = storage::request::Dump{};
  const QueryMessages messages{"Dump query succeeded", "Dump query: tag not found",
                               "Dump query rejected: server overloaded",
                               "Unexpected dispatcher result for dump"};
  co_return co_await simple_query<Stats>(handle, std::move(tag), std::move(kind), messages, spans);
}

template <class Stats>
boost::asio::awaitable<QueryOutcome> query_sequence(const storage::DispatcherHandle<Stats>& handle,
                                                    std::string tag, std::uint64_t sequence,
                                                    std::uint64_t limit,
                                                    storage::Direction direction,
                                                    const logging::SpanContext* spans) {
  storage::RequestKind<Stats> kind = storage::request::BySequence{sequence, limit, direction};
  std::string sent_tag = tag;
  auto result = co_await handle.send(std::move(sent_tag), std::move(kind));
  if (std::holds_alternative<storage::ChannelClosed>(result)) {
    LK_DEBUG_IN(spans, kTarget, "Dispatcher channel closed");
    co_return StorageError{};
  }
  auto& response = std::get<0>(result);
  if (auto* ok = std::get_if<sr::Ok<Stats>>(&response)) {
    LK_DEBUG_IN(spans, kTarget, "Sequence query succeeded", {"tag", tag}, {"sequence", sequence},
                {"count", ok->answer.records.size()});
    co_return make_records(std::move(tag), std::move(ok->answer));
  }
  if (auto* snf = std::get_if<sr::SequenceNotFound<Stats>>(&response)) {
    LK_DEBUG_IN(spans, kTarget, "Sequence query: out of range", {"tag", tag},
                {"sequence", sequence});
    const auto& md = snf->answer.metadata;
    co_return SequenceNotFound{md.capacity, md.min_sequence, md.max_sequence};
  }
  if (std::holds_alternative<sr::NotFound>(response)) {
    LK_DEBUG_IN(spans, kTarget, "Sequence query: tag not found", {"tag", tag},
                {"sequence", sequence});
    co_return NotFound{};
  }
  if (std::holds_alternative<sr::Busy>(response)) {
    LK_DEBUG_IN(spans, kTarget, "Sequence query rejected: server overloaded", {"tag", tag});
    co_return Busy{};
  }
  LK_DEBUG_IN(spans, kTarget, "Unexpected dispatcher result for sequence", {"tag", tag},
              {"other", storage::debug_text(response)});
  co_return StorageError{};
}

template <class Stats>
boost::asio::awaitable<StatusOutcome> query_status(const storage::DispatcherHandle<Stats>& handle,
                                                   std::string tag,
                                                   const logging::SpanContext* spans) {
  storage::RequestKind<Stats> kind = storage::request::Status{};
  std::string sent_tag = tag;
  auto result = co_await handle.send(std::move(sent_tag), std::move(kind));
  if (std::holds_alternative<storage::ChannelClosed>(result)) {
    LK_DEBUG_IN(spans, kTarget, "Dispatcher channel closed");
    co_return StorageError{};
  }
  auto& response = std::get<0>(result);
  if (auto* st = std::get_if<sr::Status<Stats>>(&response)) {
    LK_DEBUG_IN(spans, kTarget, "Status query succeeded", {"tag", tag});
    Status out;
    const auto& counters = models::StatsTraits<Stats>::kCounters;
    out.totals.reserve(counters.size());
    for (std::size_t i = 0; i < counters.size(); ++i) {
      out.totals.emplace_back(counters[i].name, st->status.totals[i]);
    }
    out.metadata = st->status.metadata;
    co_return out;
  }
  if (std::holds_alternative<sr::NotFound>(response)) {
    LK_DEBUG_IN(spans, kTarget, "Status query: tag not found", {"tag", tag});
    co_return NotFound{};
  }
  if (std::holds_alternative<sr::Busy>(response)) {
    LK_DEBUG_IN(spans, kTarget, "Status query rejected: server overloaded", {"tag", tag});
    co_return Busy{};
  }
  LK_DEBUG_IN(spans, kTarget, "Unexpected dispatcher result for status", {"tag", tag},
              {"other", storage::debug_text(response)});
  co_return StorageError{};
}

#define LARKSPUR_INSTANTIATE(Stats)                                                                \
  template boost::asio::awaitable<InsertOutcome> insert_record(                                    \
      const storage::DispatcherHandle<Stats>&, std::string, Stats, const logging::SpanContext*);   \
  template boost::asio::awaitable<TagsOutcome> query_tags(const storage::DispatcherHandle<Stats>&, \
                                                          const logging::SpanContext*);            \
  template boost::asio::awaitable<QueryOutcome> query_latest(                                      \
      const storage::DispatcherHandle<Stats>&, std::string, std::uint64_t,                         \
      const logging::SpanContext*);                                                                \
  template boost::asio::awaitable<QueryOutcome> query_oldest(                                      \
      const storage::DispatcherHandle<Stats>&, std::string, std::uint64_t,                         \
      const logging::SpanContext*);                                                                \
  template boost::asio::awaitable<QueryOutcome> query_dump(                                        \
      const storage::DispatcherHandle<Stats>&, std::string, const logging::SpanContext*);          \
  template boost::asio::awaitable<QueryOutcome> query_sequence(                                    \
      const storage::DispatcherHandle<Stats>&, std::string, std::uint64_t, std::uint64_t,          \
      storage::Direction, const logging::SpanContext*);                                            \
  template boost::asio::awaitable<StatusOutcome> query_status(                                     \
      const storage::DispatcherHandle<Stats>&, std::string, const logging::SpanContext*);

LARKSPUR_INSTANTIATE(models::ClientStats)
LARKSPUR_INSTANTIATE(models::ServerStats)
#undef LARKSPUR_INSTANTIATE

}  // namespace larkspur::service
