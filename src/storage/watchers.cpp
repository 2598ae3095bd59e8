/*
 * Implements the live tail: a WatchQueue passes records from the producing task to one consumer
 * under its mutex, and wakes the consumer through its Notifier when a record lands in an empty
 * queue, when the queue reaches half full after a take that handed out records, when the queue
 * ends, or when it is closed. WatcherSet::add snapshots the held records at or above the start and
 * registers the watcher, and publish then offers each new record and drops any watcher whose offer
 * was not queued. PendingWatchers keeps watchers by tag until an actor takes them. WatcherSlots
 * counts slots per process and per peer, releases one when the last copy of its Slot is destroyed,
 * and mirrors the count in a gauge.
 */
#include "storage/watchers.hpp"

#include <algorithm>
#include <utility>

#include "metrics/metrics.hpp"
#include "storage/tag_buffer.hpp"

namespace larkspur::storage {

template <class Stats>
WatchQueue<Stats>::WatchQueue(std::shared_ptr<util::Notifier> notifier, std::size_t capacity)
    : capacity_(std::max<std::size_t>(capacity, 1)), notifier_(std::move(notifier)) {}

template <class Stats>
typename WatchQueue<Stats>::Offer WatchQueue<Stats>::offer(const Record<Stats>& record) {
  bool wake = false;
  Offer result = Offer::Queued;
  {
    util::MutexLock lk(mu_);
    if (gone_) return Offer::Gone;
    // A Retired queue also answers Lagged, so publish drops its watcher the same way.
    if (end_ != WatchEnd::Open) return Offer::Lagged;  // not offered again once ended
    // The overflowing record is not queued; its sequence becomes the first one the consumer did
    // not get, and the consumer is woken so it drains the queue and then sees the end.
    if (items_.size() >= capacity_) {
      end_ = WatchEnd::Lagged;
      next_sequence_ = record.sequence;
      result = Offer::Lagged;
      wake = true;
    } else {
      // A consumer that has just taken records lets the next ones gather: it is woken early
      // only once the queue is half full. An idle one is woken by the first record.
      wake = gathering_ ? items_.size() + 1 == capacity_ / 2 : items_.empty();
      items_.push_back(record);
    }
  }
  // The notify happens after the mutex is released.
  if (wake) notifier_->notify();
  return result;
}

template <class Stats>
void WatchQueue<Stats>::retire() {
  {
    util::MutexLock lk(mu_);
    if (end_ != WatchEnd::Open) return;
    end_ = WatchEnd::Retired;
  }
  notifier_->notify();
}

template <class Stats>
bool WatchQueue<Stats>::gone() const {
  util::MutexLock lk(mu_);
  return gone_;
}

template <class Stats>
WatchTake WatchQueue<Stats>::take(std::vector<Record<Stats>>& out) {
  out.clear();
  util::MutexLock lk(mu_);
  // The swap hands out the queued records and gives the queue the cleared buffer of `out`, which
  // keeps its allocation.
  std::swap(out, items_);
  gathering_ = !out.empty();
  // The end is reported only on an empty take, so records queued before the queue ended are
  // delivered first.
  if (!out.empty()) return WatchTake{};
  return WatchTake{end_, next_sequence_};
}

template <class Stats>
void WatchQueue<Stats>::close() {
  {
    util::MutexLock lk(mu_);
    gone_ = true;
    items_ = {};
  }
  notifier_->notify();
}

template <class Stats>
WatcherSet<Stats>::~WatcherSet() {
  for (auto& w : watchers_) {
    if (w.queue) w.queue->retire();
  }
}

template <class Stats>
void WatcherSet<Stats>::drop_gone() {
  std::erase_if(watchers_, [](const Watcher<Stats>& w) { return w.queue->gone(); });
}

template <class Stats>
SnapshotRead<Stats> WatcherSet<Stats>::add(std::shared_ptr<WatchQueue<Stats>> queue,
                                           std::optional<std::uint64_t> from,
                                           const TagBuffer<Stats>& buffer) {
  drop_gone();
  const std::uint64_t next = buffer.next_sequence();
  std::uint64_t start = next;
  // Without `from` the watcher starts at the next insert; otherwise a `from` below the held range
  // is raised, e.g. oldest 100 and from 40 give start 100.
  if (from) start = buffer.count() == 0 ? *from : std::max(*from, buffer.oldest_sequence());
  SnapshotRead<Stats> held;
  // Numbers skipped after a restart are held by nobody: only held records at or above `start`.
  if (buffer.count() > 0 && start <= buffer.newest_record().sequence) {
    // A limit of next - start reaches every number up to the newest; only the held ones are
    // selected, e.g. start 100 and next 150 give limit 50.
    const SequencePositions at = buffer.sequence_positions(start, next - start, Direction::Forward);
    held = buffer.take(at.first, at.count);
  }
  // The snapshot covers sequences below next, and publish delivers later inserts, so the two do
  // not overlap.
  watchers_.push_back(Watcher<Stats>{std::move(queue), start});
  return held;
}

template <class Stats>
void WatcherSet<Stats>::adopt(Watcher<Stats> watcher) {
  watchers_.push_back(std::move(watcher));
}

template <class Stats>
void WatcherSet<Stats>::publish(const Record<Stats>& record) {
  bool dropped = false;
  for (auto& w : watchers_) {
    if (record.sequence < w.from) continue;
    // A refused queue is nulled here and erased in a single pass after the loop, so the loop never
    // erases while it is iterating.
    if (w.queue->offer(record) != WatchQueue<Stats>::Offer::Queued) {
      w.queue.reset();
      dropped = true;
    }
  }
  if (dropped) std::erase_if(watchers_, [](const Watcher<Stats>& w) { return !w.queue; });
}

template <class Stats>
void PendingWatchers<Stats>::add(const std::string& tag, Watcher<Stats> watcher) {
  // The sweep covers every tag and removes any tag whose list becomes empty.
  for (auto it = by_tag_.begin(); it != by_tag_.end();) {
    std::erase_if(it->second, [](const Watcher<Stats>& w) { return w.queue->gone(); });
    it = it->second.empty() ? by_tag_.erase(it) : std::next(it);
  }
  by_tag_[tag].push_back(std::move(watcher));
}

template <class Stats>
std::vector<Watcher<Stats>> PendingWatchers<Stats>::take(const std::string& tag) {
  auto it = by_tag_.find(tag);
  if (it == by_tag_.end()) return {};
  std::vector<Watcher<Stats>> out = std::move(it->second);
  by_tag_.erase(it);
  return out;
}

template <class Stats>
void PendingWatchers<Stats>::retire_all() {
  for (auto& [tag, watchers] : by_tag_) {
    for (auto& w : watchers) w.queue->retire();
  }
  by_tag_.clear();
}

template <class Stats>
std::size_t PendingWatchers<Stats>::size() const {
  std::size_t n = 0;
  for (const auto& entry : by_tag_) n += entry.second.size();
  return n;
}

namespace {

metrics::Gauge& live_watchers() {
  static metrics::Gauge& g =
      metrics::registry().gauge("larkspur_watchers", "Watch streams open now");
  return g;
}

}  // namespace

WatcherSlots::WatcherSlots(std::size_t limit, std::size_t per_peer)
    : limit_(limit), per_peer_(per_peer) {
  // Calling it here registers the gauge before the first slot is taken.
  live_watchers();
}

WatcherSlots::Grant WatcherSlots::try_acquire(std::string_view peer) {
  std::string key(peer);
  {
    util::MutexLock lk(mu_);
    if (used_.load(std::memory_order_relaxed) >= limit_) return {nullptr, Full::Process};
    auto [it, added] = by_peer_.try_emplace(key, 0);
    if (it->second >= per_peer_) {
      // This removes the entry that try_emplace created with 0, for example when per_peer is 0.
      if (added) by_peer_.erase(it);  // a share of 0
      return {nullptr, Full::Peer};
    }
    ++it->second;
    used_.fetch_add(1, std::memory_order_relaxed);
  }
  live_watchers().add(1);
  // The Slot points at this WatcherSlots, and its deleter releases the peer's share once the last
  // copy goes.
  return {Slot(this, [peer = std::move(key)](
                         void* slots) { static_cast<WatcherSlots*>(slots)->release(peer); }),
          Full::None};
}

void WatcherSlots::release(const std::string& peer) {
  {
    util::MutexLock lk(mu_);
    auto it = by_peer_.find(peer);
    // The entry is erased at zero, so a peer that holds no slots has no entry.
    if (it != by_peer_.end() && --it->second == 0) by_peer_.erase(it);
    used_.fetch_sub(1, std::memory_order_relaxed);
  }
  live_watchers().add(-1);
}

std::size_t WatcherSlots::held_by(std::string_view peer) const {
  util::MutexLock lk(mu_);
  auto it = by_peer_.find(std::string(peer));
  return it == by_peer_.end() ? 0 : it->second;
}

template class WatchQueue<models::ClientStats>;
template class WatchQueue<models::ServerStats>;
template class WatcherSet<models::ClientStats>;
template class WatcherSet<models::ServerStats>;
template class PendingWatchers<models::ClientStats>;
template class PendingWatchers<models::ServerStats>;

}  // namespace larkspur::storage
