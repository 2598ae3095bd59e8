#include "storage/watchers.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "logging/log.hpp"
#include "storage/dispatcher.hpp"
#include "storage/tag_buffer.hpp"

namespace larkspur::storage {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using S = models::ClientStats;
using Records = std::vector<Record<S>>;

S stats(std::uint64_t uptime_ms) {
  S s;
  s.uptime_ms = uptime_ms;
  return s;
}

std::vector<std::uint64_t> sequences(const Records& records) {
  std::vector<std::uint64_t> out;
  for (const auto& r : records) out.push_back(r.sequence);
  return out;
}

std::vector<std::uint64_t> span(std::uint64_t first, std::uint64_t last) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t s = first; s <= last; ++s) out.push_back(s);
  return out;
}

class WatchersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::configure_for_tests(logging::Format::Json, *logging::Filter::parse("off"));
  }

  std::shared_ptr<WatchQueue<S>> queue(std::size_t capacity = kWatcherQueueCapacity) {
    return std::make_shared<WatchQueue<S>>(std::make_shared<util::Notifier>(ctx_.get_executor()),
                                           capacity);
  }

  // Whether the queue's consumer would be woken now (a notification is pending).
  bool notified(WatchQueue<S>& q) {
    std::optional<bool> out;
    asio::co_spawn(
        ctx_, [&]() -> asio::awaitable<void> { out = co_await q.notifier().wait(1ms); },
        asio::detached);
    for (int i = 0; i < 100 && !out; ++i) {
      ctx_.restart();
      ctx_.run_one_for(10ms);
    }
    return out.value_or(false);
  }

  // Stores one record and offers it to `set`, as the tag actor does.
  void insert(TagBuffer<S>& buffer, WatcherSet<S>& set) {
    const auto report = buffer.insert(stats(buffer.next_sequence() + 1), Clock::now());
    if (!set.empty()) set.publish(buffer.newest_record());
  }

  asio::io_context ctx_;
};

// A watcher gets the held records from its start, then every later record: none missing, none
// twice, whatever its start is relative to the held range (4..11 of a ring of 8).
// An idle consumer is woken by the first record; one that has just taken records (and is
// sending them) only once its queue is half full, so that a busy tag's records gather.
TEST_F(WatchersTest, ConsumerIsWokenByTheFirstRecordOrOnceHalfFullWhileSending) {
  auto q = queue(8);
  Records batch;
  EXPECT_EQ(q->offer({0, stats(1)}), WatchQueue<S>::Offer::Queued);
  EXPECT_TRUE(notified(*q));
  q->take(batch);
  ASSERT_EQ(sequences(batch), span(0, 0));
  for (std::uint64_t s = 1; s <= 3; ++s) {
    q->offer({s, stats(1)});
    EXPECT_FALSE(notified(*q)) << "woken by record " << s;
  }
  q->offer({4, stats(1)});  // the fourth of eight
  EXPECT_TRUE(notified(*q));
  q->take(batch);
  EXPECT_EQ(sequences(batch), span(1, 4));
  q->take(batch);  // nothing: the consumer goes idle
  EXPECT_TRUE(batch.empty());
  q->offer({5, stats(1)});
  EXPECT_TRUE(notified(*q));
}

TEST_F(WatchersTest, HeldThenLiveWithoutGapOrDuplicate) {
  struct Case {
    std::optional<std::uint64_t> from;
    std::vector<std::uint64_t> expected;
  };
  const std::vector<Case> cases{
      {std::nullopt, span(12, 16)},  // live only
      {0, span(4, 16)},              // below the held range: from the oldest held
      {6, span(6, 16)},              // inside
      {11, span(11, 16)},            // the newest
      {12, span(12, 16)},            // the next
      {14, span(14, 16)},            // above: waits for it
  };
  for (const auto& c : cases) {
    TagBuffer<S> buffer(8);
    WatcherSet<S> set;
    for (int i = 0; i < 12; ++i) insert(buffer, set);
    auto q = queue();
    Records got = read_all(set.add(q, c.from, buffer));
    for (int i = 0; i < 5; ++i) insert(buffer, set);
    Records live;
    EXPECT_EQ(q->take(live).end, WatchEnd::Open);
    got.insert(got.end(), live.begin(), live.end());
    EXPECT_EQ(sequences(got), c.expected) << "from " << c.from.value_or(999);
  }
}

