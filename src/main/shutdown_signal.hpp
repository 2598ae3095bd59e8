// ShutdownSignal: SIGINT and SIGTERM waited on together, firing once.
// HangupSignal: SIGHUP logged and otherwise ignored, so a closed terminal or an ended ssh session
// does not end the service (and lose every record) the way the default action would.
// Both are owned by the main task; wait() and run() may be awaited by one task at a time on the
// signal's executor.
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

class HangupSignal {
 public:
  // Installs the SIGHUP handler; from here until destruction SIGHUP no longer ends the process.
  // A failure to install it is logged as a WARN (the default action then stays).
  explicit HangupSignal(boost::asio::any_io_executor ex);

  // Logs INFO "SIGHUP received, ignored (stop with SIGINT or SIGTERM)" for every SIGHUP, until
  // cancel(). Signals arriving while no run() is pending are still absorbed; a burst may be logged
  // once.
  boost::asio::awaitable<void> run();

  // Ends a pending run(); the handler stays installed until destruction.
  void cancel() { signals_.cancel(); }

 private:
  boost::asio::signal_set signals_;
};

}  // namespace larkspur::main
