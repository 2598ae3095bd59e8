// Snapshots are read on other threads while the ring's owner goes on inserting, evicting and
// sealing: the blocks a snapshot names stay whole and unchanged (run under ThreadSanitizer in the
// sanitizer stage).
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "storage/snapshot.hpp"
#include "storage/tag_buffer.hpp"
#include "storage/window_select.hpp"

namespace larkspur::storage {
namespace {

using models::ClientStats;

// This is what the owner hands the reader. Both snapshots are taken at one moment, along with the
// count and oldest sequence they must show.
struct Handed {
  SnapshotRead<ClientStats> all;     // every held record
  SnapshotRead<ClientStats> recent;  // the last 300 timestamps
  std::uint64_t count = 0;
  std::uint64_t first = 0;  // sequence of the oldest held
};

// 12000 inserts into 1500 slots make the ring evict repeatedly while a snapshot is handed over
// every 37th insert.
TEST(SnapshotThreads, ReadersDecodeWhileTheOwnerInsertsAndEvicts) {
  constexpr std::uint64_t kCapacity = 1500;
  constexpr std::uint64_t kInserts = 12000;
  std::mutex mu;
  std::condition_variable ready;
  std::deque<Handed> queue;
  bool done = false;

  std::vector<std::string> failures;
  std::thread reader([&] {
    std::vector<Record<ClientStats>> piece;
    for (;;) {
      Handed h;
      {
        std::unique_lock lk(mu);
        // The reader returns only once done is set and the queue is drained, so every handed
        // snapshot gets checked.
        ready.wait(lk, [&] { return done || !queue.empty(); });
        if (queue.empty()) return;
        h = std::move(queue.front());
        queue.pop_front();
      }
      const auto records = read_all(h.all);
      bool ok = records.size() == h.count && (records.empty() || records[0].sequence == h.first);
      for (std::size_t i = 1; ok && i < records.size(); ++i) {
        // The owner sets sent to ten times the insert index, and the ring numbers records from 0.
        // This check therefore ties each decoded record to its own sequence.
        ok = records[i].sequence == records[i - 1].sequence + 1 &&
             records[i].data.sent == records[i].sequence * 10;
      }
      const WindowSummary<ClientStats> s = summarize_all(h.recent);
      // Reading the same snapshot in pieces must give the same total count.
      RecordStream<ClientStats> stream(h.all, h.count);
      std::uint64_t streamed = 0;
      while (stream.next(piece)) streamed += piece.size();
      // The summary of the recent snapshot must count exactly as many records as that snapshot
      // selects.
      ok = ok && streamed == h.count && s.records == count_selected(h.recent);
      if (!ok) {
        std::lock_guard lk(mu);
        failures.push_back("snapshot of " + std::to_string(h.count) + " from " +
                           std::to_string(h.first));
      }
    }
  });

  TagBuffer<ClientStats> ring(kCapacity, Clock::time_point{});
  for (std::uint64_t i = 0; i < kInserts; ++i) {
    ClientStats s;
    s.timestamp = static_cast<std::int64_t>(i);
    s.uptime_ms = 1000 * i;
    s.sent = 10 * i;
    s.rtt_avg_ns = 1000 + i % 97;
    ring.insert(s, Clock::time_point{});
    if (i % 37 == 0) {
      // This covers timestamps from 300 before the newest onward, with an open end.
      const TimeRange recent{static_cast<std::int64_t>(i) - 300, std::nullopt};
      // Both snapshots, the count and the oldest sequence are taken before the next insert, so
      // they describe the same ring state.
      Handed h{ring.take(0, ring.count()), ring.take_window(recent, UINT64_MAX), ring.count(),
               ring.oldest_sequence()};
      std::lock_guard lk(mu);
      queue.push_back(std::move(h));
      ready.notify_one();
    }
  }
  {
    std::lock_guard lk(mu);
    done = true;
  }
  // done is set under the lock before this notify, so the waiting reader cannot miss it.
  ready.notify_one();
  reader.join();
  EXPECT_TRUE(failures.empty()) << failures.size() << " bad snapshots, first: " << failures[0];
}

}  // namespace
}  // namespace larkspur::storage
