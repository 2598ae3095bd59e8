// Live tail micro-benchmark: inserts into one tag through a dispatcher and its actor (64 at a
// time, on one thread) while 0, 1 or 100 watchers follow the tag. Each watcher is a task on the
// same thread that takes its records as a watch stream's task does (without writing events), so
// the figure is the engine's insert rate with the offers, wake-ups and takes the watchers cost.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <vector>

#include "logging/log.hpp"
#include "storage/dispatcher.hpp"
#include "storage/watchers.hpp"

namespace {

namespace asio = boost::asio;
using larkspur::models::ClientStats;
using namespace larkspur::storage;

ClientStats sample(std::uint64_t i) {
  ClientStats s;
  s.uptime_ms = 1000 * i;
  s.sent = 10 * i;
  return s;
}

// Takes the queue's records until it ends or is closed; counts them.
asio::awaitable<void> consume(std::shared_ptr<WatchQueue<ClientStats>> queue,
                              std::shared_ptr<std::uint64_t> taken) {
  std::vector<Record<ClientStats>> batch;
  while (!queue->gone()) {
    const WatchTake t = queue->take(batch);
    *taken += batch.size();
    if (batch.empty() && t.end != WatchEnd::Open) break;
    if (batch.empty()) co_await queue->notifier().wait();
  }
}

void BM_WatchedInsert(benchmark::State& state) {
  const int watchers = static_cast<int>(state.range(0));
  constexpr int kBatch = 64;
  larkspur::logging::configure_for_tests(larkspur::logging::Format::Json,
                                         *larkspur::logging::Filter::parse("off"));
  asio::io_context ctx;
  DispatcherOptions o;
  o.buffer_length = 4096;
  o.idle_timeout = std::chrono::milliseconds(0);
  auto handle = std::make_shared<DispatcherHandle<ClientStats>>(
      start_dispatcher<ClientStats>(ctx.get_executor(), o));
  auto settle = [&] {
    ctx.restart();
    while (ctx.poll() > 0) ctx.restart();
  };
  auto insert = [&](std::uint64_t i) {
    asio::co_spawn(
        ctx,
        [handle, s = sample(i)]() -> asio::awaitable<void> {
          RequestKind<ClientStats> kind = request::Insert<ClientStats>{s};
          std::string tag = "bench";
          benchmark::DoNotOptimize(co_await handle->send(std::move(tag), std::move(kind)));
        },
        asio::detached);
  };
  insert(0);
  settle();

  auto taken = std::make_shared<std::uint64_t>(0);
  std::vector<std::shared_ptr<WatchQueue<ClientStats>>> queues;
  for (int w = 0; w < watchers; ++w) {
    auto q = std::make_shared<WatchQueue<ClientStats>>(
        std::make_shared<larkspur::util::Notifier>(ctx.get_executor()));
    queues.push_back(q);
    asio::co_spawn(
        ctx,
        [handle, q]() -> asio::awaitable<void> {
          RequestKind<ClientStats> kind = request::Watch<ClientStats>{q, std::nullopt};
          std::string tag = "bench";
          co_await handle->send(std::move(tag), std::move(kind));
        },
        asio::detached);
    asio::co_spawn(ctx, consume(q, taken), asio::detached);
  }
  settle();

  std::uint64_t i = 1;
  for (auto _ : state) {
    for (int k = 0; k < kBatch; ++k) insert(i++);
    settle();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["delivered/insert"] =
      static_cast<double>(*taken) / static_cast<double>(state.iterations() * kBatch);
  for (auto& q : queues) q->close();
  handle.reset();
  ctx.restart();
  ctx.run();
}
BENCHMARK(BM_WatchedInsert)->Arg(0)->Arg(1)->Arg(100);

}  // namespace
