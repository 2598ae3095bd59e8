// Storage engine micro-benchmarks: ring insert and selections, resident memory of a lightly used
// default-sized ring, and the request round trip through a dispatcher and an actor.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <memory>
#include <vector>

#include "logging/log.hpp"
#include "storage/dispatcher.hpp"
#include "storage/tag_buffer.hpp"

namespace {

namespace asio = boost::asio;
using larkspur::models::ClientStats;
using namespace larkspur::storage;

ClientStats sample(std::uint64_t i) {
  ClientStats s;
  s.uptime_ms = 1000 * i;
  s.sent = 10 * i;
  s.received = 9 * i;
  s.lost = i;
  return s;
}

TagBuffer<ClientStats> filled(std::uint64_t capacity, std::uint64_t inserts) {
  TagBuffer<ClientStats> b(capacity, Clock::now());
  for (std::uint64_t i = 0; i < inserts; ++i) b.insert(sample(i), Clock::time_point{});
  return b;
}

// Steady state: every insert evicts, subtracts one interval and adds one.
void BM_InsertFullRing(benchmark::State& state) {
  const auto capacity = static_cast<std::uint64_t>(state.range(0));
  auto b = filled(capacity, capacity);
  std::uint64_t i = capacity;
  for (auto _ : state) {
    benchmark::DoNotOptimize(b.insert(sample(i++), Clock::time_point{}));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InsertFullRing)->Arg(1024)->Arg(691200);

void BM_Newest(benchmark::State& state) {
  auto b = filled(691200, 100000);
  const auto limit = static_cast<std::uint64_t>(state.range(0));
  for (auto _ : state) benchmark::DoNotOptimize(b.newest(limit));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Newest)->Arg(1)->Arg(100)->Arg(10000);

void BM_Dump(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  auto b = filled(n, n + n / 2);  // wrapped, so the copy is two runs
  for (auto _ : state) benchmark::DoNotOptimize(b.dump());
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Dump)->Arg(691200);

std::size_t resident_bytes() {
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  return static_cast<std::size_t>(resident) * 4096;
}

// Resident bytes per default-capacity ring holding a few records (reported as a counter).
void BM_ResidentPerLightRing(benchmark::State& state) {
  constexpr int kRings = 64;
  double per_ring = 0;
  for (auto _ : state) {
    const std::size_t before = resident_bytes();
    std::vector<std::unique_ptr<TagBuffer<ClientStats>>> rings;
    for (int r = 0; r < kRings; ++r) {
      rings.push_back(std::make_unique<TagBuffer<ClientStats>>(691200, Clock::now()));
      for (int i = 0; i < 5; ++i) rings.back()->insert(sample(i), Clock::time_point{});
    }
    per_ring = static_cast<double>(resident_bytes() - before) / kRings;
  }
  state.counters["resident_bytes_per_ring"] = per_ring;
}
BENCHMARK(BM_ResidentPerLightRing)->Iterations(1);

// Requests through handle -> dispatcher -> actor -> reply, on one thread, `batch` at a time.
void BM_DispatcherRoundTrip(benchmark::State& state) {
  const int batch = static_cast<int>(state.range(0));
  larkspur::logging::configure_for_tests(larkspur::logging::Format::Json,
                                         *larkspur::logging::Filter::parse("off"));
  asio::io_context ctx;
  DispatcherOptions o;
  o.buffer_length = 4096;
  o.idle_timeout = std::chrono::milliseconds(0);
  auto handle = std::make_shared<DispatcherHandle<ClientStats>>(
      start_dispatcher<ClientStats>(ctx.get_executor(), o));
  std::uint64_t i = 0;
  for (auto _ : state) {
    for (int k = 0; k < batch; ++k) {
      asio::co_spawn(
          ctx,
          [handle, s = sample(i++)]() -> asio::awaitable<void> {
            RequestKind<ClientStats> kind = request::Insert<ClientStats>{s};
            std::string tag = "bench";
            benchmark::DoNotOptimize(co_await handle->send(std::move(tag), std::move(kind)));
          },
          asio::detached);
    }
    ctx.restart();
    while (ctx.poll() > 0) ctx.restart();
  }
  state.SetItemsProcessed(state.iterations() * batch);
  handle.reset();
  ctx.restart();
  ctx.run();
}
BENCHMARK(BM_DispatcherRoundTrip)->Arg(1)->Arg(64);

}  // namespace
