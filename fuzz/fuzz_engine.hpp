// Support for the fuzz targets that need the service: a real client and server storage engine on
// a single-threaded io_context of their own, a way to run one task on it to completion, and a log
// sink that checks every line. Each FuzzEngine is used by one thread; build a fresh one per input
// so that a crash reproduces from that input alone.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <utility>

#include "logging/filter.hpp"
#include "logging/log.hpp"
#include "models/stats.hpp"
#include "service/app_state.hpp"
#include "storage/dispatcher.hpp"

namespace larkspur::fuzz {

// Every level enabled, JSON lines, each checked to be one JSON object; nothing is printed.
inline void install_checking_log_sink() {
  logging::configure_for_tests(logging::Format::Json, *logging::Filter::parse("trace"));
  logging::set_test_sink([](std::string_view line) {
    if (line.empty() || line.back() != '\n') std::abort();
    line.remove_suffix(1);
    if (line.find('\n') != std::string_view::npos) std::abort();
    if (!nlohmann::json::accept(line)) {
      std::fprintf(stderr, "log line is not JSON: %.*s\n", static_cast<int>(line.size()),
                   line.data());
      std::abort();
    }
  });
}

class FuzzEngine {
 public:
  FuzzEngine() {
    storage::DispatcherOptions o;
    o.max_tags = 3;
    o.buffer_length = 4;
    o.idle_timeout = std::chrono::milliseconds(0);  // no idle timers
    o.request_channel_size = 8;
    o.actor_channel_size = 8;
    auto state = std::make_shared<service::AppState>();
    state->client = storage::start_dispatcher<models::ClientStats>(ctx_.get_executor(), o);
    state->server = storage::start_dispatcher<models::ServerStats>(ctx_.get_executor(), o);
    state->retry_after_secs = 5;
    app_ = std::move(state);
  }

  // Drops the application state, which stops both dispatchers and their actors, and lets them end.
  ~FuzzEngine() {
    app_.reset();
    settle();
  }

  FuzzEngine(const FuzzEngine&) = delete;
  FuzzEngine& operator=(const FuzzEngine&) = delete;

  boost::asio::io_context& ctx() { return ctx_; }
  const service::SharedAppState& app() const { return app_; }

  // Runs `task` to completion. A task that stops making progress, or throws, is a finding.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    std::optional<T> out;
    std::exception_ptr error;
    bool done = false;
    boost::asio::co_spawn(ctx_, std::move(task), [&](std::exception_ptr e, T v) {
      error = e;
      if (!e) out.emplace(std::move(v));
      done = true;
    });
    settle();
    if (!done) {
      std::fprintf(stderr, "task did not complete with nothing left to run\n");
      std::abort();
    }
    if (error) {
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "task threw: %s\n", e.what());
      } catch (...) {
        std::fprintf(stderr, "task threw\n");
      }
      std::abort();
    }
    return std::move(*out);
  }

 private:
  // Runs every handler that is ready until none is left. (The dispatcher tasks keep the
  // io_context from running out of work, so it is polled rather than run.)
  void settle() {
    for (;;) {
      ctx_.restart();
      if (ctx_.poll() == 0) break;
    }
  }

  boost::asio::io_context ctx_;
  service::SharedAppState app_;
};

}  // namespace larkspur::fuzz
