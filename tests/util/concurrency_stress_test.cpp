// Stress tests of the hand-off primitives under real concurrency: several threads run one
// io_context while tasks on strands of their own, and plain threads beside it, send, reply and
// notify. Each test checks what must hold however the threads interleave (every item delivered
// once and in order per sender, every reply at its own waiter on its own strand, no wake-up lost)
// and nothing about timing. A lost wake-up leaves a task parked for ever, which run_until_done
// turns into a failure. `make test-tsan` runs them under ThreadSanitizer.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "util/channel.hpp"
#include "util/notifier.hpp"
#include "util/oneshot.hpp"
#include "util/threaded_run.hpp"

namespace asio = boost::asio;
using larkspur::testing::run_until_done;
using larkspur::util::make_channel;
using larkspur::util::make_oneshot;
using larkspur::util::Notifier;
using larkspur::util::OneShotSender;
using larkspur::util::Receiver;
using larkspur::util::ReceiveStatus;
using larkspur::util::Sender;
using larkspur::util::SendStatus;

namespace {

constexpr int kThreads = 4;  // running the io_context

using TaskStrand = asio::strand<asio::io_context::executor_type>;

// An item of a channel: who sent it, and how many that sender sent before it.
struct Numbered {
  int sender = -1;
  int seq = 0;
};

// What a receiver saw: the next sequence number expected from each sender.
struct Arrivals {
  explicit Arrivals(int senders) : next(senders, 0) {}
  std::vector<int> next;
  long received = 0;
  int out_of_order = 0;  // items whose sender had an earlier or later one expected
  void take(const Numbered& n) {
    if (n.seq != next[n.sender]) ++out_of_order;
    next[n.sender] = n.seq + 1;
    ++received;
  }
};

// Sends `count` items as `sender` from a plain thread that runs no io_context: try_send, retried
// after a yield while the channel is full. False when the channel closed or stayed full beyond
// a bound no healthy receiver comes near.
bool send_from_plain_thread(const Sender<Numbered>& tx, int sender, int count) {
  constexpr long kMaxAttempts = 50'000'000;
  long attempts = 0;
  for (int seq = 0; seq < count; ++seq) {
    Numbered n{sender, seq};
    for (;;) {
      const SendStatus s = tx.try_send(n);
      if (s == SendStatus::Queued) break;
      if (s == SendStatus::Closed || ++attempts > kMaxAttempts) return false;
      std::this_thread::yield();
    }
  }
  return true;
}

// Senders on the io_context (each a task on its own strand, waiting for room with send()) and
// on plain threads (try_send) into one receiver task: every item arrives exactly once, each
// sender's in the order sent, and the receiver sees the channel close once the last sender is
// gone. A capacity of 1 makes nearly every send wait and every receive hand room to a waiting
// sender; a capacity above the total lets none wait.
TEST(ChannelStress, EveryItemArrivesOnceInOrderPerSender) {
  struct Case {
    const char* name;
    std::size_t capacity;
    int task_senders;
    int thread_senders;
    int items_per_sender;
  };
  const Case cases[] = {
      {"capacity 1, senders on the io_context", 1, 6, 0, 1500},
      {"capacity 1, senders on the io_context and plain threads", 1, 4, 2, 1500},
      {"capacity 8, senders on the io_context and plain threads", 8, 4, 2, 3000},
      {"capacity beyond every item: no sender waits", 1 << 16, 4, 2, 3000},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const int senders = tc.task_senders + tc.thread_senders;
    asio::io_context ctx(kThreads);
    const TaskStrand receiver_strand = asio::make_strand(ctx);
    auto [tx, rx] =
        make_channel<Numbered>(tc.capacity, std::make_shared<Notifier>(receiver_strand));
    Arrivals arrivals(senders);
    bool closed = false;
    asio::co_spawn(
        receiver_strand,
        [&arrivals, &closed, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
          while (auto n = co_await rx.receive()) arrivals.take(*n);
          closed = true;
        },
        asio::detached);
    std::vector<SendStatus> task_results(tc.task_senders, SendStatus::Full);
    for (int s = 0; s < tc.task_senders; ++s) {
      asio::co_spawn(
          asio::make_strand(ctx),
          [&task_results, s, count = tc.items_per_sender, tx = tx]() -> asio::awaitable<void> {
            SendStatus last = SendStatus::Queued;
            for (int seq = 0; seq < count && last == SendStatus::Queued; ++seq) {
              const Numbered n{s, seq};
              last = co_await tx.send(n);
            }
            task_results[s] = last;
          },
          asio::detached);
    }
    std::vector<std::thread> plain;
    std::vector<char> plain_ok(tc.thread_senders, 0);
    for (int t = 0; t < tc.thread_senders; ++t) {
      plain.emplace_back([&plain_ok, t, s = tc.task_senders + t, count = tc.items_per_sender,
                          tx = tx] { plain_ok[t] = send_from_plain_thread(tx, s, count); });
    }
    tx.reset();  // the tasks and threads hold the only senders now
    ASSERT_TRUE(run_until_done(ctx, kThreads)) << "a task was never resumed";
    for (auto& t : plain) t.join();

    for (int s = 0; s < tc.task_senders; ++s) EXPECT_EQ(task_results[s], SendStatus::Queued);
    for (int t = 0; t < tc.thread_senders; ++t) EXPECT_TRUE(plain_ok[t]) << "plain sender " << t;
    EXPECT_EQ(arrivals.received, static_cast<long>(senders) * tc.items_per_sender);
    EXPECT_EQ(arrivals.out_of_order, 0);
    for (int s = 0; s < senders; ++s) EXPECT_EQ(arrivals.next[s], tc.items_per_sender);
    EXPECT_TRUE(closed);
  }
}

// The receiver goes away while senders wait for room: every waiting send completes (Closed), the
// items received are each sender's first ones in order, and nothing is received twice.
TEST(ChannelStress, ReceiverGoneCompletesEveryWaitingSend) {
  constexpr int kSenders = 6;
  constexpr int kReceiveBeforeLeaving = 600;
  constexpr int kMaxItems = 1'000'000;  // per sender: far beyond what fits before the receiver goes
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    asio::io_context ctx(kThreads);
    const TaskStrand receiver_strand = asio::make_strand(ctx);
    auto [tx, rx] =
        make_channel<Numbered>(1 + round % 3, std::make_shared<Notifier>(receiver_strand));
    Arrivals arrivals(kSenders);
    asio::co_spawn(
        receiver_strand,
        [&arrivals, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
          Receiver<Numbered> mine = std::move(rx);
          while (arrivals.received < kReceiveBeforeLeaving) {
            auto n = co_await mine.receive();
            if (!n) break;
            arrivals.take(*n);
          }
        },  // `mine` is destroyed here, with whatever is still queued
        asio::detached);
    std::vector<SendStatus> last(kSenders, SendStatus::Full);
    for (int s = 0; s < kSenders; ++s) {
      asio::co_spawn(
          asio::make_strand(ctx),
          [&last, s, tx = tx]() -> asio::awaitable<void> {
            SendStatus status = SendStatus::Queued;
            for (int seq = 0; seq < kMaxItems && status == SendStatus::Queued; ++seq) {
              const Numbered n{s, seq};
              status = co_await tx.send(n);
            }
            last[s] = status;
          },
          asio::detached);
    }
    tx.reset();
    ASSERT_TRUE(run_until_done(ctx, kThreads)) << "a waiting send was never completed";
    for (int s = 0; s < kSenders; ++s) EXPECT_EQ(last[s], SendStatus::Closed) << "sender " << s;
    EXPECT_EQ(arrivals.received, kReceiveBeforeLeaving);
    EXPECT_EQ(arrivals.out_of_order, 0);
  }
}

