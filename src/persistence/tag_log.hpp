// TagLog: one tag's files (block files of sealed blocks, journal segments of the records not yet
// sealed) and mark, and the records and blocks its actor handed over since the last flush;
// FlushSignal: how logs wake the store's flusher thread.
// Thread safety: a TagLog's covers, append, append_block, replace_all and take_snapshot_request
// belong to the
// one actor that owns the tag; flush, write_final_mark and destroy may run on any thread (the
// flusher, or Store::stop). Its pending records sit behind a mutex held only to append or to swap
// them out; its files behind a second mutex held while writing (taken first), so appends never
// wait for the disk. Completions run on the flusher thread (or the thread of Store::stop),
// outside both mutexes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "persistence/files.hpp"
#include "persistence/format.hpp"
#include "util/result.hpp"
#include "util/thread_annotations.hpp"

namespace larkspur::persistence {

// Runs once the records appended with it have been written and synced, or their write failed
// (which is logged and counted). Called on the flusher thread; must not block.
using Written = std::function<void()>;

// The flusher's wake-up call, shared by a store and its logs.
struct FlushSignal {
  util::Mutex mu;
  util::CondVar wake;
  bool urgent GUARDED_BY(mu) = false;  // a log holds completions waiting for their sync
  bool stopping GUARDED_BY(mu) = false;
  std::atomic<bool> stopped{false};  // the final flush has begun: nobody is left to wait for
  void raise();
};

// Failed segment writes (full disk, I/O errors) since the process started, over all stores.
std::uint64_t write_errors_total();

// A journal segment or block file of a tag: its first sequence number and how many records it
// holds.
struct SegmentInfo {
  std::uint64_t first = 0;
  std::uint64_t count = 0;
};

// What a tag keeps on disk when its log opens: journal segments and block files, oldest first,
// and one above the last record its blocks hold (0: none), below which journal records are
// covered by a block and no longer needed.
struct FilesOnDisk {
  std::vector<SegmentInfo> segments;
  std::vector<SegmentInfo> blocks;
  std::uint64_t covered = 0;
};

// A sealed block handed to the log: its encoding (shared with the ring that sealed it, not
// copied; opaque here), how many records it holds, its first and last sequence numbers and the
// wall-clock insert time of its last record.
struct BlockEntry {
  std::shared_ptr<const std::string> bytes;
  std::uint32_t records = 0;
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::int64_t seen_ns = 0;
};

// How a stats type's file headers are written.
struct HeaderWriters {
  std::string (*journal)(std::string_view tag, std::uint64_t first) = nullptr;
  std::string (*block)(std::string_view tag, std::uint64_t first) = nullptr;
};

class TagLog {
 public:
  TagLog(std::string dir, std::string tag, StoreKind kind, std::size_t record_size,
         std::uint64_t capacity, HeaderWriters headers, FilesOnDisk files, std::uint64_t mark,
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

  // Queues one encoded record for the journal (record size bytes, sequence numbers ascending; a
  // new segment starts where they skip).
  void append(const char* record);
  // As above, and `written` runs once this record (and everything queued before it) has been
  // written and synced, or its write failed. Wakes the flusher; never waits for the disk. After
  // the store's final flush has begun (no flusher left), writes on the calling thread.
  void append(const char* record, Written written);
  // Queues a block the ring just sealed, after the records it holds were appended. Once it is
  // written and synced, the journal segments holding only records it covers are deleted.
  void append_block(BlockEntry block);
  // Queues `blocks` (ascending) and `records` (encoded, ascending, above the blocks) to replace
  // everything this tag has on disk, version-1 segments included (those go only once the new
  // files are written and synced).
  void replace_all(std::vector<BlockEntry> blocks, std::string records);
  // True, once, when the files are incomplete after a failed write and the disk may have room
  // again: the owner answers with replace_all(its whole ring).
  bool take_snapshot_request() {
    return snapshot_wanted_.load(std::memory_order_relaxed) &&
           snapshot_wanted_.exchange(false, std::memory_order_relaxed);
  }

  // Writes and syncs the queued records and blocks, then runs the completions queued with them;
  // returns how many records were taken (for a replace: the records of its blocks too). A failure
  // is logged (ERROR), counted in write_errors_total() and leaves the log broken until a
  // replace_all succeeds. Never throws.
  std::uint64_t flush();
  // Writes the exact mark (one above the last record appended) after the final flush of a clean
  // stop, so the next run continues without skipping numbers. Nothing when none was appended.
  void write_final_mark();
  // Deletes the tag's journal segments, block files and mark; later appends are dropped (their
  // completions still run).
  void destroy();
  // True when completions wait for the next flush.
  bool waiting() const EXCLUDES(pending_mu_) {
    util::MutexLock lk(pending_mu_);
    return !pending_written_.empty();
  }

  const std::string& tag() const { return tag_; }
  StoreKind kind() const { return kind_; }
  // Records handed to this log that are not on disk because a write failed (0 again once a
  // replace_all has rewritten the files).
  std::uint64_t unwritten() const EXCLUDES(io_mu_) {
    util::MutexLock io(io_mu_);
    return unwritten_;
  }
  // Journal and block file syncs (fdatasync calls) so far: how many flushes reached the disk.
  std::uint64_t syncs() const { return syncs_.load(std::memory_order_relaxed); }

 private:
  // flush() under io_mu_: `written` receives the completions of the records it took.
  std::uint64_t write_pending(std::vector<Written>& written) REQUIRES(io_mu_);
  util::Result<bool> write_batch(const std::string& batch, const std::vector<BlockEntry>& blocks,
                                 bool replace) REQUIRES(io_mu_);
  // Under io_mu_: writes `mark` when it is above the synced one; a failure is logged once until
  // a write succeeds again.
  void write_mark(std::uint64_t mark, bool exact) REQUIRES(io_mu_);
  util::Result<bool> open_segment(std::uint64_t first) REQUIRES(io_mu_);
  util::Result<bool> open_block_file(std::uint64_t first) REQUIRES(io_mu_);
  // Deletes journal segments wholly covered by synced blocks, then the oldest files while the
  // newer ones hold at least the ring's capacity.
  void drop_old_files() REQUIRES(io_mu_);

  const std::string dir_;  // the tag's directory
  const std::string tag_;
  const StoreKind kind_;
  const std::size_t record_size_;
  const std::uint64_t capacity_;
  const std::uint64_t segment_records_;
  const HeaderWriters headers_;
  const std::chrono::milliseconds retry_interval_;
  std::atomic<bool> snapshot_wanted_{false};

  const std::shared_ptr<FlushSignal> signal_;
  std::atomic<std::uint64_t> syncs_{0};
  std::atomic<std::uint64_t> durable_mark_;  // written by flushes (under io_mu_)
  std::atomic<std::uint64_t> wanted_mark_;   // raised by the owner through covers()

  mutable util::Mutex pending_mu_ ACQUIRED_AFTER(io_mu_);
  std::string pending_ GUARDED_BY(pending_mu_);
  std::vector<BlockEntry> pending_blocks_ GUARDED_BY(pending_mu_);
  std::vector<Written> pending_written_ GUARDED_BY(pending_mu_);  // run once pending_ is synced
  bool replace_ GUARDED_BY(pending_mu_) = false;                  // pending_ replaces the files
  bool retired_ GUARDED_BY(pending_mu_) = false;                  // destroyed, appends dropped
  std::uint64_t appended_next_ GUARDED_BY(pending_mu_) = 0;       // last appended sequence + 1

  mutable util::Mutex io_mu_;
  std::string spare_ GUARDED_BY(io_mu_);                     // the batch being written
  std::vector<BlockEntry> spare_blocks_ GUARDED_BY(io_mu_);  // its blocks
  std::string entry_ GUARDED_BY(io_mu_);                     // a block entry being written
  std::deque<SegmentInfo> segments_ GUARDED_BY(io_mu_);      // the last one is open when fd_ is
  Fd fd_ GUARDED_BY(io_mu_);
  std::deque<SegmentInfo> blocks_ GUARDED_BY(io_mu_);  // the last one is open when block_fd_ is
  Fd block_fd_ GUARDED_BY(io_mu_);
  std::uint64_t covered_ GUARDED_BY(io_mu_) = 0;    // one above the last record of a synced block
  bool broken_ GUARDED_BY(io_mu_) = false;          // a write failed, files incomplete
  std::uint64_t unwritten_ GUARDED_BY(io_mu_) = 0;  // see unwritten()
  bool dead_ GUARDED_BY(io_mu_) = false;            // destroyed
  bool mark_failed_ GUARDED_BY(io_mu_) = false;     // the last mark write failed
  std::chrono::steady_clock::time_point failed_at_ GUARDED_BY(io_mu_);
};

}  // namespace larkspur::persistence
