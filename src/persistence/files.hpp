// File handling shared by the persistence module's files (internal to the module): an owning
// file descriptor, non-blocking opens of regular files only, whole writes, directory syncs,
// listing a tag's segments, moving damaged files aside, the tag's mark file, and how many records
// a segment and the disk keep. Thread safety: free functions over their arguments; an Fd is
// owned by one user at a time.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "metrics/metrics.hpp"
#include "persistence/format.hpp"
#include "util/result.hpp"

namespace larkspur::persistence {

inline constexpr std::string_view kTarget = "larkspur::persistence";

// Failed writes of persisted data since the process started, over all stores (for /metrics).
metrics::Counter& write_errors();

// An open file descriptor, closed when its owner goes. Move-only; -1 when empty.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  // Closes the descriptor now (nothing when empty).
  void reset();

 private:
  int fd_ = -1;
};

std::string errno_text(int e);
std::string join_path(const std::string& a, std::string_view b);
// Writes all of `data`, retrying short writes and EINTR. Error: the errno text.
util::Result<bool> write_all(int fd, const char* data, std::size_t size);
// fsync of the directory `path`, so created, renamed and deleted entries last.
util::Result<bool> sync_dir(const std::string& path);

// Opens `path` without blocking (a FIFO or a device would hang a plain open) and keeps it open
// only when it is a regular file: an empty fd with the open's errno, or with `regular` false.
struct OpenedFile {
  Fd fd;
  int error = 0;
  bool regular = true;
};
OpenedFile open_regular(const std::string& path, int flags, mode_t mode = 0);

// The names in directory `path` (without "." and ".."), sorted; empty when it cannot be read.
std::vector<std::string> list_dir(const std::string& path);
// The files of a tag directory named with extension `ext` (kJournalExt, kBlockExt,
// kV1SegmentExt), ascending by first sequence.
std::vector<std::pair<std::uint64_t, std::string>> segment_files(const std::string& dir,
                                                                 std::string_view ext);
// Deletes a tag directory's journal segments, block files and version-1 segments (files moved
// aside stay).
void remove_data_files(const std::string& dir);
// The bytes a tag directory's name stands for; false when it is not lower-case hex.
bool decode_hex(std::string_view hex, std::string& out);
// Renames a file that cannot be read to "<name>.damaged" (or "<name>.damaged.N"), keeping it;
// returns the new name (the old one when the rename failed).
std::string move_aside(const std::string& path);

// Records per journal segment and per block file: an eighth of the ring (so at most an eighth
// more than the ring is on disk), at least 1 and at most 65536 records.
std::uint64_t segment_records_for(std::uint64_t capacity);

// Drops the oldest of `segments` while the newer ones hold at least `capacity` records, calling
// `unlink(i, segment)` for each one dropped (its index before any was dropped).
template <class Segments, class Unlink>
void drop_beyond_capacity(Segments& segments, std::uint64_t capacity, Unlink unlink) {
  std::uint64_t total = 0;
  for (const auto& s : segments) total += s.count;
  std::size_t drop = 0;
  while (drop + 1 < segments.size() && total - segments[drop].count >= capacity) {
    total -= segments[drop].count;
    unlink(drop, segments[drop]);
    ++drop;
  }
  segments.erase(segments.begin(), segments.begin() + static_cast<std::ptrdiff_t>(drop));
}

// Over a tag's block files and journal segments (each oldest first; the blocks older than the
// journal): drops the oldest file while the newer ones hold at least `capacity` records, never
// the last one, calling `unlink(is_block, file)` for each before it is dropped.
template <class Files, class Unlink>
void drop_oldest_files(Files& blocks, Files& segments, std::uint64_t capacity, Unlink unlink) {
  std::uint64_t total = 0;
  for (const auto& s : blocks) total += s.count;
  for (const auto& s : segments) total += s.count;
  while (blocks.size() + segments.size() > 1) {
    const bool block = !blocks.empty();
    const auto& oldest = block ? blocks.front() : segments.front();
    if (total - oldest.count < capacity) break;
    total -= oldest.count;
    unlink(block, oldest);
    if (block) {
      blocks.erase(blocks.begin());
    } else {
      segments.erase(segments.begin());
    }
  }
}

// A tag's mark as found on disk: 0 when there is none; `error` set when the file is there but
// may not be read (permissions). A damaged mark is moved aside (ERROR) and counts as none.
struct MarkOnDisk {
  std::uint64_t mark = 0;
  int error = 0;
};
MarkOnDisk read_mark(const std::string& dir, std::string_view tag);
// Replaces `dir`'s mark file: a new file written and synced, renamed over the old one, and the
// directory synced, so a crash leaves either mark whole.
util::Result<bool> write_mark_file(const std::string& dir, std::uint64_t mark);

}  // namespace larkspur::persistence
