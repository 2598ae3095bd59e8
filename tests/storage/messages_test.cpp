/*
 * Checks the text that debug_text writes for dispatcher responses and that direction_name gives
 * for each direction. In the cases checked, a variant without a payload is written as its bare
 * name, and one with a payload as its name with the payload in parentheses. Nested structures are
 * written as `Name { field: value }`.
 */
#include "storage/messages.hpp"

#include <gtest/gtest.h>

#include <string>

namespace larkspur::storage {
namespace {

using models::ClientStats;
using models::ServerStats;
using Response = DispatcherResponse<ClientStats>;

// Payload-free variants print the bare name, and Tags quotes each tag, escaping an inner quote as
// \". In the Status case the six totals come out sorted by field name, not in assignment order:
// decode_error, assigned fourth with value 4, is printed first.
TEST(DebugText, NamesVariantsAndWritesPayloads) {
  StatusResponse<ServerStats> status;
  status.totals = {1, 2, 3, 4, 5, 6};
  // The positional order is capacity, min_sequence, max_sequence, count, so this reads as capacity
  // 10, min 3, max 4, count 2.
  status.metadata = {10, 3, 4, 2};
  struct Case {
    const char* name;
    std::string got;
    std::string expected;
  };
  const Case cases[] = {
      {"not found", debug_text(Response(response::NotFound{})), "NotFound"},
      {"capacity", debug_text(Response(response::CapacityExceeded{})), "CapacityExceeded"},
      {"busy", debug_text(Response(response::Busy{})), "Busy"},
      {"inserted", debug_text(Response(response::Inserted{42})), "Inserted(42)"},
      {"tags", debug_text(Response(response::Tags{{"a", "b\"c"}})), R"(Tags(["a", "b\"c"]))"},
      {"no tags", debug_text(Response(response::Tags{})), "Tags([])"},
      {"sequence not found",
       debug_text(Response(response::SequenceNotFound<ClientStats>{{{}, 0, {5, 5, 9, 5}}})),
       "SequenceNotFound(ActorResponse { records: [], count: 0, metadata: BufferMetadata { "
       "capacity: 5, min_sequence: 5, max_sequence: 9, count: 5 } })"},
      {"status totals in key order",
       debug_text(DispatcherResponse<ServerStats>(response::Status<ServerStats>{status})),
       R"(Status(StatusResponse { totals: {"decode_error": 4, "invalid_key": 3, )"
       R"("packets_received": 1, "packets_sent": 2, "recv_error": 5, "send_error": 6}, )"
       "metadata: BufferMetadata { capacity: 10, min_sequence: 3, max_sequence: 4, count: 2 "
       "} })"},
  };
  for (const auto& tc : cases) {
    // All cases share one EXPECT_EQ, so the trace names the case that failed.
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(tc.got, tc.expected);
  }
}

TEST(DebugText, OkWritesEachRecordWithItsStatsText) {
  ClientStats s;
  s.sent = 3;
  // This is one record with sequence 7 in a ring of capacity 4 holding just that record. The
  // expected text takes the stats part from models::debug_text rather than spelling it out.
  ActorResponse<ClientStats> a{{{7, s}}, 1, {4, 7, 7, 1}};
  const std::string text = debug_text(Response(response::Ok<ClientStats>{a}));
  EXPECT_EQ(text,
            "Ok(ActorResponse { records: [Record { sequence: 7, data: " + models::debug_text(s) +
                " }], count: 1, metadata: BufferMetadata { capacity: 4, min_sequence: 7, "
                "max_sequence: 7, count: 1 } })");
}

TEST(DirectionName, NamesBothDirections) {
  EXPECT_EQ(direction_name(Direction::Forward), "Forward");
  EXPECT_EQ(direction_name(Direction::Backward), "Backward");
}

}  // namespace
}  // namespace larkspur::storage
