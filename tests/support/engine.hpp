// A real client and server storage engine for in-process tests: both dispatchers on one
// single-threaded io_context, behind the AppState the front ends take, and a way to run a task on
// that io_context to completion. Header-only; an Engine is used by the one thread that made it.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "http/router.hpp"
#include "models/stats.hpp"
#include "service/app_state.hpp"
#include "storage/dispatcher.hpp"
#include "support/settle.hpp"

namespace larkspur::test {

namespace asio = boost::asio;

// Room for `max_tags` tags of 8 records each, no idle timers, channels of 16.
inline storage::DispatcherOptions small_storage(std::uint64_t max_tags = 4) {
  storage::DispatcherOptions o;
  o.max_tags = max_tags;
  o.buffer_length = 8;
  o.idle_timeout = std::chrono::milliseconds(0);  // no idle timers
  o.request_channel_size = 16;
  o.actor_channel_size = 16;
  return o;
}

// A real client and server dispatcher on one single-threaded io_context.
class Engine {
 public:
  explicit Engine(storage::DispatcherOptions options = small_storage()) {
    auto state = std::make_shared<service::AppState>();
    state->client = storage::start_dispatcher<models::ClientStats>(ctx_.get_executor(), options);
    state->server = storage::start_dispatcher<models::ServerStats>(ctx_.get_executor(), options);
    app_ = std::move(state);
  }
  ~Engine() {
    app_.reset();
    settle();
  }

  // Runs every handler that is ready, without waiting. (The dispatcher tasks keep the
  // io_context from running out of work, so it is driven step by step rather than with run().)
  void settle() { test::settle(ctx_); }

  // Runs until `done()` holds; gives up after about `limit` of waiting for I/O.
  template <class Pred>
  bool drive_until(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      ctx_.restart();
      ctx_.run_one_for(std::chrono::milliseconds(10));
    }
    settle();
    return true;
  }

  asio::io_context& ctx() { return ctx_; }
  asio::any_io_executor executor() { return ctx_.get_executor(); }
  const service::SharedAppState& app() const { return app_; }

  // The same engine behind an AppState that carries `secret`.
  service::SharedAppState app_with_secret(std::optional<std::string> secret) const {
    auto state = std::make_shared<service::AppState>(*app_);
    state->mcp_secret = std::move(secret);
    return state;
  }

  // Runs `task` to completion (and whatever is ready after it).
  template <class T>
  T run(asio::awaitable<T> task) {
    std::optional<T> out;
    std::exception_ptr error;
    bool done = false;
    asio::co_spawn(ctx_, std::move(task), [&](std::exception_ptr e, T v) {
      error = e;
      if (!e) out.emplace(std::move(v));
      done = true;
    });
    if (!drive_until([&] { return done; }, std::chrono::seconds(60))) {
      throw std::runtime_error("task did not complete");
    }
    if (error) std::rethrow_exception(error);
    return std::move(*out);
  }

  void run(asio::awaitable<void> task) {
    bool done = false;
    std::exception_ptr error;
    asio::co_spawn(ctx_, std::move(task), [&](std::exception_ptr e) {
      error = e;
      done = true;
    });
    if (!drive_until([&] { return done; }, std::chrono::seconds(60))) {
      throw std::runtime_error("task did not complete");
    }
    if (error) std::rethrow_exception(error);
  }

 private:
  asio::io_context ctx_;
  service::SharedAppState app_;
};

// The router's answer to `ctx`, run on `engine`, with a streamed body gathered into its body.
inline http::Response routed(Engine& engine, http::Router& router, http::RequestContext& ctx) {
  http::Response r = engine.run(router.handle(ctx));
  if (r.chunks) {
    std::string piece;
    for (bool more = true; more;) {
      piece.clear();
      more = r.chunks(piece);
      r.body += piece;
    }
    r.chunks = nullptr;
  }
  return r;
}

}  // namespace larkspur::test
