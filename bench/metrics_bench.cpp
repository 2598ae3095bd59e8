// What counting one answer costs the request path: RequestCounters::count with the clock read
// the server adds, on one thread and on two threads counting the same route (the shared-line
// worst case). Compare with the CPU time of a collect request (bench/run.sh, "lk cpu").
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "metrics/metrics.hpp"

namespace {

using namespace larkspur;
using Clock = std::chrono::steady_clock;

metrics::RequestCounters& counters() {
  static metrics::RequestCounters c(
      "bench", std::vector<std::string>{"/health", "/api/v1/collect", "/api/v1/tags"});
  return c;
}

void BM_CountAnswer(benchmark::State& state) {
  auto& c = counters();
  const Clock::time_point received = Clock::now();
  for (auto _ : state) {
    c.count(1, metrics::Method::Post, 202, Clock::now() - received);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CountAnswer)->Threads(1)->Threads(2);

}  // namespace
