/*
 * Tests of the bounded channel, the Notifier and the one-shot on a single-threaded io_context. A
 * full try_send hands the item back, and queued items outlive the last sender. A blocked send
 * resumes once the receiver takes an item, and a dropped receiver completes parked sends as
 * Closed. Notifier waits can end by time-out or by notification, and a dropped one-shot sender
 * reads as an empty value. Several tests use run_one and restart so a task parks before the other
 * side acts.
 */
#include "util/channel.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "util/oneshot.hpp"

namespace asio = boost::asio;
using larkspur::util::make_channel;
using larkspur::util::make_oneshot;
using larkspur::util::Notifier;
using larkspur::util::ReceiveStatus;
using larkspur::util::SendStatus;

namespace {

// The Notifier wakes the receiver and runs on the context's executor; it is shared so the channel
// can keep it.
std::shared_ptr<Notifier> notifier(asio::io_context& ctx) {
  return std::make_shared<Notifier>(ctx.get_executor());
}

TEST(Channel, TrySendReportsFullAndKeepsTheItem) {
  asio::io_context ctx;
  auto [tx, rx] = make_channel<std::unique_ptr<int>>(2, notifier(ctx));
  auto a = std::make_unique<int>(1), b = std::make_unique<int>(2), c = std::make_unique<int>(3);
  EXPECT_EQ(tx.try_send(a), SendStatus::Queued);
  EXPECT_EQ(tx.try_send(b), SendStatus::Queued);
  // With capacity 2, the third item is refused. try_send takes the item by reference, so the
  // refused unique_ptr stays with the caller, as the next two checks show.
  EXPECT_EQ(tx.try_send(c), SendStatus::Full);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(*c, 3);
}

TEST(Channel, ReceiverDrainsQueuedItemsAfterLastSenderIsGone) {
  asio::io_context ctx;
  auto [tx, rx] = make_channel<int>(8, notifier(ctx));
  // The copy is a second sender, and the channel counts as closed only once both copies are reset.
  auto tx2 = tx;
  for (int i = 0; i < 3; ++i) {
    int v = i;
    ASSERT_EQ(tx2.try_send(v), SendStatus::Queued);
  }
  // Both senders are gone before the receiver runs, yet receive still yields the three queued
  // items before it yields an empty value.
  tx.reset();
  tx2.reset();
  std::vector<int> got;
  bool closed = false;
  asio::co_spawn(
      ctx,
      [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
        while (auto v = co_await rx.receive()) got.push_back(*v);
        // This is reached only when receive returns an empty optional after the queue is drained.
        closed = true;
      },
      asio::detached);
  ctx.run();
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(closed);
}

TEST(Channel, ReceiverWakesOnSendFromAnotherTask) {
  asio::io_context ctx;
  // Capacity 1 makes each of the sender's five sends wait until the receiver has taken the
  // previous item.
  auto [tx, rx] = make_channel<int>(1, notifier(ctx));
  std::vector<int> got;
  asio::co_spawn(
      ctx,
      [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
        while (auto v = co_await rx.receive()) got.push_back(*v);
      },
      asio::detached);
  asio::co_spawn(
      ctx,
      [tx = std::move(tx)]() mutable -> asio::awaitable<void> {
        for (int i = 0; i < 5; ++i) {
          EXPECT_EQ(co_await tx.send(i), SendStatus::Queued);  // waits for room
        }
      },
      asio::detached);
  ctx.run();
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(Channel, DroppedReceiverClosesSendersAndDropsItems) {
  asio::io_context ctx;
  auto [tx, rx] = make_channel<int>(1, notifier(ctx));
  int v = 1;
  ASSERT_EQ(tx.try_send(v), SendStatus::Queued);
  // The start value is Full, so a send that never completed fails the Closed check below.
  SendStatus blocked = SendStatus::Full;
  asio::co_spawn(
      ctx, [&, tx = tx]() -> asio::awaitable<void> { blocked = co_await tx.send(2); },
      asio::detached);
  ctx.run_one();  // the send parks
  { auto gone = std::move(rx); }
  // The context may have stopped after run_one, and restart lets run process what follows the
  // receiver's destruction.
  ctx.restart();
  ctx.run();
  EXPECT_EQ(blocked, SendStatus::Closed);
  int w = 3;
  // The single slot was already full, but try_send reports Closed, not Full, once the receiver is
  // gone.
  EXPECT_EQ(tx.try_send(w), SendStatus::Closed);
}

TEST(Notifier, WaitTimesOutWithoutNotification) {
  asio::io_context ctx;
  Notifier n(ctx.get_executor());
  // The optional stays empty if the wait never completes, which keeps that case apart from a false
  // result.
  std::optional<bool> r;
  asio::co_spawn(
      ctx, [&]() -> asio::awaitable<void> { r = co_await n.wait(std::chrono::milliseconds(5)); },
      asio::detached);
  ctx.run();
  EXPECT_EQ(r, false);
  // No one is waiting when notify is called, and the later one-hour wait still returns true. This
  // shows the notification is kept until the next wait.
  n.notify();
  asio::co_spawn(
      ctx, [&]() -> asio::awaitable<void> { r = co_await n.wait(std::chrono::hours(1)); },
      asio::detached);
  ctx.restart();
  ctx.run();
  EXPECT_EQ(r, true);
}

TEST(OneShot, DroppedSenderReadsAsClosed) {
  asio::io_context ctx;
  // The outer optional is empty if the receive never completed. The inner nullopt means the sender
  // went away without a value.
  std::optional<std::optional<int>> first, second;
  {
    auto [tx, rx] = make_oneshot<int>();
    asio::co_spawn(
        ctx,
        [&, rx = std::move(rx)]() mutable -> asio::awaitable<void> {
          first = co_await rx.receive();
        },
        asio::detached);
    auto [tx2, rx2] = make_oneshot<int>();
    asio::co_spawn(
        ctx,
        [&, rx2 = std::move(rx2)]() mutable -> asio::awaitable<void> {
          second = co_await rx2.receive();
        },
        asio::detached);
    // Each run_one runs one handler, which lets both receivers start and park before the sending
    // side acts.
    ctx.run_one();
    ctx.run_one();
    tx.send(7);
    // tx2 is dropped here without a value.
  }
  ctx.restart();
  ctx.run();
  EXPECT_EQ(first, std::optional<int>(7));
  ASSERT_TRUE(second.has_value());
  // The dropped sender tx2 completes its receiver with an empty value rather than leaving it
  // parked.
  EXPECT_EQ(*second, std::nullopt);
}

}  // namespace
