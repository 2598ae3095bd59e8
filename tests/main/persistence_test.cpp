// End-to-end tests of on-disk persistence: the real binary restarted on the same directory,
// gracefully and with SIGKILL, with damaged files, smaller limits, a second instance and a full
// disk. Every process runs on a free loopback port and is stopped by its PID.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "persistence/format.hpp"
#include "support/service_process.hpp"
#include "support/stats_fixtures.hpp"
#include "support/temp_dir.hpp"

namespace larkspur::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using models::ClientStats;

// The i-th record of a tag: uptime falls back every 7th record (an agent restart), so the
// totals count only some intervals.
std::string client_line(const std::string& tag, std::uint64_t i) {
  const std::uint64_t uptime = (i % 7 == 6) ? 1 : 1000 * (i + 1);
  return test::payload_text<ClientStats>(tag, {{"uptime_ms", std::to_string(uptime)},
                                               {"sent", std::to_string(10 * i + i % 3)},
                                               {"lost", std::to_string(i / 2)}});
}

// Where two long documents first differ, with some context, for failure messages.
std::string first_difference(const std::string& a, const std::string& b) {
  std::size_t i = 0;
  while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
  const std::size_t from = i > 200 ? i - 200 : 0;
  return "at byte " + std::to_string(i) + ":\n  " + a.substr(from, 400) + "\n  " +
         b.substr(from, 400);
}

class Persistence : public ::testing::Test {
 protected:
  void TearDown() override {
    procs_.clear();
    if (mounted_) ::umount2(data_.c_str(), MNT_DETACH);
  }

