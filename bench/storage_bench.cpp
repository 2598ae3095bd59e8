// Storage engine micro-benchmarks: ring insert and selections, the actor's status answer,
// resident memory of a lightly used default-sized ring, and the request round trip through a
// dispatcher and an actor. Each reports allocs/op (alloc_counter.hpp).
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <memory>
#include <vector>

#include "alloc_counter.hpp"
#include "logging/log.hpp"
#include "storage/dispatcher.hpp"
#include "storage/tag_actor.hpp"
#include "storage/tag_buffer.hpp"

namespace {

namespace asio = boost::asio;
using larkspur::models::ClientStats;
using namespace larkspur::storage;
using larkspur::bench::AllocationsPerOp;

constexpr std::uint64_t kDefaultCapacity = 691200;  // storage.client.buffer_length
constexpr std::uint64_t kHeld = 200000;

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
  AllocationsPerOp allocs(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(b.insert(sample(i++), Clock::time_point{}));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InsertFullRing)->Arg(1024)->Arg(kDefaultCapacity);

// A ring that is still filling up (no eviction): the first writes into fresh slots.
void BM_InsertFilling(benchmark::State& state) {
  TagBuffer<ClientStats> b(kDefaultCapacity, Clock::now());
  std::uint64_t i = 0;
  AllocationsPerOp allocs(state);
  for (auto _ : state) {
    if (b.count() == b.capacity()) {
      state.PauseTiming();
      b = TagBuffer<ClientStats>(kDefaultCapacity, Clock::now());
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(b.insert(sample(i++), Clock::time_point{}));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InsertFilling);

// The actor's Status answer (totals and metadata) on a ring holding 200 000 records.
void BM_ActorStatus(benchmark::State& state) {
  larkspur::logging::configure_for_tests(larkspur::logging::Format::Json,
                                         *larkspur::logging::Filter::parse("info"));
  TagActor<ClientStats> actor("bench", kDefaultCapacity, std::chrono::milliseconds(0),
                              Clock::now());
  for (std::uint64_t i = 0; i < kHeld; ++i) {
    actor.handle(request::Insert<ClientStats>{sample(i)}, Clock::time_point{});
  }
  AllocationsPerOp allocs(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(actor.handle(request::Status{}, Clock::time_point{}));
  }
}
BENCHMARK(BM_ActorStatus);

// Newest(limit) on a ring holding 200 000 records.
void BM_Newest(benchmark::State& state) {
  auto b = filled(kDefaultCapacity, kHeld);
  const auto limit = static_cast<std::uint64_t>(state.range(0));
  AllocationsPerOp allocs(state);
  for (auto _ : state) benchmark::DoNotOptimize(b.newest(limit));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Newest)->Arg(1)->Arg(100)->Arg(10000);

// The Dump selection (a copy of every record held) of 200 000 records, in a default-capacity
// ring (one run) and in a full, wrapped ring of that size (two runs).
void BM_DumpSelection(benchmark::State& state) {
  const auto capacity = static_cast<std::uint64_t>(state.range(0));
  auto b = filled(capacity, capacity == kHeld ? kHeld + kHeld / 2 : kHeld);
  AllocationsPerOp allocs(state);
  for (auto _ : state) benchmark::DoNotOptimize(b.dump());
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(b.count()));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(b.count()) *
                          static_cast<std::int64_t>(sizeof(Record<ClientStats>)));
}
BENCHMARK(BM_DumpSelection)->Arg(kDefaultCapacity)->Arg(kHeld)->Unit(benchmark::kMillisecond);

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
      rings.push_back(std::make_unique<TagBuffer<ClientStats>>(kDefaultCapacity, Clock::now()));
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
  const std::uint64_t allocs_before = larkspur::bench::allocation_count();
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
  // Per request, including the benchmark's own task and its request kind.
  state.counters["allocs/op"] =
      static_cast<double>(larkspur::bench::allocation_count() - allocs_before) /
      static_cast<double>(state.iterations() * batch);
  handle.reset();
  ctx.restart();
  ctx.run();
}
BENCHMARK(BM_DispatcherRoundTrip)->Arg(1)->Arg(64);

}  // namespace
