#include "persistence/store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>

#include "logging/log.hpp"
#include "metrics/metrics.hpp"
#include "util/time.hpp"

namespace larkspur::persistence {

namespace {

constexpr std::string_view kTarget = "larkspur::persistence";

// Failed segment writes since the process started, over all stores (scraped from /metrics).
metrics::Counter& write_errors() {
  static metrics::Counter& c = metrics::registry().counter(
      "larkspur_persistence_write_errors_total",
      "Failed writes of persisted records (full disk, I/O errors); records stay in memory");
  return c;
}

// A flushed buffer larger than this (a whole ring handed over after a failed write) is released
// instead of being kept for the next appends.
constexpr std::size_t kKeptBufferBytes = std::size_t{4} << 20;

std::string errno_text(int e) { return std::strerror(e); }

std::string join_path(const std::string& a, std::string_view b) {
  std::string out = a;
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out += b;
  return out;
}

util::Result<bool> write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return util::Err{errno_text(errno)};
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

util::Result<bool> sync_dir(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return util::Err{errno_text(errno)};
  const int rc = ::fsync(fd);
  const int e = errno;
  ::close(fd);
  if (rc != 0) return util::Err{errno_text(e)};
  return true;
}

// Opens `path` without blocking (a FIFO or a device would hang a plain open) and keeps it open
// only when it is a regular file: fd -1 with the open's errno, or with `regular` false.
struct OpenedFile {
  int fd = -1;
  int error = 0;
  bool regular = true;
};
OpenedFile open_regular(const std::string& path, int flags, mode_t mode = 0) {
  OpenedFile f;
  const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) {
    f.error = errno;
    return f;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    f.regular = false;
    return f;
  }
  f.fd = fd;
  return f;
}

// The names in directory `path` (without "." and ".."); empty when it cannot be read.
std::vector<std::string> list_dir(const std::string& path) {
  std::vector<std::string> out;
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    out.emplace_back(name);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// The segment files of a tag directory, ascending by first sequence.
std::vector<std::pair<std::uint64_t, std::string>> segment_files(const std::string& dir) {
  std::vector<std::pair<std::uint64_t, std::string>> out;
  for (auto& name : list_dir(dir)) {
    std::uint64_t first = 0;
    if (parse_segment_file_name(name, first)) out.emplace_back(first, join_path(dir, name));
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool decode_hex(std::string_view hex, std::string& out) {
  if (hex.empty() || hex.size() % 2 != 0) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  out.clear();
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = nibble(hex[i]);
    const int lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return true;
}

// Renames a file that cannot be read to "<name>.damaged" (or "<name>.damaged.N"), keeping it.
std::string move_aside(const std::string& path) {
  std::string target = path + ".damaged";
  for (int i = 1; ::access(target.c_str(), F_OK) == 0 && i < 1000; ++i) {
    target = path + ".damaged." + std::to_string(i);
  }
  if (::rename(path.c_str(), target.c_str()) != 0) return path;
  return target;
}

// Segment records per file: an eighth of the ring (so at most an eighth more than the ring is
// on disk), at least 1 and at most 65536 records.
std::uint64_t segment_records_for(std::uint64_t capacity) {
  return std::clamp<std::uint64_t>(capacity / 8, 1, 65536);
}

// Drops the oldest of `segments` while the newer ones hold at least `capacity` records, calling
// `unlink(i)` for each one dropped (its index before any was dropped).
template <class Segments, class Unlink>
void drop_beyond_capacity(Segments& segments, std::uint64_t capacity, Unlink unlink) {
  std::uint64_t total = 0;
  for (const SegmentInfo& s : segments) total += s.count;
  std::size_t drop = 0;
  while (drop + 1 < segments.size() && total - segments[drop].count >= capacity) {
    total -= segments[drop].count;
    unlink(drop);
    ++drop;
  }
  segments.erase(segments.begin(), segments.begin() + static_cast<std::ptrdiff_t>(drop));
}

// A tag's mark as found on disk: 0 when there is none; `error` set when the file is there but
// may not be read (permissions). A damaged mark is moved aside (ERROR) and counts as none.
struct MarkOnDisk {
  std::uint64_t mark = 0;
  int error = 0;
};
MarkOnDisk read_mark(const std::string& dir, std::string_view tag) {
  MarkOnDisk m;
  const std::string path = join_path(dir, kMarkFileName);
  const OpenedFile f = open_regular(path, O_RDONLY);
  if (f.fd < 0 && f.regular) {
    if (f.error != ENOENT && f.error != ENOTDIR) m.error = f.error;
    return m;
  }
  std::string bytes(kMarkSize + 1, '\0');
  const ssize_t got = f.fd < 0 ? -1 : ::pread(f.fd, bytes.data(), bytes.size(), 0);
  if (f.fd >= 0) ::close(f.fd);
  const auto mark =
      got < 0 ? std::nullopt : decode_mark(std::string_view(bytes.data(), std::size_t(got)));
  if (!mark) {
    const std::string moved = move_aside(path);
    LK_ERROR(kTarget, "Persisted sequence mark unreadable, moved aside", {"tag", tag},
             {"file", path}, {"moved_to", moved});
    return m;
  }
  m.mark = *mark;
  return m;
}

// Replaces `dir`'s mark file: a new file written and synced, renamed over the old one, and the
// directory synced, so a crash leaves either mark whole.
util::Result<bool> write_mark_file(const std::string& dir, std::uint64_t mark) {
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return util::Err{errno_text(errno)};
  const std::string path = join_path(dir, kMarkFileName);
  const std::string fresh = path + ".new";
  const OpenedFile f = open_regular(fresh, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!f.regular) return util::Err{fresh + " is not a regular file"};
  if (f.fd < 0) return util::Err{errno_text(f.error)};
  const std::string bytes = encode_mark(mark);
  auto written = write_all(f.fd, bytes.data(), bytes.size());
  if (written && ::fdatasync(f.fd) != 0) written = util::Err{errno_text(errno)};
  ::close(f.fd);
  if (!written) return written;
  if (::rename(fresh.c_str(), path.c_str()) != 0) return util::Err{errno_text(errno)};
  return sync_dir(dir);
}

}  // namespace

std::uint64_t write_errors_total() { return write_errors().value(); }

bool permission_denied(int error) { return error == EACCES || error == EPERM; }

void FlushSignal::raise() {
  {
    std::lock_guard lk(mu);
    urgent = true;
  }
  wake.notify_one();
}

// ---- TagLog ----

TagLog::TagLog(std::string dir, std::string tag, StoreKind kind, std::size_t record_size,
               std::uint64_t capacity, std::string (*header)(std::string_view, std::uint64_t),
               std::vector<SegmentInfo> segments, std::uint64_t mark,
               std::chrono::milliseconds retry_interval, std::shared_ptr<FlushSignal> signal)
    : dir_(std::move(dir)),
      tag_(std::move(tag)),
      kind_(kind),
      record_size_(record_size),
      capacity_(capacity),
      segment_records_(segment_records_for(capacity)),
      header_(header),
      retry_interval_(retry_interval),
      signal_(std::move(signal)),
      durable_mark_(mark),
      wanted_mark_(mark),
      segments_(segments.begin(), segments.end()) {}

TagLog::~TagLog() { close_segment(); }

bool TagLog::covers(std::uint64_t sequence) {
  const std::uint64_t ahead =
      sequence > UINT64_MAX - kMarkAhead ? UINT64_MAX : sequence + kMarkAhead;
  if (ahead - kMarkAhead / 2 >= wanted_mark_.load(std::memory_order_relaxed)) {
    wanted_mark_.store(ahead, std::memory_order_relaxed);
    if (!signal_->stopped.load(std::memory_order_acquire)) signal_->raise();
  }
  return sequence < durable_mark_.load(std::memory_order_acquire);
}

void TagLog::append(const char* record) {
  std::lock_guard lk(pending_mu_);
  pending_.append(record, record_size_);
  appended_next_ = encoded_sequence(record) + 1;
}

void TagLog::append(const char* record, Written written) {
  bool first = false;
  bool retired = false;
  {
    std::lock_guard lk(pending_mu_);
    retired = retired_;
    if (!retired) {
      pending_.append(record, record_size_);
      appended_next_ = encoded_sequence(record) + 1;
      first = pending_written_.empty();
      pending_written_.push_back(std::move(written));
    }
  }
  if (retired) {
    written();  // the tag's files are gone: nothing to wait for
  } else if (signal_->stopped.load(std::memory_order_acquire)) {
    flush();  // no flusher any more
  } else if (first) {
    signal_->raise();
  }
}

void TagLog::replace_all(std::string records) {
  std::lock_guard lk(pending_mu_);
  if (records.size() >= record_size_) {
    appended_next_ = encoded_sequence(records.data() + records.size() - record_size_) + 1;
  }
  pending_ = std::move(records);
  replace_ = true;
}

void TagLog::close_segment() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

util::Result<bool> TagLog::open_segment(std::uint64_t first) {
  close_segment();
  if (::mkdir(dir_.c_str(), 0755) != 0 && errno != EEXIST) return util::Err{errno_text(errno)};
  const std::string path = join_path(dir_, segment_file_name(first));
  const OpenedFile f = open_regular(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!f.regular) return util::Err{path + " is not a regular file"};
  if (f.fd < 0) return util::Err{errno_text(f.error)};
  fd_ = f.fd;
  segments_.push_back({first, 0});
  const std::string h = header_(tag_, first);
  return write_all(fd_, h.data(), h.size());
}

void TagLog::drop_old_segments() {
  drop_beyond_capacity(segments_, capacity_, [&](std::size_t i) {
    ::unlink(join_path(dir_, segment_file_name(segments_[i].first)).c_str());
  });
}

void TagLog::write_mark(std::uint64_t mark, bool exact) {
  const std::uint64_t durable = durable_mark_.load(std::memory_order_relaxed);
  if (exact ? mark == durable : mark <= durable) return;
  auto written = write_mark_file(dir_, mark);
  if (!written) {
    write_errors().inc();
    if (!std::exchange(mark_failed_, true)) {
      LK_ERROR(kTarget, "Persisted sequence mark not written", {"tag", tag_},
               {"type", store_kind_name(kind_)}, {"error", written.error()});
    }
    return;
  }
  mark_failed_ = false;
  durable_mark_.store(mark, std::memory_order_release);
}

void TagLog::write_final_mark() {
  std::lock_guard io(io_mu_);
  if (dead_) return;
  std::uint64_t next = 0;
  {
    std::lock_guard lk(pending_mu_);
    next = appended_next_;
  }
  if (next > 0) write_mark(next, true);
}

util::Result<bool> TagLog::write_batch(const std::string& batch, bool replace) {
  bool created = false;
  if (replace) {
    close_segment();
    for (const auto& s : segments_) {
      ::unlink(join_path(dir_, segment_file_name(s.first)).c_str());
    }
    segments_.clear();
  }
  std::size_t pos = 0;
  while (pos < batch.size()) {
    const std::uint64_t seq = encoded_sequence(batch.data() + pos);
    if (fd_ < 0 || segments_.empty() || segments_.back().count >= segment_records_ ||
        segments_.back().first + segments_.back().count != seq) {
      if (fd_ >= 0) {
        syncs_.fetch_add(1, std::memory_order_relaxed);
        if (::fdatasync(fd_) != 0) return util::Err{errno_text(errno)};
      }
      auto opened = open_segment(seq);
      if (!opened) return opened;
      created = true;
    }
    SegmentInfo& cur = segments_.back();
    // As many as the segment takes, up to where the numbers skip (the next segment starts there).
    const std::uint64_t room =
        std::min((batch.size() - pos) / record_size_, segment_records_ - cur.count);
    std::uint64_t n = 1;
    while (n < room && encoded_sequence(batch.data() + pos + n * record_size_) == seq + n) ++n;
    auto written = write_all(fd_, batch.data() + pos, n * record_size_);
    if (!written) return written;
    cur.count += n;
    pos += n * record_size_;
  }
  if (fd_ >= 0) {
    syncs_.fetch_add(1, std::memory_order_relaxed);
    if (::fdatasync(fd_) != 0) return util::Err{errno_text(errno)};
  }
  drop_old_segments();
  if (created || replace) return sync_dir(dir_);
  return true;
}

std::uint64_t TagLog::flush() {
  std::vector<Written> written;
  std::uint64_t records = 0;
  {
    std::lock_guard io(io_mu_);
    records = write_pending(written);
  }
  for (auto& w : written) w();
  return records;
}

std::uint64_t TagLog::write_pending(std::vector<Written>& written) {
  if (dead_) return 0;
  // The mark first: completions taken below may wait for it rather than for their records.
  write_mark(wanted_mark_.load(std::memory_order_relaxed), false);
  if (broken_ && std::chrono::steady_clock::now() - failed_at_ >= retry_interval_) {
    snapshot_wanted_.store(true, std::memory_order_relaxed);
  }
  // The buffers trade places, so the actor appends into one that already has room.
  std::string& batch = spare_;
  batch.clear();
  bool replace = false;
  {
    std::lock_guard lk(pending_mu_);
    batch.swap(pending_);
    written.swap(pending_written_);
    replace = std::exchange(replace_, false);
  }
  if (batch.empty() && !replace) return 0;
  // While broken, single records wait for the owner's whole ring.
  if (broken_ && !replace) {
    unwritten_ += batch.size() / record_size_;
    return 0;
  }
  auto result = write_batch(batch, replace);
  const std::uint64_t records = batch.size() / record_size_;
  if (batch.capacity() > kKeptBufferBytes) std::string().swap(batch);
  if (!result) {
    write_errors().inc();
    LK_ERROR(kTarget, "Persistence write failed, records kept in memory only", {"tag", tag_},
             {"type", store_kind_name(kind_)}, {"error", result.error()});
    close_segment();
    broken_ = true;
    failed_at_ = std::chrono::steady_clock::now();
    // A failed replace leaves none of the tag's records on disk; a failed append, its own.
    unwritten_ = (replace ? 0 : unwritten_) + records;
    return 0;
  }
  unwritten_ = 0;  // a batch while not broken, or a whole ring rewritten
  if (broken_) {
    broken_ = false;
    LK_INFO(kTarget, "Persistence resumed", {"tag", tag_}, {"type", store_kind_name(kind_)},
            {"records", records});
  }
  return records;
}

void TagLog::destroy() {
  std::vector<Written> written;
  {
    std::lock_guard io(io_mu_);
    dead_ = true;
    close_segment();
    for (const auto& [first, path] : segment_files(dir_)) ::unlink(path.c_str());
    ::unlink(join_path(dir_, kMarkFileName).c_str());
    segments_.clear();
    ::rmdir(dir_.c_str());  // fails, harmlessly, while files moved aside remain
    std::lock_guard lk(pending_mu_);
    retired_ = true;
    pending_.clear();
    written.swap(pending_written_);
  }
  for (auto& w : written) w();
}

// ---- Store ----

util::Result<std::shared_ptr<Store>> Store::open(StoreOptions options) {
  write_errors();  // scraped as 0 from the start
  const std::string quoted = "persistence.dir '" + options.dir + "'";
  if (options.dir.empty()) return util::Err{"persistence.dir must not be empty"};
  std::error_code ec;
  std::filesystem::create_directories(options.dir, ec);
  struct stat st {};
  if (::stat(options.dir.c_str(), &st) != 0) {
    return util::Err{quoted + " cannot be created: " + (ec ? ec.message() : errno_text(errno))};
  }
  if (!S_ISDIR(st.st_mode)) return util::Err{quoted + " is not a directory"};
  // The directory itself is locked, so deleting or replacing the lock file cannot let a second
  // instance in; the lock file is locked too, as earlier versions lock only that.
  const auto lock = [&](int fd) -> std::optional<std::string> {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return std::nullopt;
    const int e = errno;
    if (e == EWOULDBLOCK) return quoted + " is locked by another running instance";
    return quoted + " cannot be locked: " + errno_text(e);
  };
  const int dir_fd = ::open(options.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return util::Err{quoted + " cannot be opened: " + errno_text(errno)};
  if (auto refused = lock(dir_fd)) {
    ::close(dir_fd);
    return util::Err{*refused};
  }
  const std::string lock_path = join_path(options.dir, "lock");
  OpenedFile lock_file = open_regular(lock_path, O_RDWR | O_CREAT, 0644);
  if (!lock_file.regular) {
    const std::string moved = move_aside(lock_path);
    LK_WARN(kTarget, "Persistence lock file not a regular file, moved aside", {"file", lock_path},
            {"moved_to", moved});
    lock_file = open_regular(lock_path, O_RDWR | O_CREAT, 0644);
  }
  if (lock_file.fd < 0) {
    ::close(dir_fd);
    return util::Err{quoted + " is not writable: " +
                     (lock_file.regular ? errno_text(lock_file.error) : "lock is not a file")};
  }
  const int fd = lock_file.fd;
  if (auto refused = lock(fd)) {
    ::close(fd);
    ::close(dir_fd);
    return util::Err{*refused};
  }
  for (auto kind : {StoreKind::Client, StoreKind::Server}) {
    const std::string sub = join_path(options.dir, store_kind_name(kind));
    if (::mkdir(sub.c_str(), 0755) != 0 && errno != EEXIST) {
      const int e = errno;
      ::close(fd);
      ::close(dir_fd);
      return util::Err{quoted + " is not writable: " + errno_text(e)};
    }
  }
  return std::shared_ptr<Store>(new Store(std::move(options), fd, dir_fd));
}

Store::Store(StoreOptions options, int lock_fd, int dir_fd)
    : options_(std::move(options)), lock_fd_(lock_fd), dir_fd_(dir_fd) {}

Store::~Store() {
  stop();
  ::close(lock_fd_);
  ::close(dir_fd_);
}

std::string Store::kind_dir(StoreKind kind) const {
  return join_path(options_.dir, store_kind_name(kind));
}

template <class Stats>
std::vector<TagOnDisk> Store::tags_on_disk() const {
  constexpr std::size_t rs = Layout<Stats>::kRecordSize;
  std::vector<TagOnDisk> out;
  const std::string base = kind_dir(Layout<Stats>::kKind);
  for (const auto& name : list_dir(base)) {
    TagOnDisk t;
    if (!decode_hex(name, t.tag) || models::validate_tag(t.tag)) continue;
    const auto segments = segment_files(join_path(base, name));
    if (segments.empty()) continue;
    // The newest record's insert time, when the newest segment ends with an intact record.
    const int fd = open_regular(segments.back().second, O_RDONLY).fd;
    if (fd >= 0) {
      struct stat st {};
      char buf[rs];
      if (::fstat(fd, &st) == 0 && static_cast<std::size_t>(st.st_size) >= rs) {
        const off_t at = st.st_size - static_cast<off_t>(rs);
        StoredRecord<Stats> r;
        if (::pread(fd, buf, rs, at) == static_cast<ssize_t>(rs) && decode_record(buf, r)) {
          t.last_seen_ns = r.seen_ns;
        }
      }
      ::close(fd);
    }
    out.push_back(std::move(t));
  }
  std::stable_sort(out.begin(), out.end(), [](const TagOnDisk& a, const TagOnDisk& b) {
    return a.last_seen_ns > b.last_seen_ns;
  });
  return out;
}

template <class Stats>
RestoreResult Store::restore(const std::string& tag, std::uint64_t capacity,
                             const std::function<void(const StoredRecord<Stats>&)>& sink,
                             const std::function<void()>& reset) {
  constexpr std::size_t rs = Layout<Stats>::kRecordSize;
  constexpr std::size_t kChunkRecords = 8192;
  const std::string dir = join_path(kind_dir(Layout<Stats>::kKind), tag_dir_name(tag));
  RestoreResult result;
  std::vector<std::string> kept_paths;
  std::uint64_t expected = 0;  // one above the last record kept (0: none yet)
  std::vector<char> chunk;     // sized at the first segment: most new tags have none
  StoredRecord<Stats> r;

  const auto files = segment_files(dir);
  // A file that may not be read is not damage: nothing is touched before the operator fixes it.
  for (const auto& [first, path] : files) {
    const OpenedFile probe = open_regular(path, O_RDONLY);
    if (probe.fd >= 0) ::close(probe.fd);
    if (probe.fd < 0 && permission_denied(probe.error)) {
      LK_ERROR(kTarget, "Persisted file not readable, refusing to start", {"tag", tag},
               {"file", path}, {"error", errno_text(probe.error)});
      result.refused = "persisted file '" + path + "' cannot be read: " + errno_text(probe.error);
      return result;
    }
  }
  const MarkOnDisk mark = read_mark(dir, tag);
  if (mark.error != 0) {
    const std::string path = join_path(dir, kMarkFileName);
    LK_ERROR(kTarget, "Persisted file not readable, refusing to start", {"tag", tag},
             {"file", path}, {"error", errno_text(mark.error)});
    result.refused = "persisted file '" + path + "' cannot be read: " + errno_text(mark.error);
    return result;
  }
  result.mark = mark.mark;
  for (const auto& [first, path] : files) {
    const OpenedFile opened = open_regular(path, O_RDONLY);
    if (!opened.regular) {
      const std::string moved = move_aside(path);
      LK_WARN(kTarget, "Persisted file not a regular file, moved aside", {"tag", tag},
              {"file", path}, {"moved_to", moved});
      continue;
    }
    const int fd = opened.fd;
    errno = opened.error;
    std::string head(kHeaderFixedSize + kMaxHeaderTag + 4, '\0');
    const ssize_t got = fd < 0 ? -1 : ::pread(fd, head.data(), head.size(), 0);
    util::Result<SegmentHeader> header =
        got < 0
            ? util::Result<SegmentHeader>(util::Err{errno_text(errno)})
            : decode_header<Stats>(std::string_view(head.data(), static_cast<std::size_t>(got)));
    if (header && (header->tag != tag || header->first_sequence != first)) {
      header = util::Err{"segment belongs to another tag or place"};
    }
    if (!header) {
      if (fd >= 0) ::close(fd);
      const std::string moved = move_aside(path);
      LK_ERROR(kTarget, "Persisted file unreadable, moved aside", {"tag", tag}, {"file", path},
               {"moved_to", moved}, {"error", header.error()});
      continue;
    }
    // Read records until the end or the first damaged one. Only an intact record can start a new
    // run: a segment whose header claims a place but holds no intact record changes nothing.
    off_t offset = static_cast<off_t>(header->size);
    std::uint64_t n = 0;
    for (;;) {
      if (chunk.empty()) chunk.resize(kChunkRecords * rs);
      const ssize_t len = ::pread(fd, chunk.data(), chunk.size(), offset);
      if (len <= 0) break;
      const std::size_t whole = static_cast<std::size_t>(len) / rs;
      std::size_t i = 0;
      for (; i < whole; ++i) {
        if (!decode_record(chunk.data() + i * rs, r) || r.sequence != first + n) break;
        if (n == 0 && first < expected) {
          // Overlapping what came before: the newer run wins; the older files are moved aside,
          // not deleted.
          std::string moved;
          for (const auto& p : kept_paths) {
            if (!moved.empty()) moved += ", ";
            moved += move_aside(p);
          }
          LK_WARN(kTarget, "Persisted records not consecutive, older records dropped", {"tag", tag},
                  {"file", path}, {"expected_sequence", expected}, {"dropped", result.records},
                  {"moved_to", moved});
          reset();
          kept_paths.clear();
          result = RestoreResult{};
          result.mark = mark.mark;
          expected = 0;
        }
        sink(r);
        ++n;
      }
      offset += static_cast<off_t>(i * rs);
      if (i < whole || whole == 0) break;
    }
    struct stat st {};
    const off_t size = ::fstat(fd, &st) == 0 ? st.st_size : offset;
    ::close(fd);
    if (n == 0 && size > offset) {
      // Nothing intact to keep: the whole file is kept aside instead of being cut to its header.
      const std::string moved = move_aside(path);
      LK_WARN(kTarget, "Persisted segment holds no intact record, moved aside", {"tag", tag},
              {"file", path}, {"moved_to", moved});
      continue;
    }
    if (size > offset) {
      LK_WARN(kTarget, "Persisted segment damaged, tail cut off", {"tag", tag}, {"file", path},
              {"records_kept", n}, {"bytes_cut", static_cast<std::uint64_t>(size - offset)});
      if (::truncate(path.c_str(), offset) != 0) {
        LK_ERROR(kTarget, "Persisted segment could not be cut", {"file", path},
                 {"error", errno_text(errno)});
      }
    }
    if (n == 0) {
      ::unlink(path.c_str());
      continue;
    }
    result.records += n;
    result.segments.push_back({first, n});
    kept_paths.push_back(path);
    expected = first + n;
  }
  // Segments wholly older than the ring keeps.
  drop_beyond_capacity(result.segments, capacity,
                       [&](std::size_t i) { ::unlink(kept_paths[i].c_str()); });
  return result;
}

template <class Stats>
std::shared_ptr<TagLog> Store::open_log(const std::string& tag, std::uint64_t capacity,
                                        std::vector<SegmentInfo> segments) {
  const std::string dir = join_path(kind_dir(Layout<Stats>::kKind), tag_dir_name(tag));
  if (segments.empty()) {
    for (const auto& [first, path] : segment_files(dir)) ::unlink(path.c_str());
  }
  const auto retry =
      std::max<std::chrono::milliseconds>(options_.flush_interval, std::chrono::seconds(2));
  auto log = std::make_shared<TagLog>(dir, tag, Layout<Stats>::kKind, Layout<Stats>::kRecordSize,
                                      capacity, &encode_header<Stats>, std::move(segments),
                                      read_mark(dir, tag).mark, retry, signal_);
  std::lock_guard lk(mu_);
  logs_.insert_or_assign({Layout<Stats>::kKind, tag}, log);
  return log;
}

template <class Stats>
void Store::remove(const std::string& tag) {
  std::shared_ptr<TagLog> log;
  {
    std::lock_guard lk(mu_);
    auto it = logs_.find({Layout<Stats>::kKind, tag});
    if (it == logs_.end()) return;
    log = std::move(it->second);
    logs_.erase(it);
  }
  log->destroy();
  LK_DEBUG(kTarget, "Persisted records of retired tag removed", {"tag", tag},
           {"type", store_kind_name(Layout<Stats>::kKind)});
}

std::vector<std::shared_ptr<TagLog>> Store::logs() const {
  std::lock_guard lk(mu_);
  std::vector<std::shared_ptr<TagLog>> out;
  out.reserve(logs_.size());
  for (const auto& entry : logs_) out.push_back(entry.second);
  return out;
}

void Store::start() {
  if (flusher_.joinable()) return;
  flusher_ = std::thread([this] { run_flusher(); });
}

void Store::run_flusher() {
  using Clock = std::chrono::steady_clock;
  const auto interval = options_.flush_interval;
  auto due = Clock::now() + interval;
  for (;;) {
    {
      std::unique_lock lk(signal_->mu);
      const auto ready = [&] { return signal_->stopping || signal_->urgent; };
      if (interval.count() == 0) {
        signal_->wake.wait(lk, ready);
      } else {
        signal_->wake.wait_until(lk, due, ready);
      }
      if (signal_->stopping) return;
      signal_->urgent = false;
    }
    // Each interval every log; in between, the logs whose answers wait for their sync.
    const auto now = Clock::now();
    const bool all = interval.count() > 0 && now >= due;
    if (all) due = now + interval;
    for (const auto& log : logs()) {
      if (all || log->waiting()) log->flush();
    }
  }
}

void Store::stop() {
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  {
    std::lock_guard lk(signal_->mu);
    signal_->stopping = true;
  }
  signal_->wake.notify_all();
  if (flusher_.joinable()) flusher_.join();
  signal_->stopped.store(true, std::memory_order_release);
  const auto all = logs();
  std::uint64_t records = 0;
  std::uint64_t unwritten = 0;
  for (const auto& log : all) {
    records += log->flush();
    log->write_final_mark();
    unwritten += log->unwritten();
  }
  if (unwritten > 0) {
    LK_ERROR(kTarget, "Persistence flushed, but acknowledged records are not on disk",
             {"dir", options_.dir}, {"tags", all.size()}, {"records", records},
             {"not_written", unwritten}, {"write_errors", write_errors_total()});
  } else {
    LK_INFO(kTarget, "Persistence flushed", {"dir", options_.dir}, {"tags", all.size()},
            {"records", records}, {"write_errors", write_errors_total()});
  }
}

template std::vector<TagOnDisk> Store::tags_on_disk<models::ClientStats>() const;
template std::vector<TagOnDisk> Store::tags_on_disk<models::ServerStats>() const;
template RestoreResult Store::restore<models::ClientStats>(
    const std::string&, std::uint64_t,
    const std::function<void(const StoredRecord<models::ClientStats>&)>&,
    const std::function<void()>&);
template RestoreResult Store::restore<models::ServerStats>(
    const std::string&, std::uint64_t,
    const std::function<void(const StoredRecord<models::ServerStats>&)>&,
    const std::function<void()>&);
template std::shared_ptr<TagLog> Store::open_log<models::ClientStats>(const std::string&,
                                                                      std::uint64_t,
                                                                      std::vector<SegmentInfo>);
template std::shared_ptr<TagLog> Store::open_log<models::ServerStats>(const std::string&,
                                                                      std::uint64_t,
                                                                      std::vector<SegmentInfo>);
template void Store::remove<models::ClientStats>(const std::string&);
template void Store::remove<models::ServerStats>(const std::string&);

}  // namespace larkspur::persistence
