// Micro-benchmarks of the payload parser and the record document writer, with allocs/op
// (alloc_counter.hpp). The parser reads most texts with simdjson alone; a text it refuses, and a
// text with a member written -0, also take the exact pass (json/object_reader.hpp).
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

const std::string kServerPayload =
    R"({"tag":"bench-run-0001","timestamp":"2024-01-01T00:00:00.123456789Z","event":"stats",)"
    R"("uptime_ms":123456,"packets_received":1000,"packets_sent":998,"invalid_key":0,)"
    R"("decode_error":0,"recv_error":0,"send_error":0})";

void parse_loop(benchmark::State& state, const std::string& payload) {
  AllocationsPerOp allocs(state);
  for (auto _ : state) {
    auto r = larkspur::models::parse_stats_payload(payload);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}

void BM_ParseClientPayload(benchmark::State& state) { parse_loop(state, kClientPayload); }
BENCHMARK(BM_ParseClientPayload);

void BM_ParseServerPayload(benchmark::State& state) { parse_loop(state, kServerPayload); }
BENCHMARK(BM_ParseServerPayload);

// Valid JSON that matches neither record type (an extra key).
void BM_ParseRejectedPayload(benchmark::State& state) {
  parse_loop(state, kClientPayload.substr(0, kClientPayload.size() - 1) + R"(,"x":1})");
}
BENCHMARK(BM_ParseRejectedPayload);

// Not JSON: a trailing comma before the closing brace, found at the end of the text.
void BM_ParseInvalidJsonPayload(benchmark::State& state) {
  parse_loop(state, kClientPayload.substr(0, kClientPayload.size() - 1) + ",}");
}
BENCHMARK(BM_ParseInvalidJsonPayload);

// A counter written -0, which takes the exact pass before it is refused.
void BM_ParseNegativeZeroPayload(benchmark::State& state) {
  std::string payload = kClientPayload;
  payload.replace(payload.find(R"("lost":2)"), 8, R"("lost":-0)");
  parse_loop(state, payload);
}
BENCHMARK(BM_ParseNegativeZeroPayload);

template <class Payload>
void append_document_loop(benchmark::State& state, const std::string& text) {
  const auto parsed = larkspur::models::parse_stats_payload(text);
  const auto& p = std::get<Payload>(parsed.value());
  std::string out;
  std::uint64_t seq = 0;
  AllocationsPerOp allocs(state);
  for (auto _ : state) {
    out.clear();
    larkspur::models::append_record_document(out, p.stats, p.tag, seq++);
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_AppendClientRecordDocument(benchmark::State& state) {
  append_document_loop<larkspur::models::ClientPayload>(state, kClientPayload);
}
BENCHMARK(BM_AppendClientRecordDocument);

void BM_AppendServerRecordDocument(benchmark::State& state) {
  append_document_loop<larkspur::models::ServerPayload>(state, kServerPayload);
}
BENCHMARK(BM_AppendServerRecordDocument);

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
