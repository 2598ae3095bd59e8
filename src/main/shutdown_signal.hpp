// ShutdownSignal: SIGINT and SIGTERM waited on together, firing once.
// Owned by the main task; wait() may be awaited by one task at a time on the signal's executor.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/signal_set.hpp>

namespace larkspur::main {

class ShutdownSignal {
 public:
  // Installs the handlers. A failure to install the interrupt handler is logged as a WARN;
  // only a termination request can then stop the service.
  explicit ShutdownSignal(boost::asio::any_io_executor ex);

  // Completes when the first of the two signals arrives and logs
  // "Received shutdown signal, shutting down gracefully..." once.
  boost::asio::awaitable<void> wait();

  // Ends a pending wait() without logging; the handlers stay installed.
  void cancel() { signals_.cancel(); }

 private:
  boost::asio::signal_set signals_;
};

}  // namespace larkspur::main
