// larkspur: the statistics collector service. Entry point: command line, configuration template,
// logging, configuration, then the service run on the runtime.
#include <malloc.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "cli/args.hpp"
#include "cli/config.hpp"
#include "logging/log.hpp"
#include "logging/request_id.hpp"
#include "main/service_run.hpp"
#include "util/version.hpp"

namespace {

constexpr std::string_view kTarget = "larkspur";

// The configuration file, or the defaults without one.
larkspur::util::Result<larkspur::cli::ResolvedConfig> obtain_config(
    const std::optional<std::string>& path) {
  using larkspur::cli::Config;
  Config config;
  if (path) {
    auto loaded = larkspur::cli::load_config(*path);
    if (!loaded) return larkspur::util::Err{loaded.error()};
    config = std::move(loaded.value());
  } else {
    config.apply_defaults();
  }
  return config.resolve();
}

// Memory freed after a large request (a batch body, a dump's pieces) goes back to the system:
// allocations above 128 KiB are mapped and unmapped on their own, and the heap's free top is
// returned beyond 128 KiB. Without this the allocator raises both thresholds after the first
// large free and keeps megabytes per thread that the held records never need.
void return_freed_memory() {
  constexpr int kThreshold = 128 * 1024;
  ::mallopt(M_MMAP_THRESHOLD, kThreshold);
  ::mallopt(M_TRIM_THRESHOLD, kThreshold);
}

}  // namespace

int main(int argc, char** argv) {
  return_freed_memory();
  namespace cli = larkspur::cli;
  namespace logging = larkspur::logging;

  auto parsed = cli::parse_args(argc, argv);
  if (auto* status = std::get_if<int>(&parsed)) return *status;
  const cli::Args args = std::get<cli::Args>(std::move(parsed));

  if (args.config && args.config->empty()) {
    cli::print_config_template();
    return 0;
  }

  const auto format =
      args.log_format == cli::LogFormat::Json ? logging::Format::Json : logging::Format::Pretty;
  if (!logging::install(format, logging::Filter::from_env(std::getenv("LARKSPUR_LOG")))) {
    std::fprintf(stderr, "Unable to install global subscriber\n");
    return 1;
  }
  LK_INFO(kTarget, "larkspur starting", {"version", larkspur::util::kVersion},
          {"git_sha", larkspur::util::kSourceRevision});
  const std::uint64_t seed = logging::request_id_seed();

  auto config = obtain_config(args.config);
  if (!config) {
    std::fprintf(stderr, "Configuration error: %s\n", config.error().c_str());
    return 1;
  }

  // One worker by default: a collect request costs less than waking another thread to hand it
  // over (README, Performance).
  const auto threads = cli::worker_threads(args, std::getenv("LARKSPUR_WORKER_THREADS"));
  if (!threads) {
    std::fprintf(stderr, "Configuration error: %s\n", threads.error().c_str());
    return 1;
  }
  LK_INFO(kTarget, "Runtime configuration loaded", {"worker_threads", threads.value()});
  boost::asio::io_context ioc(threads.value());
  int exit_status = 1;
  // The service run joins every task that logs (connections, dispatchers and their actors, the
  // persistence flusher) before it ends, so the runtime stops as soon as it has.
  boost::asio::co_spawn(ioc, larkspur::main::service_run(std::move(config.value()), seed),
                        [&](std::exception_ptr e, int status) {
                          if (e) {
                            std::fprintf(stderr, "Server error: %s\n",
                                         larkspur::logging::exception_text(e).c_str());
                            status = 1;
                          }
                          exit_status = status;
                          ioc.stop();
                        });

  std::vector<std::thread> workers;
  for (int i = 1; i < threads.value(); ++i) workers.emplace_back([&] { ioc.run(); });
  ioc.run();
  // The workers stopped with the runtime; joining them makes exit_status visible here.
  for (auto& w : workers) w.join();
  std::fflush(stdout);
  return exit_status;
}
