// Collect through the API's router in process, without the network: one record per request
// (POST /api/v1/collect) against 1000 per request (POST /api/v1/collect/batch), over a real
// storage engine on one thread. Items are records, so the items/s of the two compare directly;
// bench/batch.sh measures the same over HTTP.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <string>

#include "handlers/rest.hpp"
#include "logging/filter.hpp"
#include "logging/log.hpp"
#include "service/app_state.hpp"
#include "storage/dispatcher.hpp"

namespace {

namespace asio = boost::asio;
using namespace larkspur;
using verb = boost::beast::http::verb;

// A client payload with every field of the schema table, for one of 10 tags.
std::string payload(std::uint64_t i) {
  return R"({"tag":"bench-)" + std::to_string(i % 10) +
         R"(","timestamp":"2024-01-01T00:00:00.123456789Z","event":"stats","uptime_ms":)" +
         std::to_string(i) + R"(,"sent":)" + std::to_string(10 * i) + R"(,"received":)" +
         std::to_string(9 * i) +
         R"(,"rtt_avg_ns":1500000,"rtt_min_ns":900000,"rtt_max_ns":3000000,"lost":1,)"
         R"("reordered":0,"duplicated":0,"too_low":0,"too_high":0,"send_error":0,)"
         R"("recv_error":0,"icmp_port_unreachable":0,"icmp_host_unreachable":0,)"
         R"("icmp_network_unreachable":0})";
}

// The router over a real engine (10 tags of 4096 records, default channels) on `ctx`.
struct Api {
  asio::io_context ctx;
  http::Router router;
  Api() {
    logging::configure_for_tests(logging::Format::Json, *logging::Filter::parse("off"));
    storage::DispatcherOptions o;
    o.buffer_length = 4096;
    o.idle_timeout = std::chrono::milliseconds(0);
    auto state = std::make_shared<service::AppState>();
    state->client = storage::start_dispatcher<models::ClientStats>(ctx.get_executor(), o);
    state->server = storage::start_dispatcher<models::ServerStats>(ctx.get_executor(), o);
    handlers::add_rest_routes(router, state);
  }
  // Sends one request and runs the engine until it is answered.
  void post(const char* target, const char* content_type, const std::string& body) {
    auto ctx_req = std::make_shared<http::RequestContext>();
    ctx_req->request.method(verb::post);
    ctx_req->request.target(target);
    ctx_req->request.version(11);
    ctx_req->request.set("Content-Type", content_type);
    ctx_req->request.body() = body;
    ctx_req->request.prepare_payload();
    bool done = false;
    asio::co_spawn(
        ctx,
        [this, ctx_req, &done]() -> asio::awaitable<void> {
          const http::Response r = co_await router.handle(*ctx_req);
          benchmark::DoNotOptimize(r.status);
          done = true;
        },
        asio::detached);
    while (!done) {
      ctx.restart();
      ctx.run_one();
    }
  }
};

void BM_CollectOneByOne(benchmark::State& state) {
  Api api;
  std::uint64_t i = 0;
  for (auto _ : state) api.post("/api/v1/collect", "application/json", payload(i++));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CollectOneByOne);

void BM_CollectBatch(benchmark::State& state) {
  const auto lines = static_cast<std::uint64_t>(state.range(0));
  Api api;
  std::string body;
  for (std::uint64_t i = 0; i < lines; ++i) body += payload(i) + "\n";
  for (auto _ : state) api.post("/api/v1/collect/batch", "application/x-ndjson", body);
  state.SetItemsProcessed(state.iterations() * lines);
}
BENCHMARK(BM_CollectBatch)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
