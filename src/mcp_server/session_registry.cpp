/*
 * Keeps the session map under a reader-writer lock, taking the writer side only to insert or
 * remove. Stream slots are counted with a compare-and-swap loop, and each slot gives its count
 * back in its destructor. Refusal reporting keeps its own state under a separate mutex.
 */
#include "mcp_server/session_registry.hpp"

#include <utility>

namespace larkspur::mcp_server {

bool SessionRegistry::try_insert(std::string id, EventSender sender) {
  util::WriterMutexLock lk(mu_);
  if (sessions_.contains(id)) return false;
  sessions_.emplace(std::move(id), Session{std::move(sender), std::make_shared<AsyncLock>()});
  return true;
}

std::optional<SessionRegistry::Session> SessionRegistry::lookup(std::string_view id) const {
  util::ReaderMutexLock lk(mu_);
  // The map is keyed by std::string, so each lookup builds a temporary copy of the id.
  auto it = sessions_.find(std::string(id));
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

bool SessionRegistry::remove(std::string_view id) {
  // Declared outside the lock's scope so that the moved-out session, and its sender with it, is
  // destroyed only after the writer lock is released.
  Session removed;
  {
    util::WriterMutexLock lk(mu_);
    auto it = sessions_.find(std::string(id));
    if (it == sessions_.end()) return false;
    removed = std::move(it->second);
    sessions_.erase(it);
  }
  return true;
}

std::size_t SessionRegistry::size() const {
  util::ReaderMutexLock lk(mu_);
  return sessions_.size();
}

std::shared_ptr<void> StreamLimit::open() {
  std::size_t n = core_->open.load(std::memory_order_relaxed);
  do {
    if (n >= max_open_) return nullptr;
  } while (!core_->open.compare_exchange_weak(n, n + 1, std::memory_order_relaxed));
  struct Slot {
    explicit Slot(std::shared_ptr<Core> c) : core(std::move(c)) {}
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { core->open.fetch_sub(1, std::memory_order_relaxed); }
    std::shared_ptr<Core> core;
  };
  return std::make_shared<Slot>(core_);
}

std::uint64_t StreamLimit::refusals_to_report(std::chrono::steady_clock::duration interval) {
  const auto now = std::chrono::steady_clock::now();
  util::MutexLock lk(mu_);
  ++unreported_;
  // With no earlier report the first refusal is always reported. With a 10 s interval, refusals at
  // 0 s, 3 s and 12 s return 1, 0 and 2.
  if (last_report_ && now - *last_report_ < interval) return 0;
  last_report_ = now;
  return std::exchange(unreported_, 0);
}

}  // namespace larkspur::mcp_server
