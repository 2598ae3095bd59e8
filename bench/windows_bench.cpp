// Time-window micro-benchmarks on a full default-sized client ring (691 200 records, one every
// 100 ms, wrapped): range and summary of a 60 s window (600 records), and the summary of the whole
// ring, and the series (600 buckets) of the whole ring and of its last hour, with ascending
// timestamps and with one timestamp out of order. Each is measured as the
// actor's share (its answer: a snapshot) and whole (the answer, then the read the requester
// finishes from the snapshot). Each reports allocs/op (alloc_counter.hpp).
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

// The records an answer selects, finishing its read here when `finish`.
std::uint64_t answered_records(DispatcherResponse<ClientStats>& r, bool finish) {
  if (auto* ok = std::get_if<response::Ok<ClientStats>>(&r)) {
    if (!finish) return record_count(ok->answer.pending->snapshot);
    return read_all(*ok->answer.pending).size();
  }
  if (auto* s = std::get_if<response::Summary<ClientStats>>(&r)) {
    if (!finish) return record_count(s->summary.pending->snapshot);
    return summarize_all(*s->summary.pending).records;
  }
  if (auto* s = std::get_if<response::Series<ClientStats>>(&r)) {
    if (!finish) return record_count(s->series.pending->snapshot);
    const auto series = series_all(*s->series.pending, s->series.points);
    std::uint64_t n = 0;
    for (const auto& b : series->second) n += b.run.window.records;
    return n;
  }
  return 0;
}

// Args: disorder (0/1), finish (0: the actor's answer only; 1: and the requester's read).
template <class Kind>
void run(benchmark::State& state, Kind kind) {
  auto actor = full_actor(state.range(0) != 0);
  const bool finish = state.range(1) != 0;
  std::uint64_t records = 0;
  AllocationsPerOp allocs(state);
  for (auto _ : state) {
    auto r = actor->handle(kind, Clock::time_point{});
    records = answered_records(r, finish);
    benchmark::DoNotOptimize(r);
  }
  state.counters["records"] = static_cast<double>(records);
}

void BM_RangeLastMinute(benchmark::State& state) {
  run(state, request::Range{kLastMinute, UINT64_MAX});
}
BENCHMARK(BM_RangeLastMinute)
    ->ArgNames({"disorder", "finish"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

void BM_SummaryLastMinute(benchmark::State& state) { run(state, request::Summary{kLastMinute}); }
BENCHMARK(BM_SummaryLastMinute)
    ->ArgNames({"disorder", "finish"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

void BM_SummaryWholeRing(benchmark::State& state) { run(state, request::Summary{Window{}}); }
BENCHMARK(BM_SummaryWholeRing)
    ->ArgNames({"disorder", "finish"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

// The series of the whole ring and of its last hour (36 000 records), in 600 buckets.
void BM_SeriesWholeRing(benchmark::State& state) { run(state, request::Series{Window{}, 600}); }
BENCHMARK(BM_SeriesWholeRing)
    ->ArgNames({"disorder", "finish"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

const Window kLastHour{WindowBound{WindowBound::Kind::Relative, 3600 * kSecond}, std::nullopt};
void BM_SeriesLastHour(benchmark::State& state) { run(state, request::Series{kLastHour, 600}); }
BENCHMARK(BM_SeriesLastHour)
    ->ArgNames({"disorder", "finish"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
