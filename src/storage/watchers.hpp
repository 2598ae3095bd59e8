// Watchers: the live tail of a tag. A watcher is one client following a tag's new records; its
// WatchQueue is the bounded queue between the tag's actor, which offers every record it stores,
// and the task that sends them on (one per watch stream). WatcherSet is the actor's list of its
// watchers, PendingWatchers the dispatcher's list of those following tags that have no actor yet,
// and WatcherSlots the process-wide cap on watchers with each peer's share of it.
//
// An insert never waits for a watcher: a record that finds a watcher's queue full ends that
// watcher (Lagged, with the first sequence it did not get), and the watcher is dropped.
//
// Thread safety: a WatchQueue is shared by exactly one producer (whichever task holds its
// WatcherSet or PendingWatchers entry) and one consumer, guarded by its own mutex; the consumer
// waits on its Notifier, which must live on the consumer's executor. WatcherSet and
// PendingWatchers belong to one task and are not synchronised. WatcherSlots is thread-safe.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "storage/messages.hpp"
#include "util/notifier.hpp"
#include "util/thread_annotations.hpp"

namespace larkspur::storage {

template <class Stats>
class TagBuffer;

// Records a watcher may have waiting before the next one ends it as lagged.
inline constexpr std::size_t kWatcherQueueCapacity = 256;

// Watchers one process serves at once, both stats types together.
inline constexpr std::size_t kMaxWatchers = 1000;
// Of those, watchers one peer (one client IP address) may hold at once, so that one client
// cannot take every slot.
inline constexpr std::size_t kMaxWatchersPerPeer = 100;

enum class WatchEnd : std::uint8_t {
  Open,     // records may still come
  Lagged,   // the queue overflowed; WatchTake::next_sequence is the first record not delivered
  Retired,  // the tag's actor stopped
};

// What a consumer's take() found.
struct WatchTake {
  WatchEnd end = WatchEnd::Open;    // not Open only once the queue has ended and is drained
  std::uint64_t next_sequence = 0;  // when Lagged
};

template <class Stats>
class WatchQueue {
 public:
  // `notifier` wakes the consumer; it must live on the consumer's executor.
  explicit WatchQueue(std::shared_ptr<util::Notifier> notifier,
                      std::size_t capacity = kWatcherQueueCapacity);
  WatchQueue(const WatchQueue&) = delete;
  WatchQueue& operator=(const WatchQueue&) = delete;

  // ---- Producer side. ----
  enum class Offer : std::uint8_t { Queued, Lagged, Gone };
  // Appends `record` unless the consumer is gone (Gone) or the queue is full, which ends the
  // queue as Lagged at record.sequence. Wakes the consumer when the queue was empty, or, after a
  // take() that handed out records (the consumer is sending them and lets the next ones gather
  // for a while), when the queue becomes half full. Allocates only while the queue first grows
  // towards its capacity.
  Offer offer(const Record<Stats>& record);
  // Ends the queue as Retired (unless it has already ended) and wakes the consumer.
  void retire();
  // The consumer has closed the queue.
  bool gone() const;

  // ---- Consumer side. ----
  // Replaces the contents of `out` with every queued record, in order (swapping buffers, so a
  // queue in steady use allocates nothing). The end is reported once nothing is left queued.
  WatchTake take(std::vector<Record<Stats>>& out);
  // The consumer is gone: later offers answer Gone, and a waiting consumer is woken.
  void close();
  util::Notifier& notifier() { return *notifier_; }

 private:
  const std::size_t capacity_;
  const std::shared_ptr<util::Notifier> notifier_;
  mutable util::Mutex mu_;
  std::vector<Record<Stats>> items_ GUARDED_BY(mu_);
  WatchEnd end_ GUARDED_BY(mu_) = WatchEnd::Open;
  std::uint64_t next_sequence_ GUARDED_BY(mu_) = 0;
  bool gone_ GUARDED_BY(mu_) = false;
  bool gathering_ GUARDED_BY(mu_) = false;  // the last take() handed out records
};

// One watcher as its producer holds it: the queue and the first sequence it wants.
template <class Stats>
struct Watcher {
  std::shared_ptr<WatchQueue<Stats>> queue;
  std::uint64_t from = 0;
};

// A tag actor's watchers.
template <class Stats>
class WatcherSet {
 public:
  WatcherSet() = default;
  WatcherSet(WatcherSet&&) noexcept = default;
  WatcherSet& operator=(WatcherSet&&) noexcept = default;
  // Retires every watcher still held: the actor has stopped.
  ~WatcherSet();

