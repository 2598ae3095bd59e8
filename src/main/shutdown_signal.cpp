#include "main/shutdown_signal.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>

#include "logging/log.hpp"

namespace larkspur::main {

namespace {
constexpr std::string_view kTarget = "larkspur";
}  // namespace

ShutdownSignal::ShutdownSignal(boost::asio::any_io_executor ex) : signals_(ex) {
  boost::system::error_code ec;
  signals_.add(SIGINT, ec);
  if (ec) {
    LK_WARN(kTarget,
            "Failed to install Ctrl+C handler \xE2\x80\x94 graceful shutdown via SIGTERM only",
            {"error", ec.message()});
  }
  signals_.add(SIGTERM, ec);
}

boost::asio::awaitable<void> ShutdownSignal::wait() {
  auto [ec, signo] =
      co_await signals_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  (void)signo;
  if (ec) co_return;  // cancelled: the service is stopping for another reason
  // The handlers stay installed, so a second signal is absorbed instead of killing the process.
  LK_INFO(kTarget, "Received shutdown signal, shutting down gracefully...");
}

HangupSignal::HangupSignal(boost::asio::any_io_executor ex) : signals_(ex) {
  boost::system::error_code ec;
  signals_.add(SIGHUP, ec);
  if (ec) LK_WARN(kTarget, "Failed to install SIGHUP handler", {"error", ec.message()});
}

boost::asio::awaitable<void> HangupSignal::run() {
  for (;;) {
    auto [ec, signo] =
        co_await signals_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    (void)signo;
    if (ec) co_return;  // cancelled: the service run is over
    LK_INFO(kTarget, "SIGHUP received, ignored (stop with SIGINT or SIGTERM)");
  }
}

}  // namespace larkspur::main
