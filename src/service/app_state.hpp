// AppState: the application state shared by both front ends. Built once at start-up, shared by
// reference counting, never changed; safe to read from any task. Dropping the last reference drops
// both dispatcher handles, which closes the dispatchers' request channels and stops them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "storage/dispatcher.hpp"

namespace larkspur::service {

struct AppState {
  storage::ClientDispatcherHandle client;
  storage::ServerDispatcherHandle server;
  std::uint64_t retry_after_secs = 5;     // advised by overload answers; 0 leaves the header out
  std::optional<std::string> mcp_secret;  // MCP access; present (even empty) means configured
};

using SharedAppState = std::shared_ptr<const AppState>;

}  // namespace larkspur::service