// A request: a number, and where its answer goes.
struct Request {
  int value = 0;
  OneShotSender<int> reply;
};

// Client tasks send requests through one channel to a server task, as handlers talk to the
// dispatcher, and each waits for its one-shot answer: every client gets the answer to its own
// request, resumed on its own strand.
TEST(OneShotStress, EveryClientGetsItsOwnAnswerOnItsOwnStrand) {
  constexpr int kClients = 8;
  constexpr int kRequestsPerClient = 1000;
  asio::io_context ctx(kThreads);
  const TaskStrand server_strand = asio::make_strand(ctx);
  auto [tx, rx] = make_channel<Request>(4, std::make_shared<Notifier>(server_strand));
  asio::co_spawn(
      server_strand,
      [rx = std::move(rx)]() mutable -> asio::awaitable<void> {
        while (auto r = co_await rx.receive()) r->reply.send(r->value * 3 + 1);
      },
      asio::detached);
  struct Tally {
    int right = 0;
    int wrong = 0;
    int off_strand = 0;
  };
  std::vector<Tally> tallies(kClients);
  for (int c = 0; c < kClients; ++c) {
    const TaskStrand mine = asio::make_strand(ctx);
    asio::co_spawn(
        mine,
        [&tallies, c, mine, tx = tx]() -> asio::awaitable<void> {
          Tally& t = tallies[c];
          for (int i = 0; i < kRequestsPerClient; ++i) {
            const int value = c * kRequestsPerClient + i;
            // (Named locals: GCC 12 mishandles aggregate temporaries in co_await operands.)
            auto oneshot = make_oneshot<int>();
            Request request{value, std::move(oneshot.first)};
            if (co_await tx.send(std::move(request)) != SendStatus::Queued) break;
            const auto got = co_await oneshot.second.receive();
            if (!mine.running_in_this_thread()) ++t.off_strand;
            ++(got == value * 3 + 1 ? t.right : t.wrong);
          }
        },
        asio::detached);
  }
  tx.reset();
  ASSERT_TRUE(run_until_done(ctx, kThreads)) << "a client was never answered";
  for (int c = 0; c < kClients; ++c) {
    SCOPED_TRACE(c);
    EXPECT_EQ(tallies[c].right, kRequestsPerClient);
    EXPECT_EQ(tallies[c].wrong, 0);
    EXPECT_EQ(tallies[c].off_strand, 0);
  }
}

