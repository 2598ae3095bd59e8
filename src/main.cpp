// larkspur: the statistics collector service. Entry point: command line, configuration template,
// logging, configuration, then the service run on the runtime.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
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

// Worker threads of the runtime, from LARKSPUR_WORKER_THREADS (1 to 64); nullopt when the value
// is not such a number. The default is one: a collect request costs less than waking another
// thread to hand it over, so on a small machine one worker serves the most requests (README,
// Performance).
std::optional<int> runtime_threads(const char* env) {
  if (env == nullptr || *env == '\0') return 1;
  const std::string_view text(env);
  int n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc{} || end != text.data() + text.size() || n < 1 || n > 64) {
    return std::nullopt;
  }
  return n;
}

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

}  // namespace

int main(int argc, char** argv) {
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

  const auto threads = runtime_threads(std::getenv("LARKSPUR_WORKER_THREADS"));
  if (!threads) {
    std::fprintf(stderr,
                 "Configuration error: LARKSPUR_WORKER_THREADS must be a number from 1 to 64\n");
    return 1;
  }
  boost::asio::io_context ioc(*threads);
  int exit_status = 1;
  std::mutex mu;
  std::condition_variable done_cv;
  bool done = false;
  boost::asio::co_spawn(ioc, larkspur::main::service_run(std::move(config.value()), seed),
                        [&](std::exception_ptr e, int status) {
                          if (e) {
                            std::fprintf(stderr, "Server error: %s\n",
                                         larkspur::logging::exception_text(e).c_str());
                            status = 1;
                          }
                          std::lock_guard lk(mu);
                          exit_status = status;
                          done = true;
                          done_cv.notify_all();
                        });

  std::vector<std::thread> workers;
  for (int i = 1; i < *threads; ++i) workers.emplace_back([&] { ioc.run(); });
  // Once the service run has ended, tasks still finishing (actors draining) get a moment, then
  // the runtime stops.
  std::thread watchdog([&] {
    std::unique_lock lk(mu);
    done_cv.wait(lk, [&] { return done; });
    if (exit_status != 0) {
      ioc.stop();
      return;
    }
    if (!done_cv.wait_for(lk, std::chrono::seconds(2), [&] { return ioc.stopped(); })) {
      ioc.stop();
    }
  });
  ioc.run();
  {
    std::lock_guard lk(mu);
    done = true;
    done_cv.notify_all();
  }
  for (auto& w : workers) w.join();
  watchdog.join();
  std::fflush(stdout);
  return exit_status;
}
