// Reading a tag's files back: the tags on disk, and each tag's intact records and mark.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "logging/log.hpp"
#include "persistence/store.hpp"

namespace larkspur::persistence {

bool permission_denied(int error) { return error == EACCES || error == EPERM; }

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
    const OpenedFile newest = open_regular(segments.back().second, O_RDONLY);
    if (const int fd = newest.fd.get(); fd >= 0) {
      struct stat st {};
      char buf[rs];
      if (::fstat(fd, &st) == 0 && static_cast<std::size_t>(st.st_size) >= rs) {
        const off_t at = st.st_size - static_cast<off_t>(rs);
        StoredRecord<Stats> r;
        if (::pread(fd, buf, rs, at) == static_cast<ssize_t>(rs) && decode_record(buf, r)) {
          t.last_seen_ns = r.seen_ns;
        }
      }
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
    if (!probe.fd.is_open() && permission_denied(probe.error)) {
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
    const int fd = opened.fd.get();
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
                       [&](std::size_t i, const SegmentInfo&) { ::unlink(kept_paths[i].c_str()); });
  return result;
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

}  // namespace larkspur::persistence
