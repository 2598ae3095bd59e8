// SessionRegistry: the open SSE sessions of the MCP server, a map from session ID to the sending
// side of that session's event channel, behind a reader-writer lock.
//
// Thread safety: every member may be called from any task on any thread. The lock is held only
// for one map operation and never across a suspension; senders dropped by insert() or remove()
// are destroyed after the lock is released.
#pragma once

#include <cstddef>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "util/channel.hpp"

namespace larkspur::mcp_server {

class SessionRegistry {
 public:
  using EventSender = util::Sender<std::string>;

  // Adds the session; an entry already holding `id` is replaced (its sender dropped).
  void insert(std::string id, EventSender sender);

  // A copy of the session's sender, or nullopt when the session is not open.
  std::optional<EventSender> lookup(std::string_view id) const;

  // Removes the session; true when there was an entry.
  bool remove(std::string_view id);

  std::size_t size() const;

 private:
  mutable std::shared_mutex mu_;
  // Guarded by mu_:
  std::unordered_map<std::string, EventSender> sessions_;
};

}  // namespace larkspur::mcp_server
