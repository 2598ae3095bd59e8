#include "persistence/store.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "logging/log.hpp"
#include "support/stats_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace larkspur::persistence {
namespace {

namespace fs = std::filesystem;
using Stats = models::ClientStats;
constexpr std::size_t kSize = Layout<Stats>::kRecordSize;

// A scratch persistence directory, removed with its contents.
class StoreFiles : public ::testing::Test {
 protected:
  std::shared_ptr<Store> open() {
    auto s = Store::open({dir_ + "/data", std::chrono::milliseconds(1000)});
    EXPECT_TRUE(s.ok()) << s.error();
    return s.ok() ? s.value() : nullptr;
  }

  static StoredRecord<Stats> record(std::uint64_t seq) {
    StoredRecord<Stats> r{seq, static_cast<std::int64_t>(1000 + seq),
                          test::numbered_record<Stats>()};
    r.data.uptime_ms = seq;
    return r;
  }

  // Persists records first .. first + n - 1 of `tag` through a log of a ring of `capacity`.
  // Writes a file by hand: `header`, then the records numbered [first, end).
  static void write_file(const std::string& file, const std::string& header, std::uint64_t first,
                         std::uint64_t end) {
    std::ofstream out(file, std::ios::binary);
    out << header;
    char bytes[kSize];
    for (std::uint64_t s = first; s < end; ++s) {
      encode_record(record(s), bytes);
      out.write(bytes, kSize);
    }
  }

  static void write(Store& store, const std::string& tag, std::uint64_t first, std::uint64_t n,
                    std::uint64_t capacity) {
    auto log = store.open_log<Stats>(tag, capacity, {});
    char bytes[kSize];
    for (std::uint64_t s = first; s < first + n; ++s) {
      encode_record(record(s), bytes);
      log->append(bytes);
    }
    EXPECT_EQ(log->flush(), n);
  }

  // Stand-in block bytes: the store keeps them opaque, the sink below checks them.
  static std::string block_bytes(std::uint64_t first, std::uint64_t last) {
    return "block " + std::to_string(first) + ".." + std::to_string(last);
  }
  static BlockEntry block(std::uint64_t first, std::uint64_t last) {
    return {std::make_shared<const std::string>(block_bytes(first, last)),
            static_cast<std::uint32_t>(last - first + 1), first, last,
            static_cast<std::int64_t>(1000 + last)};
  }

  // The sequences restore hands over after its last reset (a block's as its own), and the
  // result.
  static std::vector<std::uint64_t> restored(Store& store, const std::string& tag,
                                             std::uint64_t capacity,
                                             RestoreResult* result = nullptr) {
    std::vector<std::uint64_t> seqs;
    const RestoreResult found = store.restore<Stats>(
        tag, capacity,
        [&](StoredBlock&& b) {
          EXPECT_EQ(b.seen_ns, static_cast<std::int64_t>(1000 + b.last));
          if (b.bytes != block_bytes(b.first, b.last)) return false;
          for (std::uint64_t s = b.first; s <= b.last; ++s) seqs.push_back(s);
          return true;
        },
        [&](const StoredRecord<Stats>& r) {
          EXPECT_EQ(r, record(r.sequence));
          seqs.push_back(r.sequence);
        },
        [&] { seqs.clear(); });
    if (result != nullptr) *result = found;
    return seqs;
  }

  std::string tag_dir(const std::string& tag) const {
    return dir_ + "/data/client/" + tag_dir_name(tag);
  }
  std::string path(const std::string& tag, const std::string& name) const {
    return tag_dir(tag) + "/" + name;
  }
  std::vector<std::string> files(const std::string& tag) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tag_dir(tag))) {
      out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  friend void write_with_blocks(Store&, const std::string&, std::uint64_t);
  test::TempDir tmp_{"larkspur-persist"};
  std::string dir_ = tmp_.path();
};

