/*
 * Wraps the POSIX calls the persistence code makes on its data directory: an owning descriptor,
 * whole writes, directory fsyncs, opens that keep only regular files, and sorted listings. The
 * listing feeds segment_files and remove_data_files, which pick out data files by parsing their
 * names with parse_file_name. read_mark and write_mark_file pair with decode_mark and encode_mark.
 * The writer goes through a temporary file, fdatasync, rename and a directory fsync. The reader
 * moves anything it cannot decode aside with move_aside.
 */
#include "persistence/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "logging/log.hpp"
#include "util/hex.hpp"

namespace larkspur::persistence {

metrics::Counter& write_errors() {
  // The static reference is bound on the first call only, so the counter is registered once
  // however often this runs.
  static metrics::Counter& c = metrics::registry().counter(
      "larkspur_persistence_write_errors_total",
      "Failed writes of persisted records (full disk, I/O errors); records stay in memory");
  return c;
}

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  // Setting -1 lets reset run again, from the destructor or a move, without closing the same
  // number twice.
  fd_ = -1;
}

std::string errno_text(int e) { return std::strerror(e); }

std::string join_path(const std::string& a, std::string_view b) {
  std::string out = a;
  // A separator is added only when missing: "d" and "d/" with "x" both give "d/x"; an empty `a`
  // gives just "x".
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out += b;
  return out;
}

util::Result<bool> write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      // An interrupted write is retried; partial writes advance `data` and shrink `size` until
      // every byte is out.
      if (errno == EINTR) continue;
      return util::Err{errno_text(errno)};
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

util::Result<bool> sync_dir(const std::string& path) {
  const Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.is_open()) return util::Err{errno_text(errno)};
  if (::fsync(fd.get()) != 0) return util::Err{errno_text(errno)};
  return true;
}

OpenedFile open_regular(const std::string& path, int flags, mode_t mode) {
  OpenedFile f;
  // O_NONBLOCK keeps the open from waiting on a FIFO or device; the file type is checked only
  // after the open succeeds.
  Fd fd(::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, mode));
  if (!fd.is_open()) {
    f.error = errno;
    return f;
  }
  struct stat st {};
  // A failed fstat counts as not regular; `error` stays 0 and the descriptor closes when `fd` goes
  // out of scope.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    f.regular = false;
    return f;
  }
  f.fd = std::move(fd);
  return f;
}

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

std::vector<std::pair<std::uint64_t, std::string>> segment_files(const std::string& dir,
                                                                 std::string_view ext) {
  std::vector<std::pair<std::uint64_t, std::string>> out;
  for (auto& name : list_dir(dir)) {
    std::uint64_t first = 0;
    // Names that do not parse as `ext` files, such as moved-aside ".damaged" copies, are skipped.
    if (parse_file_name(name, ext, first)) out.emplace_back(first, join_path(dir, name));
  }
  // Pairs sort by first sequence, so the result is oldest first.
  std::sort(out.begin(), out.end());
  return out;
}

void remove_data_files(const std::string& dir) {
  for (auto& name : list_dir(dir)) {
    std::uint64_t first = 0;
    // Unlink failures are ignored; names ending in ".damaged" fail all three parses and are kept.
    if (parse_file_name(name, kJournalExt, first) || parse_file_name(name, kBlockExt, first) ||
        parse_file_name(name, kV1SegmentExt, first)) {
      ::unlink(join_path(dir, name).c_str());
    }
  }
}

bool decode_hex(std::string_view hex, std::string& out) {
  if (hex.empty() || hex.size() % 2 != 0) return false;
  // Directory names are written in lower case only.
  auto nibble = [](char c) { return c >= 'A' && c <= 'F' ? -1 : util::hex_value(c); };
  out.clear();
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = nibble(hex[i]);
    const int lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return true;
}

std::string move_aside(const std::string& path) {
  std::string target = path + ".damaged";
  // Tries "<path>.damaged", then ".damaged.1" and upward while the name is taken, so earlier
  // damaged copies are kept.
  for (int i = 1; ::access(target.c_str(), F_OK) == 0 && i < 1000; ++i) {
    target = path + ".damaged." + std::to_string(i);
  }
  if (::rename(path.c_str(), target.c_str()) != 0) return path;
  return target;
}

std::uint64_t segment_records_for(std::uint64_t capacity) {
  // Capacity 1000 gives 125; capacity 4 gives 0, raised to 1; capacity 1000000 gives 125000,
  // capped at 65536.
  return std::clamp<std::uint64_t>(capacity / 8, 1, 65536);
}

MarkOnDisk read_mark(const std::string& dir, std::string_view tag) {
  MarkOnDisk m;
  const std::string path = join_path(dir, kMarkFileName);
  const OpenedFile f = open_regular(path, O_RDONLY);
  // A missing file or directory means no mark yet, and other open errors are reported. A
  // non-regular entry leaves `regular` false and falls through, so it is moved aside as
  // unreadable.
  if (!f.fd.is_open() && f.regular) {
    if (f.error != ENOENT && f.error != ENOTDIR) m.error = f.error;
    return m;
  }
  // One byte more than kMarkSize is requested, so an over-long file reads 21 bytes and fails
  // decode_mark's exact-size check.
  std::string bytes(kMarkSize + 1, '\0');
  const ssize_t got = f.fd.is_open() ? ::pread(f.fd.get(), bytes.data(), bytes.size(), 0) : -1;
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

util::Result<bool> write_mark_file(const std::string& dir, std::uint64_t mark) {
  // An existing directory is accepted; it must exist before the temporary file can be created in
  // it.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return util::Err{errno_text(errno)};
  const std::string path = join_path(dir, kMarkFileName);
  const std::string fresh = path + ".new";
  {
    const OpenedFile f = open_regular(fresh, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!f.regular) return util::Err{fresh + " is not a regular file"};
    if (!f.fd.is_open()) return util::Err{errno_text(f.error)};
    const std::string bytes = encode_mark(mark);
    auto written = write_all(f.fd.get(), bytes.data(), bytes.size());
    if (!written) return written;
    // The data is synced before the rename, so the rename never exposes a mark whose bytes are not
    // yet on disk.
    if (::fdatasync(f.fd.get()) != 0) return util::Err{errno_text(errno)};
  }
  if (::rename(fresh.c_str(), path.c_str()) != 0) return util::Err{errno_text(errno)};
  // The directory fsync makes the rename itself durable.
  return sync_dir(dir);
}

}  // namespace larkspur::persistence
