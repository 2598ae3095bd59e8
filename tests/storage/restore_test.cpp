// The engine over a persistence store: records appended by the actors while the flusher thread
// writes them (the TSan build checks that hand-over), then rings restored into a new engine.
#include "storage/restore.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "logging/log.hpp"
#include "storage/dispatcher.hpp"
#include "storage/tag_actor.hpp"
#include "support/settle.hpp"
#include "support/stats_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace larkspur::storage {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using S = models::ClientStats;
using Handle = DispatcherHandle<S>;
using Result = SendResult<S>;

class PersistedEngine : public ::testing::Test {
 protected:
  std::shared_ptr<persistence::Store> open_store() {
    auto s = persistence::Store::open({dir_, 2ms});
    EXPECT_TRUE(s.ok()) << s.error();
    if (!s.ok()) return nullptr;
    s.value()->start();
    return s.value();
  }
  DispatcherOptions options(std::shared_ptr<persistence::Store> store) {
    DispatcherOptions o;
    o.max_tags = 4;
    o.buffer_length = 8;
    o.idle_timeout = 0ms;
    o.request_channel_size = 64;
    o.actor_channel_size = 64;
    o.store = std::move(store);
    return o;
  }
  void settle() { test::settle(ctx_); }
  // Inserts of a tag whose numbers are not yet below its synced mark are answered by the
  // flusher thread, so every answer is awaited (bounded).
  Result ask(const Handle& h, std::string tag, RequestKind<S> kind) {
    auto answer = test::awaited_answer<S>(ctx_, h.submit(std::move(tag), std::move(kind)), 5s);
    if (!answer) return ChannelClosed{};
    return std::move(*answer);
  }
  std::uint64_t insert(const Handle& h, const std::string& tag, std::uint64_t i) {
    S r = test::numbered_record<S>();
    r.uptime_ms = i % 5 == 4 ? 1 : 100 * (i + 1);  // an agent restart every fifth record
    r.sent = 7 * i + i % 3;
    const Result result = ask(h, tag, request::Insert<S>{r});
    const auto* response = std::get_if<DispatcherResponse<S>>(&result);
    const auto* ok = response ? std::get_if<response::Inserted>(response) : nullptr;
    return ok == nullptr ? ~std::uint64_t{0} : ok->sequence;
  }
  // The tag's records (sequence and data) and totals.
  std::pair<std::vector<Record<S>>, Totals<S>> state(const Handle& h, const std::string& tag) {
    std::pair<std::vector<Record<S>>, Totals<S>> out;
    auto dump = ask(h, tag, request::Dump{});
    if (auto* r = std::get_if<DispatcherResponse<S>>(&dump)) {
      if (auto* ok = std::get_if<response::Ok<S>>(r)) out.first = ok->answer.records;
    }
    auto status = ask(h, tag, request::Status{});
    if (auto* r = std::get_if<DispatcherResponse<S>>(&status)) {
      if (auto* st = std::get_if<response::Status<S>>(r)) out.second = st->status.totals;
    }
    return out;
  }

  test::TempDir tmp_{"larkspur-restore"};
  std::string dir_ = tmp_.path();
  asio::io_context ctx_;
};

bool same(const std::vector<Record<S>>& a, const std::vector<Record<S>>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].sequence != b[i].sequence || !(a[i].data == b[i].data)) return false;
  }
  return true;
}

TEST_F(PersistedEngine, RingsComeBackWithSequencesAndTotals) {
  std::pair<std::vector<Record<S>>, Totals<S>> before_a, before_b;
  {
    auto store = open_store();
    Handle h = start_dispatcher<S>(ctx_.get_executor(), options(store));
    for (std::uint64_t i = 0; i < 300; ++i) {
      ASSERT_EQ(insert(h, "a", i), i);
      if (i % 100 == 0) std::this_thread::sleep_for(3ms);  // let the flusher run meanwhile
    }
    for (std::uint64_t i = 0; i < 3; ++i) ASSERT_EQ(insert(h, "b", i), i);
    before_a = state(h, "a");
    before_b = state(h, "b");
    ASSERT_EQ(before_a.first.size(), 8u);
    h.reset();
    settle();
    store->stop();
  }

  auto store = open_store();
  auto restored = restore_tags<S>(*store, 4, 8);
  ASSERT_TRUE(restored.ok()) << restored.error();
  ASSERT_EQ(restored->size(), 2u);
  Handle h = start_dispatcher<S>(ctx_.get_executor(), options(store), std::move(restored.value()));
  const auto after_a = state(h, "a");
  EXPECT_TRUE(same(after_a.first, before_a.first));
  EXPECT_EQ(after_a.second, before_a.second);
  EXPECT_EQ(state(h, "b").second, before_b.second);
  EXPECT_EQ(insert(h, "a", 300), 300u);
  EXPECT_EQ(insert(h, "c", 0), 0u);
  h.reset();
  settle();
  store->stop();
}

