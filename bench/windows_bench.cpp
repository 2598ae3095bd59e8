// Time-window micro-benchmarks on a full default-sized client ring (691 200 records, one every
// 100 ms, wrapped): range and summary of a 60 s window (600 records) through the actor's answer,
// and the summary of the whole ring, with ascending timestamps (binary search) and with one
// timestamp out of order (a scan of every record). Each reports allocs/op (alloc_counter.hpp).
#include <benchmark/benchmark.h>

#include <memory>

#include "alloc_counter.hpp"
#include "logging/log.hpp"
#include "storage/tag_actor.hpp"

namespace {

using larkspur::bench::AllocationsPerOp;
using larkspur::models::ClientStats;
using namespace larkspur::storage;

constexpr std::uint64_t kCapacity = 691200;  // storage.client.buffer_length
constexpr std::int64_t kStepNanos = 100'000'000;
constexpr std::int64_t kSecond = 1'000'000'000;

// An actor whose ring is full and wrapped; with `disorder`, one record steps back in time.
std::unique_ptr<TagActor<ClientStats>> full_actor(bool disorder) {
  larkspur::logging::configure_for_tests(larkspur::logging::Format::Json,
                                         *larkspur::logging::Filter::parse("info"));
  auto actor = std::make_unique<TagActor<ClientStats>>("bench", kCapacity,
                                                       std::chrono::milliseconds(0), Clock::now());
  const std::uint64_t inserts = kCapacity + kCapacity / 3;
  for (std::uint64_t i = 0; i < inserts; ++i) {
    ClientStats s;
    s.timestamp = 1'704'067'200 * kSecond + static_cast<std::int64_t>(i) * kStepNanos;
    if (disorder && i == inserts - kCapacity / 2) s.timestamp -= kSecond;
    s.uptime_ms = 100 * i;
    s.sent = 10 * i;
    s.received = 9 * i + i % 7;
    s.lost = i - i % 7;
    s.rtt_avg_ns = 1'000'000 + (i * 7919) % 500'000;
    s.rtt_min_ns = s.rtt_avg_ns / 2;
    s.rtt_max_ns = s.rtt_avg_ns * 2;
    actor->handle(request::Insert<ClientStats>{s}, Clock::time_point{});
  }
  return actor;
}

const Window kLastMinute{WindowBound{WindowBound::Kind::Relative, 60 * kSecond},
                         WindowBound{WindowBound::Kind::Relative, 0}};

std::uint64_t answered_records(const DispatcherResponse<ClientStats>& r) {
  if (const auto* ok = std::get_if<response::Ok<ClientStats>>(&r)) return ok->answer.count;
  if (const auto* s = std::get_if<response::Summary<ClientStats>>(&r)) {
    return s->summary.summary.records;
  }
  return 0;
}

template <class Kind>
void run(benchmark::State& state, bool disorder, Kind kind) {
  auto actor = full_actor(disorder);
  std::uint64_t records = 0;
  AllocationsPerOp allocs(state);
  for (auto _ : state) {
    auto r = actor->handle(kind, Clock::time_point{});
    records = answered_records(r);
    benchmark::DoNotOptimize(r);
  }
  state.counters["records"] = static_cast<double>(records);
}

void BM_RangeLastMinute(benchmark::State& state) {
  run(state, state.range(0) != 0, request::Range{kLastMinute, UINT64_MAX});
}
BENCHMARK(BM_RangeLastMinute)->ArgName("disorder")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_SummaryLastMinute(benchmark::State& state) {
  run(state, state.range(0) != 0, request::Summary{kLastMinute});
}
BENCHMARK(BM_SummaryLastMinute)->ArgName("disorder")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_SummaryWholeRing(benchmark::State& state) {
  run(state, state.range(0) != 0, request::Summary{Window{}});
}
BENCHMARK(BM_SummaryWholeRing)->ArgName("disorder")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