// Segments of an eighth of the ring; those the ring moved past are deleted as writing goes on,
// so disk stays within a ring and a segment.
TEST_F(StoreFiles, RoundTripKeepsOnlyTheRingsSegments) {
  auto store = open();
  write(*store, "run-1", 0, 100, 40);  // segments of 5 records
  EXPECT_EQ(restored(*store, "run-1", 40), test::consecutive(60, 40));
  EXPECT_EQ(files("run-1").size(), 8u);
  auto tags = store->tags_on_disk<Stats>();
  ASSERT_EQ(tags.size(), 1u);
  EXPECT_EQ(tags[0].tag, "run-1");
  EXPECT_EQ(tags[0].last_seen_ns, 1099);
  // A smaller ring on restore keeps the newest records (the sink's ring drops the older ones)
  // and deletes the segments it has no room for.
  EXPECT_EQ(restored(*store, "run-1", 10), test::consecutive(60, 40));
  EXPECT_EQ(restored(*store, "run-1", 40), test::consecutive(90, 10));
}

TEST_F(StoreFiles, TornAndCorruptTailsAreCutOff) {
  auto store = open();
  write(*store, "torn", 0, 8, 64);  // one segment of 8
  write(*store, "flip", 0, 8, 64);
  const std::string torn = tag_dir("torn") + "/" + journal_file_name(0);
  fs::resize_file(torn, fs::file_size(torn) - 10);
  const std::string flip = tag_dir("flip") + "/" + journal_file_name(0);
  {
    std::fstream f(flip, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(fs::file_size(flip) - 3 * kSize + 17));
    f.put('\x7f');
  }
  EXPECT_EQ(restored(*store, "torn", 64), test::consecutive(0, 7));
  EXPECT_EQ(restored(*store, "flip", 64), test::consecutive(0, 5));
  // The damage was cut off the files: a second restore finds them clean and the same.
  const auto header = encode_header<Stats>("flip", 0).size();
  EXPECT_EQ(fs::file_size(flip), header + 5 * kSize);
  EXPECT_EQ(restored(*store, "torn", 64), test::consecutive(0, 7));
}

TEST_F(StoreFiles, UnreadableFilesAreMovedAsideAndKept) {
  auto store = open();
  write(*store, "foreign", 0, 4, 64);
  write(*store, "version", 0, 4, 64);
  const std::string foreign = tag_dir("foreign") + "/" + journal_file_name(0);
  std::ofstream(foreign, std::ios::binary | std::ios::trunc) << "GIF89a not a segment";
  const std::string version = tag_dir("version") + "/" + journal_file_name(0);
  {
    std::fstream f(version, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(8);
    f.put('\x09');
  }
  EXPECT_TRUE(restored(*store, "foreign", 64).empty());
  EXPECT_TRUE(restored(*store, "version", 64).empty());
  EXPECT_EQ(files("foreign"), std::vector<std::string>{journal_file_name(0) + ".damaged"});
  EXPECT_EQ(files("version"), std::vector<std::string>{journal_file_name(0) + ".damaged"});
  std::ifstream kept(foreign + ".damaged", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "GIF89a not a segment");
}

// A FIFO or a directory where a segment should be: moved aside (kept) without hanging in open(),
// and the regular segments before it restored.
TEST_F(StoreFiles, NonRegularFilesAreMovedAsideWithoutBlocking) {
  auto store = open();
  write(*store, "odd", 0, 4, 64);
  const std::string dir_entry = tag_dir("odd") + "/" + journal_file_name(4);
  const std::string fifo = tag_dir("odd") + "/" + journal_file_name(8);
  fs::create_directory(dir_entry);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  auto restoring = std::async(std::launch::async, [&] {
    store->tags_on_disk<Stats>();
    return restored(*store, "odd", 64);
  });
  if (restoring.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));  // releases an open() stuck on it
    FAIL() << "restore blocked on the FIFO";
  }
  EXPECT_EQ(restoring.get(), test::consecutive(0, 4));
  EXPECT_EQ(files("odd"),
            (std::vector<std::string>{journal_file_name(0), journal_file_name(4) + ".damaged",
                                      journal_file_name(8) + ".damaged"}));
  EXPECT_TRUE(fs::is_fifo(fifo + ".damaged"));
}

