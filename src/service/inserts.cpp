// The inserts: one record (collect), or a batch of them queued a window at a time.
#include <algorithm>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "service/exchange.hpp"
#include "service/query_service.hpp"
#include "service/service_metrics.hpp"

namespace larkspur::service {

using namespace detail;

// Exactly one metric moves per outcome: Inserted counts a record for the type, Busy counts an
// Overloaded rejection, CapacityExceeded counts a TagLimit rejection, and StorageError counts
// nothing.
void detail::count_insert(StatsType type, const InsertOutcome& outcome) {
  if (std::holds_alternative<Inserted>(outcome)) {
    records_inserted(type).inc();
  } else if (std::holds_alternative<Busy>(outcome)) {
    collect_rejected(CollectRejection::Overloaded).inc();
  } else if (std::holds_alternative<CapacityExceeded>(outcome)) {
    collect_rejected(CollectRejection::TagLimit).inc();
  }
}

// The visitor takes Stats from whichever payload alternative is held, copies its stats into an
// Insert request and moves the tag along. Both alternatives return the same awaitable type, so the
// exchange's awaitable is handed back as is.
awaitable<InsertOutcome> insert_record(const AppState& app, models::StatsPayload payload,
                                       const logging::SpanContext* spans) {
  return std::visit(
      [&](auto& p) {
        using Stats = decltype(p.stats);
        storage::RequestKind<Stats> kind = storage::request::Insert<Stats>{p.stats};
        return exchange<InsertOutcome, Stats>(engine<Stats>(app), std::move(p.tag), std::move(kind),
                                              kInsert, std::nullopt, spans);
      },
      payload);
}

awaitable<std::vector<InsertOutcome>> insert_batch(const AppState& app,
                                                   std::vector<models::StatsPayload> payloads,
                                                   const logging::SpanContext* spans) {
  using ClientReply = storage::ReplyReceiver<models::ClientStats>;
  using ServerReply = storage::ReplyReceiver<models::ServerStats>;
  struct InFlight {
    std::size_t line;
    std::string tag;
    std::variant<ClientReply, ServerReply> reply;
  };
  // Each slot is overwritten exactly once, either when the submit fails or when its reply is
  // awaited, so the outcomes keep payload order.
  std::vector<InsertOutcome> out(payloads.size());
  // Uses the smaller engine window so neither engine gets more than its window in one round, and
  // at least 1 so `start` always advances. For example, windows 64 and 32 give 32, and 0 and 0
  // give 1.
  const std::size_t window =
      std::max<std::size_t>(1, std::min(app.client.window(), app.server.window()));
  std::vector<InFlight> in_flight;
  in_flight.reserve(std::min(window, payloads.size()));
  for (std::size_t start = 0; start < payloads.size(); start += window) {
    // The window's inserts are all queued before any answer is awaited; the channels are FIFO,
    // so one tag's records are stored in line order.
    const std::size_t end = std::min(payloads.size(), start + window);
    for (std::size_t line = start; line < end; ++line) {
      std::visit(
          [&](auto& p) {
            using Stats = decltype(p.stats);
            // Copied before `p.tag` is moved into submit, because the outcome mapping later needs
            // the tag.
            std::string tag = p.tag;
            storage::RequestKind<Stats> kind = storage::request::Insert<Stats>{p.stats};
            auto submitted = engine<Stats>(app).submit(std::move(p.tag), std::move(kind));
            // A ReplyReceiver means the request was queued and its answer comes later. Otherwise
            // the SendResult, such as a full channel, is mapped to this line's outcome at once,
            // without waiting.
            if (auto* reply = std::get_if<storage::ReplyReceiver<Stats>>(&submitted)) {
              in_flight.push_back(InFlight{line, std::move(tag), std::move(*reply)});
            } else {
              out[line] = outcome_of<InsertOutcome, Stats>(
                  std::get<storage::SendResult<Stats>>(std::move(submitted)), kInsert, tag,
                  std::nullopt, spans);
            }
          },
          payloads[line]);
    }
    // Replies are awaited in submission order; `f.line` puts each outcome back in its payload's
    // slot.
    for (auto& f : in_flight) {
      if (auto* client = std::get_if<ClientReply>(&f.reply)) {
        auto result = co_await storage::ClientDispatcherHandle::await_reply(std::move(*client));
        out[f.line] = outcome_of<InsertOutcome, models::ClientStats>(std::move(result), kInsert,
                                                                     f.tag, std::nullopt, spans);
      } else {
        auto& server = std::get<ServerReply>(f.reply);
        auto result = co_await storage::ServerDispatcherHandle::await_reply(std::move(server));
        out[f.line] = outcome_of<InsertOutcome, models::ServerStats>(std::move(result), kInsert,
                                                                     f.tag, std::nullopt, spans);
      }
    }
    // Emptied so the next window starts without this window's receivers; the reserved capacity is
    // kept.
    in_flight.clear();
  }
  co_return out;
}

}  // namespace larkspur::service