  // Starts the binary with `storage` (a JSON object's members) and persistence in data_.
  ServiceProcess& start(const std::string& storage, std::uint64_t flush_ms = 1000,
                        const std::string& dir = "") {
    port_ = free_port();
    procs_.push_back(std::make_unique<ServiceProcess>(
        LARKSPUR_BINARY, R"({"network":{"port":)" + std::to_string(port_) +
                             R"(},"persistence":{"dir":")" + (dir.empty() ? data_ : dir) +
                             R"(","flush_interval_ms":)" + std::to_string(flush_ms) +
                             R"(},"storage":{)" + storage + "}}"));
    return *procs_.back();
  }
  ServiceProcess& start_ready(const std::string& storage, std::uint64_t flush_ms = 1000) {
    ServiceProcess& p = start(storage, flush_ms);
    EXPECT_TRUE(p.wait_ready(port_)) << p.err();
    return p;
  }
  void stop(ServiceProcess& p) {
    const auto status = p.stop();
    EXPECT_EQ(status, 0) << p.err().substr(0, 2000);
    EXPECT_NE(p.out().find("Persistence flushed"), std::string::npos)
        << p.out().substr(p.out().size() > 3000 ? p.out().size() - 3000 : 0);
  }

  std::string get(const std::string& target, int expected_status = 200) {
    auto r = http_request(port_, "GET", target);
    EXPECT_TRUE(r && r->status == expected_status) << target << ": " << (r ? r->body : "none");
    return r ? r->body : "";
  }
  // The answer to one collect of `tag`'s record `uptime`.
  std::string collect(const std::string& tag, std::uint64_t uptime) {
    auto r = http_request(port_, "POST", "/api/v1/collect", client_line(tag, uptime),
                          {{"Content-Type", "application/json"}});
    EXPECT_TRUE(r.has_value());
    return r ? r->body : "";
  }
  // Stores records first .. first + n - 1 of `tag` in batches.
  void insert(const std::string& tag, std::uint64_t first, std::uint64_t n) {
    for (std::uint64_t at = first; at < first + n;) {
      std::string body;
      const std::uint64_t end = std::min(first + n, at + 5000);
      for (; at < end; ++at) body += client_line(tag, at) + "\n";
      auto r = http_request(port_, "POST", "/api/v1/collect/batch", body,
                            {{"Content-Type", "application/x-ndjson"}});
      ASSERT_TRUE(r && r->status == 200) << (r ? r->body : "none");
      ASSERT_EQ(nlohmann::json::parse(r->body)["rejected"], 0) << r->body;
    }
  }
  // The dump and status documents of a client tag.
  std::string state(const std::string& tag) {
    return get("/api/v1/dump?tag=" + tag + "&type=client") + "\n" +
           get("/api/v1/status?tag=" + tag + "&type=client");
  }
  // Polls `holds` every 20 ms until it is true or `timeout` passed; whether it became true.
  template <class Condition>
  static bool eventually(Condition holds, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      if (holds()) return true;
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // The client tags, sorted (the list comes in no particular order).
  std::vector<std::string> sorted_tags() {
    auto tags = nlohmann::json::parse(get("/api/v1/tags?type=client"))["tags"]
                    .get<std::vector<std::string>>();
    std::sort(tags.begin(), tags.end());
    return tags;
  }
  std::string tag_dir(const std::string& tag) const {
    return data_ + "/client/" + persistence::tag_dir_name(tag);
  }
  std::vector<std::string> segments(const std::string& tag) const {
    std::vector<std::string> out;
    if (!fs::exists(tag_dir(tag))) return out;
    for (const auto& e : fs::directory_iterator(tag_dir(tag))) out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  test::TempDir tmp_{"larkspur-persist-e2e"};
  std::string root_ = tmp_.path(), data_ = root_ + "/data";
  int port_ = 0;
  bool mounted_ = false;
  std::vector<std::unique_ptr<ServiceProcess>> procs_;
};

// A graceful restart gives back every tag's records, sequence numbering, totals and tag list,
// byte for byte; the next insert continues the numbering.
TEST_F(Persistence, RestartKeepsDumpStatusAndSequences) {
  const std::string storage = R"("client":{"buffer_length":500,"count":5})";
  ServiceProcess& first = start_ready(storage);
  insert("alpha", 0, 1300);  // the ring wrapped
  insert("beta", 0, 40);
  insert("-Mixed_case", 0, 3);  // a tag that is a poor file name
  std::string server_lines;
  for (int i = 1; i <= 30; ++i) {
    server_lines += test::payload_text<models::ServerStats>(
                        "alpha", {{"uptime_ms", std::to_string(i * 100)},
                                  {"packets_sent", std::to_string(i * i)}}) +
                    "\n";
  }
  auto posted = http_request(port_, "POST", "/api/v1/collect/batch", server_lines,
                             {{"Content-Type", "application/x-ndjson"}});
  ASSERT_TRUE(posted && posted->status == 200);
  const std::string server_state =
      get("/api/v1/dump?tag=alpha&type=server") + get("/api/v1/status?tag=alpha&type=server");
  const std::string before = state("alpha") + state("beta") + state("-Mixed_case");
  const auto tags_before = sorted_tags();
  stop(first);

  ServiceProcess& second = start_ready(storage);
  EXPECT_TRUE(second.wait_output("Persisted records restored")) << second.out();
  EXPECT_NE(second.out().find("client_tags=3 server_tags=1 records=573"), std::string::npos)
      << second.out();
  const std::string after = state("alpha") + state("beta") + state("-Mixed_case");
  EXPECT_EQ(sorted_tags(), tags_before);
  EXPECT_EQ(get("/api/v1/dump?tag=alpha&type=server") + get("/api/v1/status?tag=alpha&type=server"),
            server_state);
  EXPECT_TRUE(after == before) << first_difference(before, after);
  EXPECT_EQ(collect("alpha", 1300), R"({"sequence":1300,"status":"ok"})");
  stop(second);
}

// SIGKILL in the middle of a flood: every insert acknowledged a flush interval (plus the time a
// flush takes) before the kill is back after the restart.
TEST_F(Persistence, KillLosesNothingAcknowledgedBeforeTheLastFlush) {
  constexpr auto kFlush = std::chrono::milliseconds(100);
  const std::string storage = R"("client":{"buffer_length":100000})";
  ServiceProcess& first = start_ready(storage, kFlush.count());
  HttpConnection c(port_);
  ASSERT_TRUE(c.connected());
  std::vector<std::pair<std::uint64_t, Clock::time_point>> acked;
  const auto until = Clock::now() + std::chrono::milliseconds(1500);
  for (std::uint64_t i = 0; Clock::now() < until; ++i) {
    auto r = c.request("POST", "/api/v1/collect", client_line("flood", i),
                       {{"Content-Type", "application/json"}});
    ASSERT_TRUE(r && r->status == 202);
    acked.emplace_back(nlohmann::json::parse(r->body)["sequence"].get<std::uint64_t>(),
                       Clock::now());
  }
  first.signal(SIGKILL);
  const auto killed = Clock::now();
  ASSERT_TRUE(first.wait_exit().has_value());
  ASSERT_GT(acked.size(), 100u);

  // Acknowledged at least two intervals before the kill: a flush has started and ended since.
  std::uint64_t must_have = 0;
  for (const auto& [seq, at] : acked) {
    if (at + 2 * kFlush + std::chrono::milliseconds(400) <= killed) must_have = seq + 1;
  }
  ASSERT_GT(must_have, 0u);
  start_ready(storage, kFlush.count());
  const auto dump = nlohmann::json::parse(get("/api/v1/dump?tag=flood&type=client"));
  const auto& records = dump["records"];
  ASSERT_GE(records.size(), must_have) << "acknowledged " << acked.size();
  for (std::size_t i = 0; i < records.size(); ++i) EXPECT_EQ(records[i]["sequence"], i);
}

// Records acknowledged but not yet flushed are lost by SIGKILL, but their numbers are not given
// again: the restart continues above the synced mark and says which numbers it skipped, so a
// client resuming from the last number it saw misses nothing new. A clean stop skips nothing.
TEST_F(Persistence, KillNeverReusesAnAcknowledgedSequence) {
  const std::string storage = R"("client":{"buffer_length":1000})";
  ServiceProcess& first = start_ready(storage, 60000);  // nothing flushed before the kill
  std::uint64_t last = 0;
  for (std::uint64_t i = 0; i < 40; ++i) {
    last = nlohmann::json::parse(collect("kept", i))["sequence"].get<std::uint64_t>();
  }
  EXPECT_EQ(last, 39u);
  first.signal(SIGKILL);
  ASSERT_TRUE(first.wait_exit().has_value());

  ServiceProcess& second = start_ready(storage, 60000);
  const std::uint64_t next =
      nlohmann::json::parse(collect("kept", 40))["sequence"].get<std::uint64_t>();
  EXPECT_GT(next, last);
  EXPECT_TRUE(second.wait_output("Sequence numbers skipped after an unclean stop")) << second.out();
  stop(second);

  ServiceProcess& third = start_ready(storage, 60000);
  EXPECT_EQ(collect("kept", 41),
            R"({"sequence":)" + std::to_string(next + 1) + R"(,"status":"ok"})");
  stop(third);
  EXPECT_EQ(third.out().find("Sequence numbers skipped"), std::string::npos) << third.out();
}

// With flush_interval_ms 0 an insert is on disk before it is answered: SIGKILL right after the
// last answer loses nothing.
TEST_F(Persistence, SynchronousWritesSurviveKillImmediately) {
  const std::string storage = R"("client":{"buffer_length":1000})";
  ServiceProcess& first = start_ready(storage, 0);
  HttpConnection c(port_);
  ASSERT_TRUE(c.connected());
  for (std::uint64_t i = 0; i < 30; ++i) {
    auto r = c.request("POST", "/api/v1/collect", client_line("sync", i),
                       {{"Content-Type", "application/json"}});
    ASSERT_TRUE(r && r->status == 202);
  }
  insert("sync", 30, 20);
  first.signal(SIGKILL);
  ASSERT_TRUE(first.wait_exit().has_value());
  start_ready(storage, 0);
  const auto dump = nlohmann::json::parse(get("/api/v1/dump?tag=sync&type=client"));
  EXPECT_EQ(dump["records"].size(), 50u);
  EXPECT_EQ(collect("sync", 50), R"({"sequence":50,"status":"ok"})");  // nothing skipped
}

// With flush_interval_ms 0 a batch's inserts wait for their syncs off the worker thread: a
// /health asked while the batch is being stored (25 tags, so many files to sync) is answered
// before the batch, and the batch's records still survive SIGKILL right after its answer.
TEST_F(Persistence, SynchronousBatchDoesNotHoldOtherRequests) {
  ServiceProcess& p = start_ready(R"("client":{"buffer_length":1000})", 0);
  std::string body;
  for (std::uint64_t i = 0; i < 10000; ++i)
    body += client_line("t" + std::to_string(i % 25), i) + "\n";
  HttpConnection batch(port_);
  ASSERT_TRUE(batch.connected());
  ASSERT_TRUE(batch.send_raw(request_text("POST", "/api/v1/collect/batch", body,
                                          {{"Content-Type", "application/x-ndjson"}})));
  ASSERT_TRUE(p.wait_output("Actor task started", std::chrono::seconds(20))) << p.out();
  const auto health = http_request(port_, "GET", "/health");
  ASSERT_TRUE(health && health->status == 200);
  pollfd ready{batch.fd(), POLLIN, 0};
  EXPECT_EQ(::poll(&ready, 1, 0), 0) << "the batch was answered before /health";
  batch.read_timeout(std::chrono::seconds(120));
  const auto answer = batch.read_response();
  ASSERT_TRUE(answer && answer->status == 200) << (answer ? answer->body : "none");
  EXPECT_EQ(nlohmann::json::parse(answer->body)["rejected"], 0) << answer->body;
  p.signal(SIGKILL);
  ASSERT_TRUE(p.wait_exit().has_value());
  start_ready(R"("client":{"buffer_length":1000})", 0);
  const auto dump = nlohmann::json::parse(get("/api/v1/dump?tag=t24&type=client"));
  EXPECT_EQ(dump["records"].size(), 400u);
}

// A torn tail and a flipped bit are cut off with a WARN, keeping the records before them; a
// foreign file is moved aside (kept) with an ERROR and its tag starts empty.
TEST_F(Persistence, DamagedFilesAreSurvived) {
  const std::string storage = R"("client":{"buffer_length":1000})";  // one segment per tag here
  ServiceProcess& first = start_ready(storage);
  for (const char* tag : {"torn", "flipped", "foreign", "intact"}) insert(tag, 0, 50);
  const std::string intact = state("intact");
  stop(first);

  const std::string torn = segments("torn").at(0);
  fs::resize_file(torn, fs::file_size(torn) - 10);
  const std::string flipped = segments("flipped").at(0);
  {
    std::fstream f(flipped, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(fs::file_size(flipped) - 100));
    f.put('\x55');
  }
  const std::string foreign = segments("foreign").at(0);
  std::ofstream(foreign, std::ios::binary | std::ios::trunc) << std::string(4096, '\x01');

  ServiceProcess& second = start_ready(storage);
  EXPECT_TRUE(second.wait_output("Persisted records restored"));
  const std::string out = second.out();
  EXPECT_NE(
      out.find("WARN larkspur::persistence: Persisted segment damaged, tail cut off tag=torn"),
      std::string::npos)
      << out;
  EXPECT_NE(out.find("tail cut off tag=flipped"), std::string::npos) << out;
  EXPECT_NE(out.find("ERROR larkspur::persistence: Persisted file unreadable, moved aside "
                     "tag=foreign"),
            std::string::npos)
      << out;
  for (const char* tag : {"torn", "flipped"}) {
    const auto dump =
        nlohmann::json::parse(get(std::string("/api/v1/dump?type=client&tag=") + tag));
    EXPECT_EQ(dump["records"].size(), 49u) << tag;
    EXPECT_EQ(dump["records"].back()["sequence"], 48) << tag;
  }
  EXPECT_EQ(get("/api/v1/status?tag=foreign&type=client"), "{}");  // unknown tag
  EXPECT_TRUE(fs::exists(foreign + ".damaged"));
  const std::string intact_after = state("intact");
  EXPECT_TRUE(intact_after == intact) << first_difference(intact, intact_after);
  // Its records are gone, but not its numbers: they were handed out before the restart.
  EXPECT_EQ(collect("foreign", 0), R"({"sequence":50,"status":"ok"})");
  EXPECT_EQ(collect("torn", 49), R"({"sequence":50,"status":"ok"})");
  EXPECT_NE(second.out().find("Sequence numbers skipped after an unclean stop tag=torn "
                              "type=client first_skipped=49 last_skipped=49"),
            std::string::npos)
      << second.out();
  stop(second);
}

// A smaller buffer_length keeps each tag's newest records, with the totals of a recount (the
// same records inserted live into the smaller ring); a smaller count keeps the most recently
// seen tags and names the others in a WARN.
TEST_F(Persistence, ShrunkBufferAndCountAcrossRestarts) {
  ServiceProcess& first = start_ready(R"("client":{"buffer_length":100,"count":3})");
  for (const char* tag : {"t1", "t2", "t3"}) insert(tag, 0, 150);
  stop(first);

  const std::string small = R"("client":{"buffer_length":40,"count":2})";
  ServiceProcess& second = start_ready(small);
  EXPECT_TRUE(second.wait_output("Persisted records restored"));
  EXPECT_NE(second.out().find("left_on_disk=t1"), std::string::npos) << second.out();
  EXPECT_EQ(sorted_tags(), (std::vector<std::string>{"t2", "t3"}));
  EXPECT_EQ(get("/api/v1/status?tag=t1&type=client"), "{}");  // unknown tag
  EXPECT_FALSE(segments("t1").empty());                       // left on disk
  const std::string restored = state("t3");
  stop(second);

  // The reference: the same 150 records inserted live into a ring of 40, without persistence.
  port_ = free_port();
  ServiceProcess live(LARKSPUR_BINARY, R"({"network":{"port":)" + std::to_string(port_) +
                                           R"(},"storage":{"client":{"buffer_length":40}}})");
  ASSERT_TRUE(live.wait_ready(port_));
  insert("t3", 0, 150);
  const std::string recount = state("t3");
  EXPECT_TRUE(recount == restored) << first_difference(recount, restored);
  const auto dump = nlohmann::json::parse(get("/api/v1/dump?tag=t3&type=client"));
  EXPECT_EQ(dump["records"].front()["sequence"], 110);
}

// A tag left on disk over the tag limit comes back from its files when it reports again once a
// place is free: its records and numbering go on instead of starting afresh.
TEST_F(Persistence, TagLeftOnDiskComesBackWhenItReportsAgain) {
  ServiceProcess& first = start_ready(R"("client":{"buffer_length":100,"count":3})");
  for (const char* tag : {"t1", "t2", "t3"}) insert(tag, 0, 150);
  stop(first);

  ServiceProcess& second =
      start_ready(R"("client":{"buffer_length":100,"count":2,"idle_timeout":1})");
  EXPECT_NE(second.out().find("left_on_disk=t1"), std::string::npos) << second.out();
  // t2 and t3 retire after a second without records, which frees both places.
  ASSERT_TRUE(eventually([&] { return sorted_tags().empty(); }, std::chrono::seconds(15)))
      << second.out();
  EXPECT_EQ(collect("t1", 150), R"({"sequence":150,"status":"ok"})");
  EXPECT_TRUE(second.wait_output("Persisted tag restored")) << second.out();
  const auto status = nlohmann::json::parse(get("/api/v1/status?tag=t1&type=client"));
  EXPECT_EQ(status["metadata"]["count"], 100) << status.dump();
  EXPECT_EQ(status["metadata"]["max_sequence"], 150) << status.dump();
  stop(second);
}

// A second instance on the same directory refuses to start; so does one given a file.
TEST_F(Persistence, UnusableDirectoryIsAConfigurationError) {
  start_ready(R"("client":{"buffer_length":10})");
  ServiceProcess& second = start(R"("client":{"buffer_length":10})");
  EXPECT_EQ(second.wait_exit(), 1);
  EXPECT_NE(second.err().find("Configuration error: persistence.dir '" + data_ +
                              "' is locked by another running instance"),
            std::string::npos)
      << second.err();

  std::ofstream(root_ + "/plain-file") << "x";
  ServiceProcess& third = start(R"("client":{"buffer_length":10})", 1000, root_ + "/plain-file");
  EXPECT_EQ(third.wait_exit(), 1);
  EXPECT_NE(third.err().find("is not a directory"), std::string::npos) << third.err();
}

// Retiring an idle tag removes its records from disk: it does not come back after a restart.
TEST_F(Persistence, RetiredTagLeavesTheDisk) {
  const std::string storage = R"("client":{"buffer_length":10,"idle_timeout":1})";
  ServiceProcess& first = start_ready(storage);
  insert("brief", 0, 5);
  ASSERT_TRUE(first.wait_output("Evicted idle actor", std::chrono::seconds(5)));
  std::vector<std::string> record_files;
  for (const auto& f : segments("brief")) {
    if (f.ends_with(".seg") || f.ends_with(".jnl") || f.ends_with(".blk"))
      record_files.push_back(f);
  }
  EXPECT_TRUE(record_files.empty());
  stop(first);
  start_ready(storage);
  EXPECT_EQ(get("/api/v1/status?tag=brief&type=client"), "{}");  // unknown tag
}

// A full disk: writes fail loudly while inserts go on being answered from memory; once there is
// room again the files are rewritten whole, so a restart gives back every record.
TEST_F(Persistence, FullDiskFailsLoudlyAndResumes) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
  fs::create_directories(data_);
  if (::mount("tmpfs", data_.c_str(), "tmpfs", 0, "size=512k") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
  }
  mounted_ = true;
  const std::string storage = R"("client":{"buffer_length":20000})";
  ServiceProcess& first = start_ready(storage, 100);
  {
    std::ofstream ballast(data_ + "/ballast", std::ios::binary);
    ballast << std::string(400 * 1024, 'b');
  }
  insert("full", 0, 2000);  // about 320 KiB of records: more than the room left
  ASSERT_TRUE(first.wait_output("Persistence write failed", std::chrono::seconds(5)))
      << first.out();
  insert("full", 2000, 10);  // still answered
  const auto scrape = http_request(port_, "GET", "/metrics");
  ASSERT_TRUE(scrape.has_value());
  EXPECT_EQ(scrape->body.find("larkspur_persistence_write_errors_total 0"), std::string::npos);
  EXPECT_NE(scrape->body.find("larkspur_persistence_write_errors_total "), std::string::npos);
  fs::remove(data_ + "/ballast");
  // Once the retry interval has passed, the next insert hands the whole ring over: one record
  // at a time until the rewrite is logged.
  std::uint64_t next = 2010;
  ASSERT_TRUE(eventually(
      [&] {
        insert("full", next++, 1);
        return first.wait_output("Persistence resumed", std::chrono::milliseconds(200));
      },
      std::chrono::seconds(10)))
      << first.out();
  const std::string before = state("full");
  stop(first);
  EXPECT_NE(first.out().find("write_errors="), std::string::npos);

  start_ready(storage, 100);
  const std::string after = state("full");
  EXPECT_TRUE(after == before) << first_difference(before, after);
}

}  // namespace
}  // namespace larkspur::testing
