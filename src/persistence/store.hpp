// Store: one persistence directory, locked for the life of the process, with the flusher thread
// that writes and syncs every tag's pending records: each flush interval, and at once for a log
// holding records whose answers wait for their sync (group commit: one pass takes every record
// appended so far, writes it, syncs each file once, then runs the waiting completions). TagLog:
// one tag's segment files and the records its actor appended since the last flush.
// Thread safety: every Store member may be called from any thread. A TagLog's append,
// replace_all and take_snapshot_request belong to the one actor that owns the tag; flush may run
// on any thread (the flusher, or Store::stop). A TagLog's pending records sit behind a mutex held
// only to append or to swap them out; its files behind a second mutex held while writing, so
// appends never wait for the disk. Completions run on the flusher thread (or the thread of
// Store::stop), outside both mutexes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "persistence/format.hpp"
#include "util/result.hpp"

namespace larkspur::persistence {

struct StoreOptions {
  std::string dir;  // created when missing
  // How long an acknowledged record may wait in memory before it is written and synced;
  // 0: written and synced (by the flusher thread) before the insert is acknowledged.
  std::chrono::milliseconds flush_interval{1000};
};

// Runs once the records appended with it have been written and synced, or their write failed
// (which is logged and counted). Called on the flusher thread; must not block.
using Written = std::function<void()>;

// The flusher's wake-up call, shared by a store and its logs.
struct FlushSignal {
  std::mutex mu;
  std::condition_variable wake;
  bool urgent = false;    // guarded by mu: a log holds completions waiting for their sync
  bool stopping = false;  // guarded by mu
  std::atomic<bool> stopped{false};  // the final flush has begun: nobody is left to wait for
  void raise();
};

// Failed segment writes (full disk, I/O errors) since the process started, over all stores.
std::uint64_t write_errors_total();

// A segment file of a tag: its first sequence number and how many records it holds.
struct SegmentInfo {
  std::uint64_t first = 0;
  std::uint64_t count = 0;
};

// A tag found on disk, with the insert time of its newest readable record (0 when none).
struct TagOnDisk {
  std::string tag;
  std::int64_t last_seen_ns = 0;
};

// What restoring one tag found: the records handed to the sink (after its last reset) and the
// segments kept on disk for them, oldest first.
struct RestoreResult {
  std::uint64_t records = 0;
  std::vector<SegmentInfo> segments;
  // The tag's sequence mark (0 when it has none): numbers at or above it were never handed out,
  // numbers below it may have been, even where no record is on disk (a crash before its flush).
  std::uint64_t mark = 0;
  // Set when a segment file may not be read (permissions): the operator's error naming it.
  // Nothing was then handed to the sink, and no file was cut, moved or deleted.
  std::string refused;
};

// True when an open failed for lack of permission (EACCES, EPERM): the file is there but this
// process may not read it, which is a configuration error to report, not damage to survive.
bool permission_denied(int error);

class TagLog {
 public:
  TagLog(std::string dir, std::string tag, StoreKind kind, std::size_t record_size,
         std::uint64_t capacity, std::string (*header)(std::string_view, std::uint64_t),
         std::vector<SegmentInfo> segments, std::uint64_t mark,
         std::chrono::milliseconds retry_interval, std::shared_ptr<FlushSignal> signal);

  // How far ahead of use sequence numbers are reserved: at most this many are skipped after a
  // crash, and the mark is written once per half of it.
  static constexpr std::uint64_t kMarkAhead = 4096;
  ~TagLog();
  TagLog(const TagLog&) = delete;
  TagLog& operator=(const TagLog&) = delete;

  // True when the insert numbered `sequence` may be answered before its record is on disk: it
  // lies below the synced mark, so a restart after a crash continues above it. Reserves the next
  // kMarkAhead numbers once `sequence` comes within half of that of the mark asked for (the
  // flusher writes and syncs it), so a steady stream of inserts never waits. An insert not
  // covered is answered through append(record, written) instead.
  bool covers(std::uint64_t sequence);
  // The mark on disk (see RestoreResult::mark).
  std::uint64_t mark() const { return durable_mark_.load(std::memory_order_acquire); }

  // Queues one encoded record (record size bytes, sequence numbers ascending; a new segment
  // starts where they skip).
  void append(const char* record);
  // As above, and `written` runs once this record (and everything queued before it) has been
  // written and synced, or its write failed. Wakes the flusher; never waits for the disk. After
  // the store's final flush has begun (no flusher left), writes on the calling thread.
  void append(const char* record, Written written);
  // Queues `records` (encoded, ascending) to replace everything this tag has on disk.
  void replace_all(std::string records);
  // True, once, when the files are incomplete after a failed write and the disk may have room
  // again: the owner answers with replace_all(its whole ring).
  bool take_snapshot_request() {
    return snapshot_wanted_.load(std::memory_order_relaxed) &&
           snapshot_wanted_.exchange(false, std::memory_order_relaxed);
  }

  // Writes and syncs the queued records, then runs the completions queued with them; returns how
  // many were written. A failure is logged (ERROR), counted in write_errors_total() and leaves
  // the log broken until a replace_all succeeds. Never throws.
  std::uint64_t flush();
  // Writes the exact mark (one above the last record appended) after the final flush of a clean
  // stop, so the next run continues without skipping numbers. Nothing when none was appended.
  void write_final_mark();
  // Deletes the tag's segment files and mark; later appends are dropped (their completions
  // still run).
  void destroy();
  // True when completions wait for the next flush.
  bool waiting() const {
    std::lock_guard lk(pending_mu_);
    return !pending_written_.empty();
  }

