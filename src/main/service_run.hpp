// The service run: starts the storage engine, the optional MCP server and the HTTP API, serves
// until the shutdown signal, then stops every task in order. Runs as the main task.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>

#include "cli/config.hpp"

namespace larkspur::main {

// Completes with the process exit status: 0 after "Shutdown complete", 1 after an error that has
// already been written to standard error.
boost::asio::awaitable<int> service_run(cli::ResolvedConfig config, std::uint64_t request_id_seed);

}  // namespace larkspur::main