// A record like an agent's: every field moves (timestamp, uptime with a restart every 700th
// record, counters growing by varying steps, gauges going up and down).
S agent_record(std::uint64_t i) {
  S r = test::numbered_record<S>();
  for (const auto& f : models::StatsTraits<S>::kFields) {
    switch (f.kind) {
      case models::FieldKind::Timestamp:
        r.*(f.timestamp) = 1'700'000'000'000'000'000 + static_cast<std::int64_t>(i) * 1'000'000'000;
        break;
      case models::FieldKind::Event:
        break;
      case models::FieldKind::Uptime:
        r.*(f.number) = 1000 * (i % 700 + 1);
        break;
      case models::FieldKind::Counter:
        r.*(f.number) = (i % 700) * (i % 700 + 3) + i % 7;
        break;
      default:
        r.*(f.number) = (i * 37) % 1000;
        break;
    }
  }
  return r;
}

// True when `lines` (text or JSON, whichever the process logs) hold a line with `message` and
// the field `name` = `value`.
bool logged(const std::string& lines, std::string_view message, std::string_view name,
            std::string_view value) {
  std::size_t at = 0;
  while ((at = lines.find(message, at)) != std::string::npos) {
    const std::size_t end = std::min(lines.find('\n', at), lines.size());
    const std::string line = lines.substr(at, end - at);
    const std::string text = std::string(name) + "=" + std::string(value);
    const std::string json = "\"" + std::string(name) + "\":";
    if (line.find(text) != std::string::npos ||
        line.find(json + std::string(value)) != std::string::npos ||
        line.find(json + "\"" + std::string(value) + "\"") != std::string::npos) {
      return true;
    }
    at = end;
  }
  return false;
}

// Rings written by an actor (sealed blocks to block files, the rest to the journal), restored
// by a fresh store.
class PersistedRing : public ::testing::Test {
 protected:
  std::shared_ptr<persistence::Store> open_store() {
    auto s = persistence::Store::open({dir_, 1000ms});
    EXPECT_TRUE(s.ok()) << s.error();
    return s.ok() ? s.value() : nullptr;
  }
  // Records `from` .. `to` - 1 (numbered from 0 by the ring) inserted through an actor that
  // persists them, flushing now and then; then a clean stop. The actor's ring.
  TagBuffer<S> write(const std::string& tag, std::uint64_t capacity, std::uint64_t n) {
    auto store = open_store();
    TagActor<S> actor(tag, capacity, 0ms, Clock::now());
    auto log = store->open_log<S>(tag, capacity, {});
    actor.persist_to(log, false);
    for (std::uint64_t i = 0; i < n; ++i) {
      actor.handle(request::Insert<S>{agent_record(i)}, Clock::now());
      if (i % 1000 == 999) log->flush();
    }
    store->stop();
    written_seen_ = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return actor.buffer();
  }
  // The same ring built by inserting the records one by one.
  static TagBuffer<S> inserted(std::uint64_t capacity, const std::vector<std::uint64_t>& records) {
    TagBuffer<S> ring(capacity);
    for (std::uint64_t i : records) {
      if (i != ring.next_sequence()) ring.start_at(i);
      ring.insert(agent_record(i), Clock::now());
    }
    return ring;
  }
  static void expect_same(const TagBuffer<S>& got, const TagBuffer<S>& want) {
    const auto a = got.dump();
    const auto b = want.dump();
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
      ASSERT_EQ(a[i].sequence, b[i].sequence) << i;
      ASSERT_TRUE(a[i].data == b[i].data) << "record " << a[i].sequence;
    }
    EXPECT_EQ(got.totals(), want.totals());
    EXPECT_EQ(got.next_sequence(), want.next_sequence());
    EXPECT_EQ(got.count(), want.count());
  }
  std::vector<std::string> names(const std::string& tag) const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(tag_dir(tag))) {
      out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string tag_dir(const std::string& tag) const {
    return dir_ + "/client/" + persistence::tag_dir_name(tag);
  }

  test::TempDir tmp_{"larkspur-ring"};
  std::string dir_ = tmp_.path();
  std::int64_t written_seen_ = 0;
};