  const std::string& tag() const { return tag_; }
  StoreKind kind() const { return kind_; }
  // Records handed to this log that are not on disk because a write failed (0 again once a
  // replace_all has rewritten the files).
  std::uint64_t unwritten() const {
    std::lock_guard io(io_mu_);
    return unwritten_;
  }
  // Segment syncs (fdatasync calls) so far: how many flushes actually reached the disk.
  std::uint64_t syncs() const { return syncs_.load(std::memory_order_relaxed); }

 private:
  // flush() under io_mu_: `written` receives the completions of the records it took.
  std::uint64_t write_pending(std::vector<Written>& written);
  util::Result<bool> write_batch(const std::string& batch, bool replace);
  // Under io_mu_: writes `mark` when it is above the synced one; a failure is logged once until
  // a write succeeds again.
  void write_mark(std::uint64_t mark, bool exact);
  util::Result<bool> open_segment(std::uint64_t first);
  void close_segment();
  void drop_old_segments();

  const std::string dir_;  // the tag's directory
  const std::string tag_;
  const StoreKind kind_;
  const std::size_t record_size_;
  const std::uint64_t capacity_;
  const std::uint64_t segment_records_;
  std::string (*const header_)(std::string_view, std::uint64_t);
  const std::chrono::milliseconds retry_interval_;
  std::atomic<bool> snapshot_wanted_{false};

  const std::shared_ptr<FlushSignal> signal_;
  std::atomic<std::uint64_t> syncs_{0};
  std::atomic<std::uint64_t> durable_mark_;  // written by flushes (under io_mu_)
  std::atomic<std::uint64_t> wanted_mark_;   // raised by the owner through covers()

  mutable std::mutex pending_mu_;
  std::string pending_;                   // guarded by pending_mu_
  std::vector<Written> pending_written_;  // guarded by pending_mu_: run after pending_ is synced
  bool replace_ = false;                  // guarded by pending_mu_: pending_ replaces the files
  bool retired_ = false;                  // guarded by pending_mu_: destroyed, appends dropped
  std::uint64_t appended_next_ = 0;       // guarded by pending_mu_: last appended sequence + 1

  mutable std::mutex io_mu_;
  std::string spare_;                 // guarded by io_mu_: the batch being written
  std::deque<SegmentInfo> segments_;  // guarded by io_mu_; the last one is open when fd_ >= 0
  int fd_ = -1;                       // guarded by io_mu_
  bool broken_ = false;               // guarded by io_mu_: a write failed, files incomplete
  std::uint64_t unwritten_ = 0;       // guarded by io_mu_: see unwritten()
  bool dead_ = false;                 // guarded by io_mu_: destroyed
  bool mark_failed_ = false;          // guarded by io_mu_: the last mark write failed
  std::chrono::steady_clock::time_point failed_at_;  // guarded by io_mu_
};

class Store {
 public:
  // Creates `options.dir` if missing and locks it (the directory itself, so a deleted lock file
  // does not let a second instance in, and its lock file). Errors (configuration errors, worded
  // for the operator): the directory cannot be created, is not a directory, is not writable, or
  // is locked by another running instance.
  static util::Result<std::shared_ptr<Store>> open(StoreOptions options);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const StoreOptions& options() const { return options_; }

  // The tags of a stats type on disk, most recently seen first.
  template <class Stats>
  std::vector<TagOnDisk> tags_on_disk() const;

  // Reads `tag`'s segments in sequence order and hands every intact record to `sink`, in
  // ascending sequence order, and reads its mark. A file this process may not read stops
  // everything first (ERROR; RestoreResult::refused). Damage is cut off (WARN) and unreadable
  // files moved aside (ERROR). Numbers may skip forward between segments (a restart continued
  // above its mark, or a segment was lost): the records on both sides are kept. When they step
  // back, `reset` is called and the newer run starts afresh. Segments wholly older than the
  // newest `capacity` records are deleted.
  template <class Stats>
  RestoreResult restore(const std::string& tag, std::uint64_t capacity,
                        const std::function<void(const StoredRecord<Stats>&)>& sink,
                        const std::function<void()>& reset);

  // The log of `tag`, whose ring holds `capacity` records. `segments` are the files restore
  // kept; any other segment files of the tag are deleted first (a tag left on disk starts
  // afresh when it reports again).
  template <class Stats>
  std::shared_ptr<TagLog> open_log(const std::string& tag, std::uint64_t capacity,
                                   std::vector<SegmentInfo> segments);

  // Deletes `tag`'s segment files (the tag retired); files moved aside stay.
  template <class Stats>
  void remove(const std::string& tag);

  // Starts the flusher thread. Completions queued before it starts wait for it.
  void start();
  // Stops the flusher and flushes every log one last time, then writes each log's exact mark
  // (TagLog::write_final_mark), logging "Persistence flushed" (INFO;
  // ERROR with the count of records not written when writes failed and left acknowledged
  // records off the disk). Idempotent.
  void stop();

 private:
  Store(StoreOptions options, int lock_fd, int dir_fd);
  void run_flusher();
  std::vector<std::shared_ptr<TagLog>> logs() const;
  std::string kind_dir(StoreKind kind) const;

  const StoreOptions options_;
  const int lock_fd_;  // <dir>/lock, flock'ed
  const int dir_fd_;   // <dir> itself, flock'ed

  const std::shared_ptr<FlushSignal> signal_ = std::make_shared<FlushSignal>();
  mutable std::mutex mu_;
  std::map<std::pair<StoreKind, std::string>, std::shared_ptr<TagLog>> logs_;  // guarded by mu_
  bool stopped_ = false;                                                       // guarded by mu_
  std::thread flusher_;
};

}  // namespace larkspur::persistence
