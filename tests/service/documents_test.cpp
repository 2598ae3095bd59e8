/*
 * Checks the service's text formatters: parse_direction, the query document built whole by
 * format_query_result or in pieces by query_result_pieces, and the status, tags and collect
 * documents. client_records builds a Records outcome with tag "t1", capacity 10 and sequences 0..9
 * in its metadata, so only the records and their count vary between tests. Expected documents are
 * compared byte for byte, so compact layout and key order are part of what each test checks. Busy,
 * StorageError and CapacityExceeded outcomes make the formatters throw, because the caller has to
 * answer those itself.
 */
#include "service/documents.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "storage/tag_buffer.hpp"

namespace larkspur::service {
namespace {

models::ClientStats client_record(std::uint64_t uptime) {
  models::ClientStats s;
  s.timestamp = 0;
  s.uptime_ms = uptime;
  s.sent = 3;
  return s;
}

// The count is set from the sequences given. Capacity and the min and max sequence stay fixed
// whatever records are passed. Each record's uptime equals its sequence.
Records client_records(std::vector<std::uint64_t> seqs) {
  Records r;
  r.tag = "t1";
  std::vector<storage::Record<models::ClientStats>> v;
  for (auto s : seqs) v.push_back({s, client_record(s)});
  r.count = v.size();
  r.capacity = 10;
  r.min_sequence = 0;
  r.max_sequence = 9;
  r.records = storage::RecordStream<models::ClientStats>(std::move(v));
  return r;
}

TEST(Documents, ParseDirection) {
  EXPECT_EQ(parse_direction("forward").value(), storage::Direction::Forward);
  EXPECT_EQ(parse_direction("backward").value(), storage::Direction::Backward);
  // Matching is exact, so a capitalised word, a leading space, another word and the empty string
  // are each refused. The error quotes the input unchanged.
  for (const char* bad : {"Forward", " forward", "up", ""}) {
    SCOPED_TRACE(bad);
    auto r = parse_direction(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(),
              std::string("invalid direction '") + bad + "': must be 'forward' or 'backward'");
  }
}

TEST(Documents, QueryDocumentShapes) {
  struct Case {
    const char* name;
    QueryOutcome outcome;
    const char* expected;
  } cases[] = {
      {"not found", NotFound{}, R"({"records":[]})"},
      {"ok without records", client_records({}), R"({"records":[]})"},
      {"sequence not found", SequenceNotFound{10, 5, 9},
       R"({"metadata":{"capacity":10,"count":0,"max_sequence":9,"min_sequence":5},"records":[]})"},
  };
  // NotFound and a Records outcome with no records both give only an empty records array.
  // SequenceNotFound{10, 5, 9} puts capacity 10 and range 5..9 into the metadata with count 0.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_query_result(c.outcome), c.expected);
  }
}

TEST(Documents, RecordsDocumentMatchesSortedGenericForm) {
  QueryOutcome outcome = client_records({7, 8, 9});
  const std::string text = format_query_result(outcome);
  auto doc = nlohmann::json::parse(text);
  EXPECT_EQ(doc.dump(), text);  // compact and keys in ascending order at every level
  EXPECT_EQ(doc["metadata"]["count"], 3);
  ASSERT_EQ(doc["records"].size(), 3u);
  EXPECT_EQ(doc["records"][0]["sequence"], 7);
  EXPECT_EQ(doc["records"][2]["tag"], "t1");
  // client_record sets timestamp 0, which renders as the epoch with nine fractional digits.
  EXPECT_EQ(doc["records"][0]["timestamp"], "1970-01-01T00:00:00.000000000Z");
}

TEST(Documents, PiecesProduceTheSameBytesAsTheWholeDocument) {
  std::vector<std::uint64_t> seqs;
  for (std::uint64_t i = 0; i < 1000; ++i) seqs.push_back(i);
  QueryOutcome outcome = client_records(seqs);
  const std::string whole = format_query_result(outcome);
  // Pieces are cut near 4096 bytes. The check below lets each one run up to 1024 bytes over that,
  // and 1000 records need more than ten pieces.
  auto next = query_result_pieces(outcome, 4096);
  std::string streamed;
  int pieces = 0;
  // next fills piece and returns whether more pieces follow. The piece from the call that returned
  // false is still appended and counted.
  for (bool more = true; more; ++pieces) {
    std::string piece;
    more = next(piece);
    EXPECT_LE(piece.size(), 4096u + 1024u);
    streamed += piece;
  }
  EXPECT_GT(pieces, 10);
  EXPECT_EQ(streamed, whole);
}

// Records left in their snapshot (a large read) are decoded a block at a time while the document
// is written, and give the same bytes as the records decoded at once.
TEST(Documents, RecordsStreamedFromASnapshotMatchTheDecodedOnes) {
  storage::TagBuffer<models::ClientStats> ring(2000, storage::Clock::time_point{});
  for (std::uint64_t i = 0; i < 3100; ++i) {
    ring.insert(client_record(1000 * i), storage::Clock::time_point{});
  }
  // Puts a stream into an otherwise empty Records outcome and sets count to the stream's size, so
  // the metadata agrees with the records it carries.
  const auto one_go = [&](storage::RecordStream<models::ClientStats> stream) {
    Records r = client_records({});
    r.count = stream.size();
    r.records = std::move(stream);
    return QueryOutcome(std::move(r));
  };
  const std::string decoded =
      format_query_result(one_go(storage::RecordStream<models::ClientStats>(ring.dump())));
  const std::uint64_t first = 150;
  // take reads every record except the first 150. count_selected must report that same number
  // before the stream is built from the read.
  auto read = ring.take(first, ring.count() - first);
  const std::uint64_t n = storage::count_selected(read);
  EXPECT_EQ(n, ring.count() - first);
  auto next = query_result_pieces(one_go(storage::RecordStream<models::ClientStats>(read, n)));
  std::string streamed;
  for (bool more = true; more;) {
    std::string piece;
    more = next(piece);
    streamed += piece;
  }
  // Edits the fully decoded document into the one the partial read should give, by dropping its
  // first 150 records and setting the count to n. The json dump sorts keys and is compact, like
  // the formatter's own output.
  auto whole = nlohmann::json::parse(decoded);
  whole["records"].erase(whole["records"].begin(), whole["records"].begin() + first);
  whole["metadata"]["count"] = n;
  EXPECT_EQ(streamed, whole.dump());
}

TEST(Documents, StatusDocument) {
  Status st;
  st.totals = {{"sent", 5}, {"received", 4}};
  // Read as {capacity, min_sequence, max_sequence, count}: capacity 100, min 2, max 3, count 2.
  // The totals are merged into stats together with tag and type, with keys in ascending order.
  st.metadata = {100, 2, 3, 2};
  EXPECT_EQ(format_status_result(st, "t1", "client"),
            R"({"metadata":{"capacity":100,"count":2,"max_sequence":3,"min_sequence":2},)"
            R"("stats":{"received":4,"sent":5,"tag":"t1","type":"client"}})");
  Status empty;
  // A status whose metadata count is zero formats as {}, exactly as NotFound does.
  empty.metadata = {100, 0, 0, 0};
  EXPECT_EQ(format_status_result(empty, "t1", "client"), "{}");
  EXPECT_EQ(format_status_result(NotFound{}, "t1", "client"), "{}");
}

TEST(Documents, TagsAndCollect) {
  // The count in the tags document is the number of tags, and the type string is copied through
  // unchanged.
  EXPECT_EQ(format_tags_result({}, "server"), R"({"count":0,"tags":[],"type":"server"})");
  EXPECT_EQ(format_tags_result({"a", "b"}, "client"),
            R"({"count":2,"tags":["a","b"],"type":"client"})");
  EXPECT_EQ(format_collect_result(Inserted{42}), R"({"sequence":42,"status":"ok"})");
}

TEST(Documents, FormattersRejectOutcomesTheCallerMustAnswer) {
  // These outcomes reach no document. Each formatter throws logic_error for them instead.
  EXPECT_THROW(format_query_result(Busy{}), std::logic_error);
  EXPECT_THROW(format_query_result(StorageError{}), std::logic_error);
  EXPECT_THROW(format_status_result(Busy{}, "t", "client"), std::logic_error);
  EXPECT_THROW(format_collect_result(Busy{}), std::logic_error);
  EXPECT_THROW(format_collect_result(CapacityExceeded{"t"}), std::logic_error);
}

}  // namespace
}  // namespace larkspur::service