// Through a restart a ring comes back as it was and as inserting its records one by one makes
// it: records, totals, numbering, the insert time of the newest. Rings of 512 records or more
// keep sealed blocks on disk; smaller ones never seal and keep a journal alone.
TEST_F(PersistedRing, RestartGivesTheRingBackAsInsertedOneByOne) {
  struct Case {
    std::uint64_t capacity;
    std::uint64_t records;
    bool blocks;
  };
  for (const Case tc : {Case{100, 700, false}, Case{1000, 700, true}, Case{2048, 3000, true},
                        Case{4096, 3000, true}}) {
    SCOPED_TRACE("capacity " + std::to_string(tc.capacity));
    const std::string tag = "ring-" + std::to_string(tc.capacity);
    const TagBuffer<S> before = write(tag, tc.capacity, tc.records);
    std::uint64_t block_files = 0;
    std::uint64_t journal_files = 0;
    for (const auto& name : names(tag)) {
      block_files += name.ends_with(".blk");
      journal_files += name.ends_with(".jnl");
    }
    EXPECT_EQ(block_files > 0, tc.blocks);
    EXPECT_GE(journal_files, 1u);

    auto store = open_store();
    auto back = restore_tag<S>(*store, tag, tc.capacity);
    ASSERT_TRUE(back.ok()) << back.error();
    ASSERT_TRUE(back.value().has_value());
    RestoredTag<S>& r = *back.value();
    std::vector<std::uint64_t> all(tc.records);
    for (std::uint64_t i = 0; i < tc.records; ++i) all[i] = i;
    expect_same(r.buffer, before);
    expect_same(r.buffer, inserted(tc.capacity, all));
    EXPECT_LE(r.last_seen_ns, written_seen_);
    EXPECT_GT(r.last_seen_ns, written_seen_ - 60'000'000'000);
    EXPECT_EQ(r.log->mark(), tc.records);  // exact after the clean stop
    EXPECT_EQ(r.buffer.insert(agent_record(tc.records), Clock::now()).sequence, tc.records);
    store->stop();
  }
}

// A block entry whose checksum holds but whose bytes are no block is damage: its file is moved
// aside (it holds no other entry) and the ring goes on above the gap, as inserting the records
// on both sides makes it.
TEST_F(PersistedRing, BlockThatDoesNotDecodeIsDamage) {
  write("bad", 2048, 1600);  // block files of one block each: 0, 512, 1024; journal from 1536
  const std::string file = tag_dir("bad") + "/" + persistence::block_file_name(512);
  std::string bytes = persistence::encode_block_header<S>("bad", 512);
  persistence::encode_block_entry({0, 512, 512, 1023, 1}, std::string(3000, '\x11'), bytes);
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;

  std::string lines;
  logging::set_test_sink([&](std::string_view line) { lines += line; });
  auto store = open_store();
  auto back = restore_tag<S>(*store, "bad", 2048);
  logging::set_test_sink(nullptr);
  ASSERT_TRUE(back.ok() && back.value().has_value());
  std::vector<std::uint64_t> kept;
  for (std::uint64_t i = 0; i < 1600; ++i) {
    if (i < 512 || i >= 1024) kept.push_back(i);
  }
  expect_same(back.value()->buffer, inserted(2048, kept));
  EXPECT_TRUE(logged(lines, "Persisted segment holds no intact record, moved aside", "tag", "bad"))
      << lines;
  EXPECT_TRUE(std::filesystem::exists(file + ".damaged"));
  store->stop();
}

// A stop after a block's records reached the journal but before the block did: restore seals the
// block again from the journal and the log writes it, so the journal can go once the next block
// is synced without losing those records.
TEST_F(PersistedRing, BlockSealedFromTheJournalIsWrittenAgain) {
  {
    auto store = open_store();
    auto log = store->open_log<S>("resealed", 2048, {});
    char bytes[persistence::Layout<S>::kRecordSize];
    for (std::uint64_t i = 0; i < 700; ++i) {
      persistence::encode_record(persistence::StoredRecord<S>{i, 1, agent_record(i)}, bytes);
      log->append(bytes);  // and no block
    }
    store->stop();
  }
  {
    auto store = open_store();
    auto back = restore_tag<S>(*store, "resealed", 2048);
    ASSERT_TRUE(back.ok() && back.value().has_value());
    TagActor<S> actor("resealed", std::move(back.value()->buffer), 1, 0ms);
    actor.persist_to(back.value()->log, false);
    for (std::uint64_t i = 700; i < 1100; ++i) {  // seals 512 .. 1023
      actor.handle(request::Insert<S>{agent_record(i)}, Clock::now());
    }
    store->stop();
  }
  EXPECT_EQ(
      names("resealed"),
      (std::vector<std::string>{persistence::block_file_name(0), persistence::block_file_name(512),
                                persistence::journal_file_name(1024), "mark"}));
  std::vector<std::uint64_t> all(1100);
  for (std::uint64_t i = 0; i < 1100; ++i) all[i] = i;
  auto store = open_store();
  auto back = restore_tag<S>(*store, "resealed", 2048);
  ASSERT_TRUE(back.ok() && back.value().has_value());
  expect_same(back.value()->buffer, inserted(2048, all));
  store->stop();
}

// Version-1 segments (every record, 164 bytes each) are read, the ring rebuilt and written anew
// as blocks and journal with the records' own insert times, the old segments deleted, and an
// INFO line says so; the next start reads the new files to the same ring.
TEST_F(PersistedRing, Version1FilesAreConverted) {
  constexpr std::uint64_t kRecords = 1500;
  constexpr std::uint64_t kCapacity = 1000;
  std::filesystem::create_directories(tag_dir("old"));
  {
    std::ofstream v1(tag_dir("old") + "/" + persistence::segment_file_name(0), std::ios::binary);
    v1 << persistence::encode_v1_header<S>("old", 0);
    char bytes[persistence::Layout<S>::kRecordSize];
    for (std::uint64_t i = 0; i < kRecords; ++i) {
      persistence::encode_record(
          persistence::StoredRecord<S>{i, static_cast<std::int64_t>(5000 + i), agent_record(i)},
          bytes);
      v1.write(bytes, sizeof bytes);
    }
  }
  std::vector<std::uint64_t> all(kRecords);
  for (std::uint64_t i = 0; i < kRecords; ++i) all[i] = i;
  const TagBuffer<S> want = inserted(kCapacity, all);

  std::string lines;
  logging::set_test_sink([&](std::string_view line) { lines += line; });
  {
    auto store = open_store();
    auto back = restore_tag<S>(*store, "old", kCapacity);
    ASSERT_TRUE(back.ok() && back.value().has_value());
    expect_same(back.value()->buffer, want);
    EXPECT_EQ(back.value()->last_seen_ns, 5000 + 1499);
    store->stop();
  }
  EXPECT_TRUE(logged(lines, "Persisted tag converted to format version 2", "tag", "old"));
  EXPECT_TRUE(logged(lines, "Persisted tag converted to format version 2", "records", "1000"))
      << lines;
  for (const auto& name : names("old")) EXPECT_FALSE(name.ends_with(".seg")) << name;

  lines.clear();
  auto store = open_store();
  auto tags = store->tags_on_disk<S>();
  ASSERT_EQ(tags.size(), 1u);
  EXPECT_EQ(tags[0].last_seen_ns, 5000 + 1499);
  auto back = restore_tag<S>(*store, "old", kCapacity);
  logging::set_test_sink(nullptr);
  ASSERT_TRUE(back.ok() && back.value().has_value());
  expect_same(back.value()->buffer, want);
  EXPECT_EQ(back.value()->last_seen_ns, 5000 + 1499);
  EXPECT_EQ(lines.find("converted"), std::string::npos) << lines;
  store->stop();
}

}  // namespace
}  // namespace larkspur::storage
