// The query service: the seven operations shared by the HTTP API and the MCP tools. Each sends
// exactly one request through a DispatcherHandle, waits for its one answer, logs the outcome at
// DEBUG (target larkspur::service) inside the caller's spans, and condenses it into an outcome.
// Stateless; any number of calls may run at once from any task. No call waits for channel room:
// a full channel is Busy at once.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <string>

#include "logging/log.hpp"
#include "service/outcomes.hpp"
#include "storage/dispatcher.hpp"

namespace larkspur::service {

template <class Stats>
boost::asio::awaitable<InsertOutcome> insert_record(const storage::DispatcherHandle<Stats>& handle,
                                                    std::string tag, Stats record,
                                                    const logging::SpanContext* spans = nullptr);

template <class Stats>
boost::asio::awaitable<TagsOutcome> query_tags(const storage::DispatcherHandle<Stats>& handle,
                                               const logging::SpanContext* spans = nullptr);

// REQUIRES: limit >= 1 (the front ends check it).
template <class Stats>
boost::asio::awaitable<QueryOutcome> query_latest(const storage::DispatcherHandle<Stats>& handle,
                                                  std::string tag, std::uint64_t limit,
                                                  const logging::SpanContext* spans = nullptr);

// REQUIRES: limit >= 1.
template <class Stats>
boost::asio::awaitable<QueryOutcome> query_oldest(const storage::DispatcherHandle<Stats>& handle,
                                                  std::string tag, std::uint64_t limit,
                                                  const logging::SpanContext* spans = nullptr);

template <class Stats>
boost::asio::awaitable<QueryOutcome> query_dump(const storage::DispatcherHandle<Stats>& handle,
                                                std::string tag,
                                                const logging::SpanContext* spans = nullptr);

// REQUIRES: limit >= 1.
template <class Stats>
boost::asio::awaitable<QueryOutcome> query_sequence(const storage::DispatcherHandle<Stats>& handle,
                                                    std::string tag, std::uint64_t sequence,
                                                    std::uint64_t limit,
                                                    storage::Direction direction,
                                                    const logging::SpanContext* spans = nullptr);

template <class Stats>
boost::asio::awaitable<StatusOutcome> query_status(const storage::DispatcherHandle<Stats>& handle,
                                                   std::string tag,
                                                   const logging::SpanContext* spans = nullptr);

}  // namespace larkspur::service