  bool empty() const { return watchers_.empty(); }
  std::size_t size() const { return watchers_.size(); }

  // Adds a watcher of `buffer` whose first wanted sequence is `from` (nullopt: the next record
  // stored) and returns the snapshot of the held records it gets first: those from `from`, or from
  // the oldest held when `from` is below the held range. A `from` above the held range returns none
  // and the watcher gets nothing before that sequence. Also drops the watchers whose consumer has
  // gone.
  SnapshotRead<Stats> add(std::shared_ptr<WatchQueue<Stats>> queue,
                          std::optional<std::uint64_t> from, const TagBuffer<Stats>& buffer);
  // Adds a watcher handed over by the dispatcher; the buffer is new and empty.
  void adopt(Watcher<Stats> watcher);

  // Offers a record just stored to every watcher that wants it; drops the lagged and the gone.
  void publish(const Record<Stats>& record);

 private:
  void drop_gone();

  std::vector<Watcher<Stats>> watchers_;
};

// The dispatcher's watchers of tags without an actor, by tag, handed to the actor that the tag's
// first insert starts.
template <class Stats>
class PendingWatchers {
 public:
  // Adds a watcher of `tag` (dropping those, of every tag, whose consumer has gone).
  void add(const std::string& tag, Watcher<Stats> watcher);
  // Takes the watchers of `tag` out.
  std::vector<Watcher<Stats>> take(const std::string& tag);
  // Retires every watcher: the dispatcher is stopping.
  void retire_all();
  std::size_t size() const;

 private:
  std::unordered_map<std::string, std::vector<Watcher<Stats>>> by_tag_;
};

// The process-wide cap on watchers and each peer's share of it. A slot is held for as long as its
// Slot lives.
//
// Thread safety: every member may be called from any thread.
class WatcherSlots {
 public:
  // Every slot taken also counts in the process's larkspur_watchers gauge.
  explicit WatcherSlots(std::size_t limit = kMaxWatchers,
                        std::size_t per_peer = kMaxWatchersPerPeer);
  WatcherSlots(const WatcherSlots&) = delete;
  WatcherSlots& operator=(const WatcherSlots&) = delete;

  using Slot = std::shared_ptr<void>;
  // Which cap refused a slot.
  enum class Full : std::uint8_t {
    None,     // a slot was given
    Process,  // `limit` slots are taken
    Peer,     // `peer` holds `per_peer` slots
  };
  struct Grant {
    Slot slot;  // null unless full == None
    Full full = Full::None;
  };
  // A slot for a watcher of `peer` (the client's IP address as text; any key that names one
  // client), or the cap that refuses it; the process cap is tested first. The slots must outlive
  // their Slots.
  Grant try_acquire(std::string_view peer);
  std::size_t in_use() const { return used_.load(std::memory_order_relaxed); }
  // Slots `peer` holds.
  std::size_t held_by(std::string_view peer) const;

 private:
  void release(const std::string& peer);

  const std::size_t limit_;
  const std::size_t per_peer_;
  std::atomic<std::size_t> used_{0};  // changed under mu_; read without it by in_use()
  mutable util::Mutex mu_;
  // Slots held per peer; a peer holding none has no entry.
  std::unordered_map<std::string, std::size_t> by_peer_ GUARDED_BY(mu_);
};

extern template class WatchQueue<models::ClientStats>;
extern template class WatchQueue<models::ServerStats>;
extern template class WatcherSet<models::ClientStats>;
extern template class WatcherSet<models::ServerStats>;
extern template class PendingWatchers<models::ClientStats>;
extern template class PendingWatchers<models::ServerStats>;

}  // namespace larkspur::storage
