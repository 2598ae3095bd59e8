#include "mcp_server/session_registry.hpp"

#include <mutex>
#include <utility>

namespace larkspur::mcp_server {

void SessionRegistry::insert(std::string id, EventSender sender) {
  EventSender replaced;
  {
    std::unique_lock lk(mu_);
    auto [it, inserted] = sessions_.try_emplace(std::move(id));
    replaced = std::exchange(it->second, std::move(sender));
  }
}

std::optional<SessionRegistry::EventSender> SessionRegistry::lookup(std::string_view id) const {
  std::shared_lock lk(mu_);
  auto it = sessions_.find(std::string(id));
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

bool SessionRegistry::remove(std::string_view id) {
  EventSender removed;
  {
    std::unique_lock lk(mu_);
    auto it = sessions_.find(std::string(id));
    if (it == sessions_.end()) return false;
    removed = std::move(it->second);
    sessions_.erase(it);
  }
  return true;
}

std::size_t SessionRegistry::size() const {
  std::shared_lock lk(mu_);
  return sessions_.size();
}

}  // namespace larkspur::mcp_server