// Answers sent or dropped by plain threads while the waiting tasks park or are about to: each
// waiter resumes exactly once, on its own strand, with its own value, or with nullopt when the
// sender was dropped without one.
TEST(OneShotStress, AnswersFromPlainThreadsReachEveryWaiter) {
  constexpr int kPairs = 6000;
  constexpr int kAnswerThreads = 3;
  asio::io_context ctx(kThreads);
  std::vector<OneShotSender<int>> senders;
  std::vector<std::optional<int>> got(kPairs);
  std::vector<int> resumed(kPairs, 0), off_strand(kPairs, 0);
  for (int i = 0; i < kPairs; ++i) {
    auto [tx, rx] = make_oneshot<int>();
    senders.push_back(std::move(tx));
    const TaskStrand mine = asio::make_strand(ctx);
    asio::co_spawn(
        mine,
        [&got, &resumed, &off_strand, i, mine,
         rx = std::move(rx)]() mutable -> asio::awaitable<void> {
          got[i] = co_await rx.receive();
          ++resumed[i];
          if (!mine.running_in_this_thread()) ++off_strand[i];
        },
        asio::detached);
  }
  // Every third sender is dropped without a value.
  auto answer = [&senders](int first) {
    for (int i = first; i < kPairs; i += kAnswerThreads) {
      if (i % 3 == 0) {
        OneShotSender<int> dropped = std::move(senders[i]);
      } else {
        senders[i].send(i * 7);
      }
    }
  };
  std::vector<std::thread> answerers;
  for (int t = 0; t < kAnswerThreads; ++t) answerers.emplace_back(answer, t);
  const bool done = run_until_done(ctx, kThreads);
  for (auto& t : answerers) t.join();
  ASSERT_TRUE(done) << "a waiter was never resumed";
  int wrong = 0, not_once = 0, off = 0;
  for (int i = 0; i < kPairs; ++i) {
    const std::optional<int> want = i % 3 == 0 ? std::nullopt : std::optional<int>(i * 7);
    wrong += got[i] != want;
    not_once += resumed[i] != 1;
    off += off_strand[i];
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(not_once, 0);
  EXPECT_EQ(off, 0);
}

// Rounds of ping-pong between plain threads and tasks: a thread publishes round r and notifies
// once, then waits for its task to acknowledge r before the next round. Each round's only
// notification races the task's check and its wait (or the wait's time-out), so a notification
// lost there leaves the task waiting for ever, which run_until_done reports. With time-outs a
// lost notification only delays the task; that case checks that time-outs and notifications
// racing each other resume each wait exactly once.
TEST(NotifierStress, NoNotificationIsLost) {
  struct Case {
    const char* name;
    std::optional<std::chrono::steady_clock::duration> timeout;
  };
  const Case cases[] = {
      {"waits without a time-out", std::nullopt},
      {"waits whose time-outs race the notifications", std::chrono::microseconds(20)},
  };
  constexpr int kPairs = 4;
  constexpr int kRounds = 2000;
  struct Pair {
    std::shared_ptr<Notifier> notifier;
    std::atomic<int> published{0};
    std::atomic<int> acknowledged{0};
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    asio::io_context ctx(kThreads);
    std::vector<Pair> pairs(kPairs);
    for (Pair& pair : pairs) {
      const TaskStrand strand = asio::make_strand(ctx);
      pair.notifier = std::make_shared<Notifier>(strand);
      asio::co_spawn(
          strand,
          [&pair, timeout = tc.timeout]() -> asio::awaitable<void> {
            for (int r = 1; r <= kRounds; ++r) {
              while (pair.published.load() < r) co_await pair.notifier->wait(timeout);
              pair.acknowledged.store(r);
            }
          },
          asio::detached);
    }
    std::atomic<bool> abandon{false};  // set when a task is stuck, so the threads end too
    std::vector<std::thread> publishers;
    for (Pair& pair : pairs) {
      publishers.emplace_back([&pair, &abandon] {
        for (int r = 1; r <= kRounds; ++r) {
          pair.published.store(r);
          pair.notifier->notify();
          while (pair.acknowledged.load() < r) {
            if (abandon.load()) return;
            std::this_thread::yield();
          }
        }
      });
    }
    const bool done = run_until_done(ctx, kThreads);
    abandon.store(true);
    for (auto& t : publishers) t.join();
    ASSERT_TRUE(done) << "a task missed a notification";
    for (const Pair& pair : pairs) EXPECT_EQ(pair.acknowledged.load(), kRounds);
  }
}

}  // namespace
