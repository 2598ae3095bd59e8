// SessionRegistry: the open SSE sessions of the MCP server, a map from session ID to the sending
// side of that session's event channel and the lock that keeps each event's pieces together,
// behind a reader-writer lock. StreamLimit: the cap on open MCP streams (SSE sessions and
// GET /mcp streams together).
//
// Thread safety: every member may be called from any task on any thread. The registry's lock is
// held only for one map operation and never across a suspension; a sender dropped by remove() is
// destroyed after the lock is released.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "mcp_server/async_lock.hpp"
#include "util/channel.hpp"
#include "util/thread_annotations.hpp"

namespace larkspur::mcp_server {

class SessionRegistry {
 public:
  using EventSender = util::Sender<std::string>;

  // What a POST needs to put an event on a session's stream.
  struct Session {
    EventSender events;
    // Held while one event's pieces are queued, so that events from concurrent POSTs do not
    // interleave.
    std::shared_ptr<AsyncLock> writer;
  };

  // Adds the session, unless an entry already holds `id`: then nothing changes and the answer is
  // false (the caller draws another ID, so a session is never taken over by a newcomer).
  bool try_insert(std::string id, EventSender sender);

  // A copy of the session's sender and writer lock, or nullopt when the session is not open.
  std::optional<Session> lookup(std::string_view id) const;

  // Removes the session; true when there was an entry.
  bool remove(std::string_view id);

  std::size_t size() const;

 private:
  mutable util::SharedMutex mu_;
  std::unordered_map<std::string, Session> sessions_ GUARDED_BY(mu_);
};

// The most MCP streams open at once unless the MCP state is given another limit. About 15 KiB
// each while idle.
inline constexpr std::size_t kMaxOpenStreams = 10'000;

// Counts the open MCP streams against a cap. A stream holds its slot for as long as it lives.
class StreamLimit {
 public:
  explicit StreamLimit(std::size_t max_open = kMaxOpenStreams)
      : core_(std::make_shared<Core>()), max_open_(max_open) {}

  // A slot for one more stream, released when the last copy is dropped; nullptr when `max_open`
  // streams are open already.
  std::shared_ptr<void> open();

  std::size_t open_count() const { return core_->open.load(std::memory_order_relaxed); }
  std::size_t max_open() const { return max_open_; }

  // Counts a refused stream. Returns the number of refusals to report now (this one and those
  // held back since the last report), or 0 while the last report is more recent than `interval`,
  // so that a flood of refusals writes a bounded number of log lines.
  std::uint64_t refusals_to_report(std::chrono::steady_clock::duration interval);

 private:
  struct Core {
    std::atomic<std::size_t> open{0};
  };

  std::shared_ptr<Core> core_;  // shared with the slots, which may outlive the limit
  const std::size_t max_open_;

  util::Mutex mu_;
  std::uint64_t unreported_ GUARDED_BY(mu_) = 0;
  std::optional<std::chrono::steady_clock::time_point> last_report_ GUARDED_BY(mu_);
};

}  // namespace larkspur::mcp_server
