// Heap allocation counting for the micro-benchmarks: allocations_bench.cpp replaces the global
// operator new so that every allocation of the process is counted, and AllocationsPerOp reports
// the count made while a benchmark loop ran as the counter "allocs/op".
// The count is a relaxed atomic: exact for single-threaded benchmarks.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>

namespace larkspur::bench {

// Allocations made by the process so far.
std::uint64_t allocation_count();

// Construct before the benchmark loop; reports when destroyed after it.
class AllocationsPerOp {
 public:
  explicit AllocationsPerOp(benchmark::State& state) : state_(state), start_(allocation_count()) {}
  ~AllocationsPerOp() {
    const auto n = static_cast<double>(allocation_count() - start_);
    const auto iterations = static_cast<double>(state_.iterations());
    state_.counters["allocs/op"] = iterations > 0 ? n / iterations : 0;
  }
  AllocationsPerOp(const AllocationsPerOp&) = delete;
  AllocationsPerOp& operator=(const AllocationsPerOp&) = delete;

 private:
  benchmark::State& state_;
  const std::uint64_t start_;
};

}  // namespace larkspur::bench
