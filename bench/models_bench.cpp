// Micro-benchmarks of the payload parser and the record document writer, with allocs/op
// (alloc_counter.hpp).
#include <benchmark/benchmark.h>

#include <string>

#include "alloc_counter.hpp"
#include "models/stats.hpp"
#include "util/time.hpp"

namespace {

using larkspur::bench::AllocationsPerOp;

const std::string kClientPayload =
    R"({"tag":"bench-run-0001","timestamp":"2024-01-01T00:00:00.123456789Z","event":"stats",)"
    R"("uptime_ms":123456,"sent":1000,"received":998,"rtt_avg_ns":250000,"rtt_min_ns":120000,)"
    R"("rtt_max_ns":900000,"lost":2,"reordered":0,"duplicated":0,"too_low":0,"too_high":0,)"
    R"("send_error":0,"recv_error":0,"icmp_port_unreachable":0,"icmp_host_unreachable":0,)"
    R"("icmp_network_unreachable":0})";

void BM_ParseClientPayload(benchmark::State& state) {
  AllocationsPerOp allocs(state);
  for (auto _ : state) {
    auto r = larkspur::models::parse_stats_payload(kClientPayload);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kClientPayload.size()));
}
BENCHMARK(BM_ParseClientPayload);

void BM_ParseRejectedPayload(benchmark::State& state) {
  const std::string payload = kClientPayload.substr(0, kClientPayload.size() - 1) + R"(,"x":1})";
  AllocationsPerOp allocs(state);
  for (auto _ : state) {
    auto r = larkspur::models::parse_stats_payload(payload);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ParseRejectedPayload);

void BM_AppendClientRecordDocument(benchmark::State& state) {
  const auto parsed = larkspur::models::parse_stats_payload(kClientPayload);
  const auto& p = std::get<larkspur::models::ClientPayload>(parsed.value());
  std::string out;
  std::uint64_t seq = 0;
  AllocationsPerOp allocs(state);
  for (auto _ : state) {
    out.clear();
    larkspur::models::append_record_document(out, p.stats, p.tag, seq++);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_AppendClientRecordDocument);

void BM_ParseTimestamp(benchmark::State& state) {
  AllocationsPerOp allocs(state);
  for (auto _ : state) {
    auto r = larkspur::util::parse_timestamp("2024-01-01T02:00:00.123456789+02:00");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ParseTimestamp);

void BM_AppendTimestamp(benchmark::State& state) {
  std::string out;
  std::int64_t n = 1'704'067'200'123'456'789;
  AllocationsPerOp allocs(state);
  for (auto _ : state) {
    out.clear();
    larkspur::util::append_timestamp(out, n++);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_AppendTimestamp);

}  // namespace