// A segment this process may not read is not damage: restore refuses, naming the file, and
// touches nothing. Root reads any file, so the restore runs in a child switched to nobody.
TEST_F(StoreFiles, UnreadableForPermissionsRefusesAndTouchesNothing) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching to another user needs root";
  {
    auto store = open();
    write(*store, "locked", 0, 8, 64);
    write(*store, "readable", 0, 4, 64);
  }
  const std::string segment = tag_dir("locked") + "/" + journal_file_name(0);
  const auto size = fs::file_size(segment);
  // Everything open to everyone but that one segment, which stays root's alone.
  fs::permissions(dir_, fs::perms::all);
  for (const auto& e : fs::recursive_directory_iterator(dir_)) {
    fs::permissions(e.path(), e.is_directory()
                                  ? fs::perms::all
                                  : fs::perms::owner_read | fs::perms::owner_write |
                                        fs::perms::group_read | fs::perms::others_read |
                                        fs::perms::group_write | fs::perms::others_write);
  }
  fs::permissions(segment, fs::perms::owner_read | fs::perms::owner_write);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    auto store = Store::open({dir_ + "/data", std::chrono::milliseconds(1000)});
    if (!store.ok()) ::_exit(3);
    std::uint64_t handed = 0;
    const auto readable = store.value()->restore<Stats>(
        "readable", 64, [](StoredBlock&&) { return true; },
        [&](const StoredRecord<Stats>&) { ++handed; }, [] {});
    const auto locked = store.value()->restore<Stats>(
        "locked", 64, [](StoredBlock&&) { return true; },
        [&](const StoredRecord<Stats>&) { ++handed; }, [] {});
    const bool ok =
        readable.refused.empty() && readable.records == 4 && locked.records == 0 && handed == 4 &&
        locked.refused == "persisted file '" + segment + "' cannot be read: Permission denied";
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  EXPECT_EQ(files("locked"),
            (std::vector<std::string>{journal_file_name(0), std::string(kMarkFileName)}));
  EXPECT_EQ(fs::file_size(segment), size);
}

// Numbers that skip forward (a restart continued above its mark, or a segment was lost): the
// records on both sides are kept, and the ring's capacity counts records, not numbers.
TEST_F(StoreFiles, ForwardGapsKeepTheRecordsOnBothSides) {
  auto store = open();
  write(*store, "gap", 0, 30, 24);  // segments of 3 records; 6 .. 29 kept
  fs::remove(tag_dir("gap") + "/" + journal_file_name(21));
  std::vector<std::uint64_t> both = test::consecutive(6, 15);
  for (std::uint64_t s : test::consecutive(24, 6)) both.push_back(s);
  EXPECT_EQ(restored(*store, "gap", 24), both);
  const auto left = files("gap");
  EXPECT_EQ(std::count_if(left.begin(), left.end(),
                          [](const std::string& f) { return f.ends_with(".jnl"); }),
            7);

  // Written across a skip, then beyond the ring: only segments the ring has wholly moved past
  // (by record count) go.
  auto log = store->open_log<Stats>("skip", 16, {});  // segments of 2 records
  char bytes[kSize];
  std::vector<std::uint64_t> written = test::consecutive(0, 9);
  for (std::uint64_t s : test::consecutive(100, 13)) written.push_back(s);
  for (std::uint64_t s : written) {
    encode_record(record(s), bytes);
    log->append(bytes);
  }
  ASSERT_EQ(log->flush(), written.size());
  // 22 records: the oldest segments go while the rest hold 16; 6 .. 8 and 100 .. 112 stay.
  std::vector<std::uint64_t> kept = test::consecutive(6, 3);
  for (std::uint64_t s : test::consecutive(100, 13)) kept.push_back(s);
  EXPECT_EQ(restored(*store, "skip", 16), kept);
}

