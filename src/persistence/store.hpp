// Store: one persistence directory, locked for the life of the process, with the flusher thread
// that writes and syncs every tag's pending records: each flush interval, and at once for a log
// holding records whose answers wait for their sync (group commit: one pass takes every record
// appended so far, writes it, syncs each file once, then runs the waiting completions); and the
// reading of a tag's files back at start-up (recovery.cpp).
// Thread safety: every Store member may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "persistence/files.hpp"
#include "persistence/format.hpp"
#include "persistence/tag_log.hpp"
#include "util/result.hpp"
#include "util/thread_annotations.hpp"

namespace larkspur::persistence {

struct StoreOptions {
  std::string dir;  // created when missing
  // How long an acknowledged record may wait in memory before it is written and synced;
  // 0: written and synced (by the flusher thread) before the insert is acknowledged.
  std::chrono::milliseconds flush_interval{1000};
};

// A tag found on disk, with the insert time of its newest readable record (0 when none).
struct TagOnDisk {
  std::string tag;
  std::int64_t last_seen_ns = 0;
};

// A block read back from a block file: its encoding, to be checked and decoded by the caller,
// with what its entry says about it.
struct StoredBlock {
  std::string bytes;
  std::uint32_t records = 0;
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::int64_t seen_ns = 0;
};

// What restoring one tag found: the records handed to the sinks (after their last reset) and the
// files kept on disk for them, oldest first.
struct RestoreResult {
  std::uint64_t records = 0;
  std::vector<SegmentInfo> segments;  // journal segments (version-1 segments when `version1`)
  std::vector<SegmentInfo> blocks;    // block files
  // One above the last record the kept blocks hold (0: none).
  std::uint64_t covered = 0;
  // The records came from version-1 segments: the caller rewrites them in the current format
  // (TagLog::replace_all), which deletes the old segments once the new files are synced.
  bool version1 = false;
  // The tag's sequence mark (0 when it has none): numbers at or above it were never handed out,
  // numbers below it may have been, even where no record is on disk (a crash before its flush).
  std::uint64_t mark = 0;
  // Set when a segment file may not be read (permissions): the operator's error naming it.
  // Nothing was then handed to the sink, and no file was cut, moved or deleted.
  std::string refused;

  FilesOnDisk files() const { return {segments, blocks, covered}; }
};

// True when an open failed for lack of permission (EACCES, EPERM): the file is there but this
// process may not read it, which is a configuration error to report, not damage to survive.
bool permission_denied(int error);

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

  // Reads `tag`'s files in sequence order and reads its mark: every intact block of its block
  // files goes to `block_sink`, then every intact journal record above them to `sink`, all in
  // ascending sequence order. `block_sink` checks the block's bytes and returns false when they
  // are not a block of that range, which counts as damage. A tag with version-1 segments is
  // read from those alone (records to `sink`; RestoreResult::version1). A file this process may
  // not read stops everything first (ERROR; RestoreResult::refused). Damage is cut off (WARN)
  // and unreadable files moved aside (ERROR). Numbers may skip forward between files (a restart
  // continued above its mark, or a file was lost): the records on both sides are kept. When
  // they step back, `reset` is called and the newer run starts afresh. Journal records a block
  // holds are skipped (left by a stop between a block's sync and its journal's deletion). Files
  // wholly older than the newest `capacity` records are deleted.
  template <class Stats>
  RestoreResult restore(const std::string& tag, std::uint64_t capacity,
                        const std::function<bool(StoredBlock&&)>& block_sink,
                        const std::function<void(const StoredRecord<Stats>&)>& sink,
                        const std::function<void()>& reset);

  // The log of `tag`, whose ring holds `capacity` records. `files` are those restore kept; when
  // it names none, any files of the tag are deleted first (a tag left on disk starts afresh when
  // it reports again).
  template <class Stats>
  std::shared_ptr<TagLog> open_log(const std::string& tag, std::uint64_t capacity,
                                   FilesOnDisk files);

  // Deletes `tag`'s files (the tag retired); files moved aside stay.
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
  Store(StoreOptions options, Fd lock_fd, Fd dir_fd);
  void run_flusher();
  std::vector<std::shared_ptr<TagLog>> logs() const;
  std::string kind_dir(StoreKind kind) const;

  const StoreOptions options_;
  const Fd lock_fd_;  // <dir>/lock, flock'ed
  const Fd dir_fd_;   // <dir> itself, flock'ed

  const std::shared_ptr<FlushSignal> signal_ = std::make_shared<FlushSignal>();
  mutable util::Mutex mu_;
  std::map<std::pair<StoreKind, std::string>, std::shared_ptr<TagLog>> logs_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;
  std::thread flusher_;
};

}  // namespace larkspur::persistence