// A full queue ends the watcher at the first record it could not take, after the records it
// holds; the actor drops it and the others go on.
TEST_F(WatchersTest, OverflowEndsTheWatcherAsLaggedWithTheNextSequence) {
  TagBuffer<S> buffer(64);
  WatcherSet<S> set;
  auto slow = queue(4);
  auto fast = queue(64);
  set.add(slow, std::nullopt, buffer);
  set.add(fast, std::nullopt, buffer);
  for (int i = 0; i < 6; ++i) insert(buffer, set);
  EXPECT_EQ(set.size(), 1u);

  Records got;
  EXPECT_EQ(slow->take(got).end, WatchEnd::Open);
  EXPECT_EQ(sequences(got), span(0, 3));
  const WatchTake end = slow->take(got);
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(end.end, WatchEnd::Lagged);
  EXPECT_EQ(end.next_sequence, 4u);

  fast->take(got);
  EXPECT_EQ(sequences(got), span(0, 5));
}

// The actor's watchers are retired when it stops, after what they still hold; a consumer that
// has gone is dropped at the next record, and its queue keeps nothing.
TEST_F(WatchersTest, RetirementAndGoneConsumers) {
  auto kept = queue();
  auto left = queue();
  {
    TagBuffer<S> buffer(8);
    WatcherSet<S> set;
    set.add(kept, std::nullopt, buffer);
    set.add(left, std::nullopt, buffer);
    insert(buffer, set);
    left->close();
    insert(buffer, set);
    EXPECT_EQ(set.size(), 1u);
  }
  Records got;
  EXPECT_EQ(kept->take(got).end, WatchEnd::Open);
  EXPECT_EQ(sequences(got), span(0, 1));
  EXPECT_EQ(kept->take(got).end, WatchEnd::Retired);
  EXPECT_TRUE(left->gone());
  EXPECT_EQ(left->take(got).end, WatchEnd::Open);
  EXPECT_TRUE(got.empty());
}

TEST_F(WatchersTest, SlotsCapWatchersUntilOneEnds) {
  WatcherSlots slots(2);
  auto a = slots.try_acquire("10.0.0.1");
  auto b = slots.try_acquire("10.0.0.2");
  ASSERT_TRUE(a.slot && b.slot);
  EXPECT_EQ(slots.try_acquire("10.0.0.3").full, WatcherSlots::Full::Process);
  EXPECT_EQ(slots.try_acquire("10.0.0.3").slot, nullptr);
  a.slot.reset();
  EXPECT_NE(slots.try_acquire("10.0.0.3").slot, nullptr);
  EXPECT_EQ(WatcherSlots().try_acquire("10.0.0.1").slot != nullptr, kMaxWatchers > 0);
}