// A segment with an intact header but no intact record (here one claiming a place far ahead)
// cannot start a new run: the good records stay, and the odd file is kept aside. Records that
// step back (a segment overlapping the one before) let the newer run win, with the older files
// moved aside rather than deleted.
TEST_F(StoreFiles, OnlyIntactRecordsStartANewRun) {
  auto store = open();
  write(*store, "rogue", 0, 20, 64);  // segments of 8 records
  const std::uint64_t far = ~std::uint64_t{0} - 4;
  const std::string rogue = tag_dir("rogue") + "/" + journal_file_name(far);
  std::ofstream(rogue, std::ios::binary)
      << encode_header<Stats>("rogue", far) << std::string(3 * kSize, '\x5a');
  EXPECT_EQ(restored(*store, "rogue", 64), test::consecutive(0, 20));
  EXPECT_TRUE(fs::exists(rogue + ".damaged"));
  EXPECT_EQ(restored(*store, "rogue", 64), test::consecutive(0, 20));

  write(*store, "overlap", 0, 8, 64);
  auto log = store->open_log<Stats>("overlap", 64, FilesOnDisk{{{0, 8}}, {}, 0});
  char bytes[kSize];
  for (std::uint64_t s : test::consecutive(5, 3)) {
    encode_record(record(s), bytes);
    log->append(bytes);
  }
  ASSERT_EQ(log->flush(), 3u);
  EXPECT_EQ(restored(*store, "overlap", 64), test::consecutive(5, 3));
  EXPECT_EQ(files("overlap"),
            (std::vector<std::string>{journal_file_name(0) + ".damaged", journal_file_name(5)}));
}

TEST_F(StoreFiles, RemoveDeletesSegmentsButKeepsDamagedFiles) {
  auto store = open();
  write(*store, "gone", 0, 4, 64);
  std::ofstream(tag_dir("gone") + "/" + journal_file_name(0) + ".damaged") << "kept";
  store->remove<Stats>("gone");
  EXPECT_EQ(files("gone"), std::vector<std::string>{journal_file_name(0) + ".damaged"});
  EXPECT_TRUE(store->tags_on_disk<Stats>().empty());
}

