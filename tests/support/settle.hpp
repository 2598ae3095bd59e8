// Driving a storage engine on a single-threaded io_context by hand, for storage tests: run what
// is ready, and take a submitted request's answer. Header-only; used by the thread that owns the
// io_context.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <variant>

#include "storage/dispatcher.hpp"

namespace larkspur::test {

// Runs every handler of `ctx` that is ready, without waiting for timers.
inline void settle(boost::asio::io_context& ctx) {
  for (;;) {
    ctx.restart();
    if (ctx.poll() == 0) break;
  }
}

// The answer to `submission` once everything ready on `ctx` has run, waiting up to `timeout` for
// an answer that comes from another thread (an insert answered by the persistence flusher);
// nullopt when none came.
template <class Stats>
std::optional<storage::SendResult<Stats>> awaited_answer(
    boost::asio::io_context& ctx, typename storage::DispatcherHandle<Stats>::Submission submission,
    std::chrono::milliseconds timeout) {
  using Handle = storage::DispatcherHandle<Stats>;
  using Result = storage::SendResult<Stats>;
  if (auto* done = std::get_if<Result>(&submission)) return std::move(*done);
  auto out = std::make_shared<std::optional<Result>>();
  boost::asio::co_spawn(
      ctx,
      [out, rx = std::get<storage::ReplyReceiver<Stats>>(std::move(submission))]() mutable
      -> boost::asio::awaitable<void> { *out = co_await Handle::await_reply(std::move(rx)); },
      boost::asio::detached);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (settle(ctx); !*out && std::chrono::steady_clock::now() < deadline; settle(ctx)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the other thread's turn
  }
  return std::move(*out);
}

// The answer to `submission` once everything ready on `ctx` has run; nullopt when none came.
template <class Stats>
std::optional<storage::SendResult<Stats>> settled_answer(
    boost::asio::io_context& ctx,
    typename storage::DispatcherHandle<Stats>::Submission submission) {
  return awaited_answer<Stats>(ctx, std::move(submission), std::chrono::milliseconds(0));
}

}  // namespace larkspur::test