// One peer holds at most its share: beyond it that peer is refused while another still gets a
// slot; a slot it gives back is its own again. The process cap is reported before the share.
TEST_F(WatchersTest, EachPeerHoldsAtMostItsShare) {
  WatcherSlots slots(5, 3);
  std::vector<WatcherSlots::Slot> a;
  for (int i = 0; i < 3; ++i) {
    auto g = slots.try_acquire("127.0.0.1");
    ASSERT_EQ(g.full, WatcherSlots::Full::None);
    a.push_back(std::move(g.slot));
  }
  auto refused = slots.try_acquire("127.0.0.1");
  EXPECT_EQ(refused.full, WatcherSlots::Full::Peer);
  EXPECT_EQ(refused.slot, nullptr);
  EXPECT_EQ(slots.held_by("127.0.0.1"), 3u);
  EXPECT_EQ(slots.in_use(), 3u);

  auto b = slots.try_acquire("127.0.0.2");
  EXPECT_EQ(b.full, WatcherSlots::Full::None);
  EXPECT_NE(b.slot, nullptr);
  EXPECT_EQ(slots.held_by("127.0.0.2"), 1u);

  a.pop_back();
  EXPECT_EQ(slots.held_by("127.0.0.1"), 2u);
  auto again = slots.try_acquire("127.0.0.1");
  EXPECT_EQ(again.full, WatcherSlots::Full::None);

  // 5 taken: the process cap answers, whichever peer asks.
  auto c = slots.try_acquire("127.0.0.3");
  ASSERT_NE(c.slot, nullptr);
  EXPECT_EQ(slots.try_acquire("127.0.0.4").full, WatcherSlots::Full::Process);
  EXPECT_EQ(slots.try_acquire("127.0.0.1").full, WatcherSlots::Full::Process);

  a.clear();
  again.slot.reset();
  b.slot.reset();
  c.slot.reset();
  EXPECT_EQ(slots.in_use(), 0u);
  EXPECT_EQ(slots.held_by("127.0.0.1"), 0u);
  EXPECT_EQ(kMaxWatchersPerPeer, 100u);
}

// Through the real engine: a watcher of a tag that has no actor yet gets its records once the
// first insert starts the actor, a watcher resuming mid-way gets the held ones first, and both
// see "retired" when the idle actor is retired. Pending watchers whose consumer has gone are
// dropped.
TEST_F(WatchersTest, EngineFollowsATagByNameUntilItRetires) {
  DispatcherOptions o;
  o.buffer_length = 16;
  o.idle_timeout = 60ms;
  auto handle = start_dispatcher<S>(ctx_.get_executor(), o);

  auto ask = [&](std::string tag, RequestKind<S> kind) {
    auto out = std::make_shared<std::optional<SendResult<S>>>();
    asio::co_spawn(
        ctx_,
        [out, &handle, tag, kind = std::move(kind)]() mutable -> asio::awaitable<void> {
          *out = co_await handle.send(std::move(tag), std::move(kind));
        },
        asio::detached);
    for (int i = 0; i < 1000 && !*out; ++i) ctx_.run_for(1ms);
    EXPECT_TRUE(*out);
    return std::move(**out);
  };
  auto held = [](const SendResult<S>& r) {
    const auto* ok = std::get_if<response::Ok<S>>(&std::get<0>(r));
    EXPECT_NE(ok, nullptr);
    return ok == nullptr ? std::vector<std::uint64_t>{999} : sequences(ok->answer.records);
  };

  auto early = queue();
  auto gone = queue();
  EXPECT_TRUE(held(ask("t", request::Watch<S>{early, std::nullopt})).empty());
  EXPECT_TRUE(held(ask("t", request::Watch<S>{gone, std::nullopt})).empty());
  gone->close();
  auto other = queue();
  EXPECT_TRUE(held(ask("u", request::Watch<S>{other, std::nullopt})).empty());
  for (std::uint64_t i = 1; i <= 3; ++i) ask("t", request::Insert<S>{stats(i)});

  auto resumed = queue();
  EXPECT_EQ(held(ask("t", request::Watch<S>{resumed, 1})), span(1, 2));
  ask("t", request::Insert<S>{stats(4)});

  Records got;
  early->take(got);
  EXPECT_EQ(sequences(got), span(0, 3));
  resumed->take(got);
  EXPECT_EQ(sequences(got), span(3, 3));

  WatchTake end;
  for (int i = 0; i < 300 && end.end == WatchEnd::Open; ++i) {
    ctx_.run_for(5ms);
    end = early->take(got);
  }
  EXPECT_EQ(end.end, WatchEnd::Retired);
  EXPECT_EQ(resumed->take(got).end, WatchEnd::Retired);
  EXPECT_EQ(other->take(got).end, WatchEnd::Open);  // its tag never had an actor

  handle.reset();
  for (int i = 0; i < 100 && other->take(got).end == WatchEnd::Open; ++i) ctx_.run_for(1ms);
  EXPECT_EQ(other->take(got).end, WatchEnd::Retired);  // the engine stopped
}

}  // namespace
}  // namespace larkspur::storage