// Appends whose answers wait for their sync (flush interval 0): none completes before the
// flusher has written and synced its record, and the records appended meanwhile share one sync.
TEST_F(StoreFiles, WaitingAppendsCompleteAfterOneSharedSync) {
  auto opened = Store::open({dir_ + "/data", std::chrono::milliseconds(0)});
  ASSERT_TRUE(opened.ok()) << opened.error();
  auto store = opened.value();
  auto log = store->open_log<Stats>("group", 1000, {});  // one segment of 125 records
  const std::string segment = tag_dir("group") + "/" + journal_file_name(0);
  const std::uint64_t header = encode_header<Stats>("group", 0).size();
  constexpr std::uint64_t kRecords = 100;
  std::vector<std::uint64_t> size_at_completion(kRecords, 0);
  std::atomic<std::uint64_t> completed{0};
  char bytes[kSize];
  for (std::uint64_t s = 0; s < kRecords; ++s) {
    encode_record(record(s), bytes);
    log->append(bytes, [&, s] {
      std::error_code ec;
      size_at_completion[s] = fs::file_size(segment, ec);
      completed.fetch_add(1);
    });
  }
  // Nothing is written by the appends themselves: the flusher is not running yet.
  EXPECT_EQ(completed.load(), 0u);
  EXPECT_EQ(log->syncs(), 0u);
  EXPECT_FALSE(fs::exists(segment));
  store->start();
  for (int i = 0; i < 1000 && completed.load() < kRecords; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(completed.load(), kRecords);
  EXPECT_EQ(log->syncs(), 1u);
  for (std::uint64_t s = 0; s < kRecords; ++s) {
    EXPECT_GE(size_at_completion[s], header + (s + 1) * kSize) << "record " << s;
  }
  // One more waits for a sync of its own.
  std::atomic<bool> last{false};
  encode_record(record(kRecords), bytes);
  log->append(bytes, [&] { last = true; });
  for (int i = 0; i < 1000 && !last; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(last);
  EXPECT_EQ(log->syncs(), 2u);
  store->stop();
  EXPECT_EQ(restored(*store, "group", 1000), test::consecutive(0, kRecords + 1));
}

// The mark a restart continues above: reserved ahead of use and synced before an insert it covers
// may be answered, lowered to the exact next number by a clean stop, read back by restore.
TEST_F(StoreFiles, SequenceMarkIsReservedAheadAndExactAfterAStop) {
  const std::string mark_file = tag_dir("marked") + "/" + std::string(kMarkFileName);
  auto read_mark = [&] {
    std::ifstream in(mark_file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    return decode_mark(bytes);
  };
  constexpr std::uint64_t kAhead = TagLog::kMarkAhead;
  {
    auto store = open();
    auto log = store->open_log<Stats>("marked", 64, {});
    EXPECT_FALSE(log->covers(0));  // nothing reserved yet: the first answer waits for the mark
    std::atomic<bool> answered{false};
    char bytes[kSize];
    encode_record(record(0), bytes);
    log->append(bytes, [&] { answered = true; });
    store->start();
    for (int i = 0; i < 500 && !answered; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(answered);
    EXPECT_EQ(read_mark(), kAhead);
    EXPECT_EQ(log->mark(), kAhead);
    for (std::uint64_t s = 1; s < kAhead / 2; ++s) ASSERT_TRUE(log->covers(s)) << s;
    // Half way to the mark the next numbers are asked for; the flush writes them.
    EXPECT_TRUE(log->covers(kAhead / 2));
    for (std::uint64_t s = 1; s <= kAhead / 2; ++s) {
      encode_record(record(s), bytes);
      log->append(bytes);
    }
    log->flush();
    EXPECT_EQ(read_mark(), kAhead + kAhead / 2);
    store->stop();
    EXPECT_EQ(read_mark(), kAhead / 2 + 1);  // one above the last record: nothing to skip
  }
  auto store = open();
  RestoreResult found;
  restored(*store, "marked", 64, &found);
  EXPECT_EQ(found.mark, kAhead / 2 + 1);
  EXPECT_EQ(store->open_log<Stats>("marked", 64, found.files())->mark(), kAhead / 2 + 1);

  // A damaged mark is kept aside and counts as none.
  std::ofstream(mark_file, std::ios::binary | std::ios::trunc) << "not a mark";
  restored(*store, "marked", 64, &found);
  EXPECT_EQ(found.mark, 0u);
  EXPECT_TRUE(fs::exists(mark_file + ".damaged"));
}

// A stop while writes are failing says so: ERROR with the count of records not on disk.
TEST_F(StoreFiles, StopAfterFailedWritesCountsRecordsNotWritten) {
  auto store = open();
  auto log = store->open_log<Stats>("nowhere", 64, {});
  std::ofstream(tag_dir("nowhere")) << "a file where the tag's directory belongs";
  char bytes[kSize];
  for (std::uint64_t s = 0; s < 5; ++s) {
    encode_record(record(s), bytes);
    log->append(bytes);
  }
  EXPECT_EQ(log->flush(), 0u);  // fails
  for (std::uint64_t s = 5; s < 8; ++s) {
    encode_record(record(s), bytes);
    log->append(bytes);
  }
  std::string lines;
  logging::set_test_sink([&](std::string_view line) { lines += line; });
  store->stop();
  logging::set_test_sink(nullptr);
  EXPECT_NE(lines.find("ERROR larkspur::persistence: Persistence flushed, but acknowledged "
                       "records are not on disk"),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find("not_written=8"), std::string::npos) << lines;
}

TEST_F(StoreFiles, DirectoryIsLockedAndMustBeADirectory) {
  auto first = open();
  auto second = Store::open({dir_ + "/data", std::chrono::milliseconds(1000)});
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(),
            "persistence.dir '" + dir_ + "/data' is locked by another running instance");
  // Deleting the lock file, or putting a FIFO in its place, does not let a second instance in.
  fs::remove(dir_ + "/data/lock");
  auto without_file = Store::open({dir_ + "/data", std::chrono::milliseconds(1000)});
  ASSERT_FALSE(without_file.ok());
  EXPECT_EQ(without_file.error(), second.error());
  fs::remove(dir_ + "/data/lock");
  ASSERT_EQ(::mkfifo((dir_ + "/data/lock").c_str(), 0644), 0);
  EXPECT_EQ(Store::open({dir_ + "/data", std::chrono::milliseconds(1000)}).error(), second.error());
  first.reset();
  EXPECT_TRUE(Store::open({dir_ + "/data", std::chrono::milliseconds(1000)}).ok());
  EXPECT_TRUE(fs::is_fifo(dir_ + "/data/lock.damaged"));
  EXPECT_TRUE(fs::is_regular_file(dir_ + "/data/lock"));

  std::ofstream(dir_ + "/file") << "x";
  auto file = Store::open({dir_ + "/file", std::chrono::milliseconds(1000)});
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error(), "persistence.dir '" + dir_ + "/file' is not a directory");
  auto under_file = Store::open({dir_ + "/file/sub", std::chrono::milliseconds(1000)});
  ASSERT_FALSE(under_file.ok());
  EXPECT_NE(under_file.error().find("cannot be created"), std::string::npos) << under_file.error();
}

// A ring of 8192 records: journal segments and block files of 1024 records (two blocks each).
// Records 0 .. n - 1 go to the journal, each 512th ends a block handed over after it, and the
// log is flushed every 300 records and at the end.
void write_with_blocks(Store& store, const std::string& tag, std::uint64_t n) {
  auto log = store.open_log<Stats>(tag, 8192, {});
  char bytes[kSize];
  for (std::uint64_t s = 0; s < n; ++s) {
    encode_record(StoreFiles::record(s), bytes);
    log->append(bytes);
    if (s % 512 == 511) log->append_block(StoreFiles::block(s - 511, s));
    if (s % 300 == 299) log->flush();
  }
  log->flush();
}

// Sealed blocks go to block files; once one is synced, the journal segments holding its records
// are gone from disk. Restore hands the blocks over, then the journal above them.
TEST_F(StoreFiles, BlocksReplaceTheJournalRecordsTheyHold) {
  auto store = open();
  write_with_blocks(*store, "blocks", 1600);
  EXPECT_EQ(files("blocks"), (std::vector<std::string>{block_file_name(0), block_file_name(1024),
                                                       journal_file_name(1536)}));
  RestoreResult found;
  EXPECT_EQ(restored(*store, "blocks", 8192, &found), test::consecutive(0, 1600));
  EXPECT_EQ(found.records, 1600u);
  EXPECT_EQ(found.covered, 1536u);
  ASSERT_EQ(found.blocks.size(), 2u);
  EXPECT_EQ(found.blocks[1].first, 1024u);
  EXPECT_EQ(found.blocks[1].count, 512u);
  ASSERT_EQ(found.segments.size(), 1u);
  EXPECT_EQ(found.segments[0].count, 64u);
  auto tags = store->tags_on_disk<Stats>();
  ASSERT_EQ(tags.size(), 1u);
  EXPECT_EQ(tags[0].last_seen_ns, 1000 + 1599);

  // A stop between a block's sync and its journal's deletion leaves records the block holds:
  // skipped, and their segment deleted.
  write_file(path("blocks", journal_file_name(1400)), encode_header<Stats>("blocks", 1400), 1400,
             1536);
  EXPECT_EQ(restored(*store, "blocks", 8192), test::consecutive(0, 1600));
  EXPECT_FALSE(fs::exists(path("blocks", journal_file_name(1400))));

  // A smaller ring keeps the newest records (the sinks' ring drops the older ones), and the files
  // it has no room for go.
  EXPECT_EQ(restored(*store, "blocks", 100), test::consecutive(0, 1600));
  EXPECT_EQ(restored(*store, "blocks", 100), test::consecutive(1024, 576));
  EXPECT_EQ(files("blocks"),
            (std::vector<std::string>{block_file_name(1024), journal_file_name(1536)}));
}

// Damage in a block file is handled as in a segment: a bad entry (checksum, torn, or bytes the
// caller finds are no block) cuts the file there, keeping the entries before it; a bad header
// moves the file aside. Restore goes on above the gap.
TEST_F(StoreFiles, DamagedBlockEntriesAreCutOff) {
  std::vector<std::uint64_t> first_block_then_rest = test::consecutive(0, 512);
  for (std::uint64_t s : test::consecutive(1024, 576)) first_block_then_rest.push_back(s);
  const std::string header = encode_block_header<Stats>("x", 0);  // a one-byte tag's size
  const std::uint64_t entry = kBlockEntryHead + block_bytes(0, 511).size() + 4;
  struct Case {
    const char* name;
    std::function<void(const std::string& file)> damage;
    std::vector<std::uint64_t> expected;
    std::uint64_t size_after;  // of block file 0; 0: moved aside
  };
  const Case cases[] = {
      {"flipped byte in the second entry",
       [&](const std::string& file) {
         std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(static_cast<std::streamoff>(header.size() + entry + kBlockEntryHead + 3));
         f.put('#');
       },
       first_block_then_rest, header.size() + entry},
      {"torn last entry",
       [&](const std::string& file) { fs::resize_file(file, fs::file_size(file) - 10); },
       first_block_then_rest, header.size() + entry},
      {"intact entry whose bytes are no block",
       [&](const std::string& file) {
         std::string bytes = header;
         encode_block_entry({0, 512, 0, 511, 1511}, block_bytes(0, 511), bytes);
         encode_block_entry({0, 512, 512, 1023, 2023}, "not a block", bytes);
         std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
       },
       first_block_then_rest, header.size() + entry},
      {"foreign header",
       [&](const std::string& file) {
         std::ofstream(file, std::ios::binary | std::ios::trunc) << "GIF89a";
       },
       test::consecutive(1024, 576), 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto store = open();
    write_with_blocks(*store, "x", 1600);
    const std::string file = path("x", block_file_name(0));
    tc.damage(file);
    EXPECT_EQ(restored(*store, "x", 8192), tc.expected);
    if (tc.size_after == 0) {
      EXPECT_FALSE(fs::exists(file));
      EXPECT_TRUE(fs::exists(file + ".damaged"));
    } else {
      EXPECT_EQ(fs::file_size(file), tc.size_after);
    }
    EXPECT_EQ(restored(*store, "x", 8192), tc.expected);  // the same again: nothing left to cut
    store.reset();
    fs::remove_all(dir_ + "/data");
  }
}

// Version-1 segments are read alone (anything a conversion left beside them is ignored), and a
// replace writes blocks and journal, deleting them only then.
TEST_F(StoreFiles, Version1SegmentsAreReadAndReplaced) {
  auto store = open();
  write_with_blocks(*store, "old", 700);  // what an interrupted conversion left
  write_file(path("old", segment_file_name(0)), encode_v1_header<Stats>("old", 0), 0, 600);
  RestoreResult found;
  EXPECT_EQ(restored(*store, "old", 8192, &found), test::consecutive(0, 600));
  EXPECT_TRUE(found.version1);
  EXPECT_EQ(store->tags_on_disk<Stats>().at(0).last_seen_ns, 1000 + 599);
  auto log = store->open_log<Stats>("old", 8192, found.files());
  std::string records;
  char bytes[kSize];
  for (std::uint64_t s = 512; s < 600; ++s) {
    encode_record(record(s), bytes);
    records.append(bytes, kSize);
  }
  log->replace_all({block(0, 511)}, records);
  EXPECT_EQ(log->flush(), 600u);
  EXPECT_EQ(files("old"), (std::vector<std::string>{block_file_name(0), journal_file_name(512)}));
  EXPECT_EQ(restored(*store, "old", 8192, &found), test::consecutive(0, 600));
  EXPECT_FALSE(found.version1);
}

}  // namespace
}  // namespace larkspur::persistence
