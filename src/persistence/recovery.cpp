// Reading a tag's files back: the tags on disk, and each tag's intact blocks, records and mark.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "logging/log.hpp"
#include "persistence/store.hpp"

namespace larkspur::persistence {

bool permission_denied(int error) { return error == EACCES || error == EPERM; }

namespace {

// The last record of a journal segment (either version), when the file ends with an intact one.
template <class Stats>
bool last_record(const std::string& path, StoredRecord<Stats>& r) {
  constexpr std::size_t rs = Layout<Stats>::kRecordSize;
  const OpenedFile f = open_regular(path, O_RDONLY);
  const int fd = f.fd.get();
  if (fd < 0) return false;
  struct stat st {};
  char buf[rs];
  if (::fstat(fd, &st) != 0 || static_cast<std::size_t>(st.st_size) < rs) return false;
  const off_t at = st.st_size - static_cast<off_t>(rs);
  return ::pread(fd, buf, rs, at) == static_cast<ssize_t>(rs) && decode_record(buf, r);
}

// The head of the last entry of a block file, when the entries chain to an intact last one.
template <class Stats>
bool last_block_entry(const std::string& path, BlockEntryHead& last) {
  const OpenedFile f = open_regular(path, O_RDONLY);
  const int fd = f.fd.get();
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  std::string head(kHeaderFixedSize + kMaxHeaderTag + 4, '\0');
  const ssize_t got = ::pread(fd, head.data(), head.size(), 0);
  if (got <= 0) return false;
  const auto header = decode_block_header<Stats>({head.data(), static_cast<std::size_t>(got)});
  if (!header) return false;
  // Hop from entry to entry by their sizes: every hop moves on by at least one entry head.
  std::uint64_t offset = header->size;
  std::uint64_t found = 0;
  bool any = false;
  char buf[kBlockEntryHead];
  BlockEntryHead h;
  while (offset + kBlockEntryHead <= size &&
         ::pread(fd, buf, kBlockEntryHead, static_cast<off_t>(offset)) ==
             static_cast<ssize_t>(kBlockEntryHead) &&
         decode_block_entry_head(buf, h) && size - offset >= block_entry_size(h)) {
    found = offset;
    any = true;
    offset += block_entry_size(h);
  }
  if (!any) return false;
  if (::pread(fd, buf, kBlockEntryHead, static_cast<off_t>(found)) !=
          static_cast<ssize_t>(kBlockEntryHead) ||
      !decode_block_entry_head(buf, h)) {
    return false;
  }
  std::string entry(block_entry_size(h), '\0');
  if (::pread(fd, entry.data(), entry.size(), static_cast<off_t>(found)) !=
          static_cast<ssize_t>(entry.size()) ||
      !block_entry_intact(entry.data(), h)) {
    return false;
  }
  last = h;
  return true;
}

// A whole file's bytes; false when it cannot be read (errno set).
bool read_whole(int fd, std::string& out) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  out.resize(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + done, out.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  return true;
}

}  // namespace

template <class Stats>
std::vector<TagOnDisk> Store::tags_on_disk() const {
  std::vector<TagOnDisk> out;
  const std::string base = kind_dir(Layout<Stats>::kKind);
  for (const auto& name : list_dir(base)) {
    TagOnDisk t;
    if (!decode_hex(name, t.tag) || models::validate_tag(t.tag)) continue;
    const std::string dir = join_path(base, name);
    // Version-1 segments, while there are any, are all the tag has (see restore).
    auto journal = segment_files(dir, kV1SegmentExt);
    std::vector<std::pair<std::uint64_t, std::string>> blocks;
    if (journal.empty()) {
      journal = segment_files(dir, kJournalExt);
      blocks = segment_files(dir, kBlockExt);
    }
    if (journal.empty() && blocks.empty()) continue;
    // The newest record's insert time: the journal's last record, or the last block's when that
    // one lies above it.
    StoredRecord<Stats> r;
    const bool in_journal = !journal.empty() && last_record(journal.back().second, r);
    if (in_journal) t.last_seen_ns = r.seen_ns;
    BlockEntryHead h;
    if (!blocks.empty() && last_block_entry<Stats>(blocks.back().second, h) &&
        (!in_journal || h.last > r.sequence)) {
      t.last_seen_ns = h.seen_ns;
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
                             const std::function<bool(StoredBlock&&)>& block_sink,
                             const std::function<void(const StoredRecord<Stats>&)>& sink,
                             const std::function<void()>& reset) {
  constexpr std::size_t rs = Layout<Stats>::kRecordSize;
  constexpr std::size_t kChunkRecords = 8192;
  const std::string dir = join_path(kind_dir(Layout<Stats>::kKind), tag_dir_name(tag));
  RestoreResult result;
  std::vector<std::string> kept_blocks;    // paths of result.blocks
  std::vector<std::string> kept_segments;  // paths of result.segments
  std::uint64_t expected = 0;              // one above the last record kept (0: none yet)
  std::uint64_t covered = 0;               // one above the last record of the kept blocks
  std::vector<char> chunk;                 // sized at the first segment: most new tags have none
  StoredRecord<Stats> r;

  // Version-1 segments are read alone: block files and journal segments beside them are what an
  // interrupted conversion left, written anew by the next one.
  const auto v1 = segment_files(dir, kV1SegmentExt);
  result.version1 = !v1.empty();
  const auto blocks = result.version1 ? decltype(v1){} : segment_files(dir, kBlockExt);
  const auto journal = result.version1 ? v1 : segment_files(dir, kJournalExt);
  // A file that may not be read is not damage: nothing is touched before the operator fixes it.
  for (const auto* files : {&blocks, &journal}) {
    for (const auto& [first, path] : *files) {
      const OpenedFile probe = open_regular(path, O_RDONLY);
      if (!probe.fd.is_open() && permission_denied(probe.error)) {
        LK_ERROR(kTarget, "Persisted file not readable, refusing to start", {"tag", tag},
                 {"file", path}, {"error", errno_text(probe.error)});
        result.refused = "persisted file '" + path + "' cannot be read: " + errno_text(probe.error);
        return result;
      }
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

  // Overlapping what came before: the newer run wins; the older files are moved aside, not
  // deleted.
  const auto start_over = [&](const std::string& path) {
    std::string moved;
    for (const auto* paths : {&kept_blocks, &kept_segments}) {
      for (const auto& p : *paths) {
        if (!moved.empty()) moved += ", ";
        moved += move_aside(p);
      }
    }
    LK_WARN(kTarget, "Persisted records not consecutive, older records dropped", {"tag", tag},
            {"file", path}, {"expected_sequence", expected}, {"dropped", result.records},
            {"moved_to", moved});
    reset();
    kept_blocks.clear();
    kept_segments.clear();
    const bool version1 = result.version1;
    result = RestoreResult{};
    result.mark = mark.mark;
    result.version1 = version1;
    expected = 0;
    covered = 0;
  };
  // Opens a file to read, moving aside what is not a regular file.
  const auto open_file = [&](const std::string& path) -> std::optional<OpenedFile> {
    OpenedFile opened = open_regular(path, O_RDONLY);
    if (opened.regular) return opened;
    const std::string moved = move_aside(path);
    LK_WARN(kTarget, "Persisted file not a regular file, moved aside", {"tag", tag}, {"file", path},
            {"moved_to", moved});
    return std::nullopt;
  };
  const auto refuse_header = [&](const std::string& path, const std::string& error) {
    const std::string moved = move_aside(path);
    LK_ERROR(kTarget, "Persisted file unreadable, moved aside", {"tag", tag}, {"file", path},
             {"moved_to", moved}, {"error", error});
  };
  // After reading a file up to `offset` of `size` bytes, with `intact` entries or records
  // (holding `records`) kept: damage after them is cut off, a file with none is moved aside (only
  // an intact entry can start a new run) or, when it holds nothing at all, deleted. True when the
  // file is kept.
  const auto finish_file = [&](const std::string& path, std::uint64_t intact, std::uint64_t records,
                               off_t offset, off_t size) {
    if (intact == 0 && size > offset) {
      const std::string moved = move_aside(path);
      LK_WARN(kTarget, "Persisted segment holds no intact record, moved aside", {"tag", tag},
              {"file", path}, {"moved_to", moved});
      return false;
    }
    if (size > offset) {
      LK_WARN(kTarget, "Persisted segment damaged, tail cut off", {"tag", tag}, {"file", path},
              {"records_kept", records}, {"bytes_cut", static_cast<std::uint64_t>(size - offset)});
      if (::truncate(path.c_str(), offset) != 0) {
        LK_ERROR(kTarget, "Persisted segment could not be cut", {"file", path},
                 {"error", errno_text(errno)});
      }
    }
    if (intact == 0) {
      ::unlink(path.c_str());
      return false;
    }
    return true;
  };

  std::string data;
  for (const auto& [first, path] : blocks) {
    auto opened = open_file(path);
    if (!opened) continue;
    const int fd = opened->fd.get();
    errno = opened->error;
    util::Result<SegmentHeader> header =
        fd < 0 || !read_whole(fd, data) ? util::Result<SegmentHeader>(util::Err{errno_text(errno)})
                                        : decode_block_header<Stats>(data);
    if (header && (header->tag != tag || header->first_sequence != first)) {
      header = util::Err{"block file belongs to another tag or place"};
    }
    if (!header) {
      refuse_header(path, header.error());
      continue;
    }
    std::size_t offset = header->size;
    std::uint64_t entries = 0;
    std::uint64_t records = 0;
    std::uint64_t last = 0;
    BlockEntryHead h;
    while (data.size() - offset >= kBlockEntryHead) {
      const char* at = data.data() + offset;
      if (!decode_block_entry_head(at, h) || data.size() - offset < block_entry_size(h) ||
          !block_entry_intact(at, h) || (entries == 0 ? h.first != first : h.first <= last)) {
        break;
      }
      if (entries == 0 && first < expected) start_over(path);
      if (!block_sink(StoredBlock{data.substr(offset + kBlockEntryHead, h.size), h.records, h.first,
                                  h.last, h.seen_ns})) {
        break;
      }
      ++entries;
      records += h.records;
      last = h.last;
      offset += block_entry_size(h);
    }
    if (!finish_file(path, entries, records, static_cast<off_t>(offset),
                     static_cast<off_t>(data.size()))) {
      continue;
    }
    result.records += records;
    result.blocks.push_back({first, records});
    kept_blocks.push_back(path);
    expected = last + 1;
  }
  std::string().swap(data);
  covered = expected;
  result.covered = covered;

  const std::uint32_t version = result.version1 ? kFormatVersion1 : kFormatVersion;
  for (const auto& [first, path] : journal) {
    auto opened = open_file(path);
    if (!opened) continue;
    const int fd = opened->fd.get();
    errno = opened->error;
    std::string head(kHeaderFixedSize + kMaxHeaderTag + 4, '\0');
    const ssize_t got = fd < 0 ? -1 : ::pread(fd, head.data(), head.size(), 0);
    util::Result<SegmentHeader> header =
        got < 0 ? util::Result<SegmentHeader>(util::Err{errno_text(errno)})
                : decode_header<Stats>(std::string_view(head.data(), static_cast<std::size_t>(got)),
                                       version);
    if (header && (header->tag != tag || header->first_sequence != first)) {
      header = util::Err{"segment belongs to another tag or place"};
    }
    if (!header) {
      refuse_header(path, header.error());
      continue;
    }
    // Read records until the end or the first damaged one. Only an intact record can start a new
    // run: a segment whose header claims a place but holds no intact record changes nothing.
    off_t offset = static_cast<off_t>(header->size);
    std::uint64_t n = 0;
    std::uint64_t skipped = 0;  // records a kept block holds
    for (;;) {
      if (chunk.empty()) chunk.resize(kChunkRecords * rs);
      const ssize_t len = ::pread(fd, chunk.data(), chunk.size(), offset);
      if (len <= 0) break;
      const std::size_t whole = static_cast<std::size_t>(len) / rs;
      std::size_t i = 0;
      for (; i < whole; ++i) {
        if (!decode_record(chunk.data() + i * rs, r) || r.sequence != first + n) break;
        if (r.sequence < covered) {
          ++n;
          ++skipped;
          continue;
        }
        if (n == skipped && r.sequence < expected) start_over(path);
        sink(r);
        ++n;
      }
      offset += static_cast<off_t>(i * rs);
      if (i < whole || whole == 0) break;
    }
    struct stat st {};
    const off_t size = ::fstat(fd, &st) == 0 ? st.st_size : offset;
    if (!finish_file(path, n, n, offset, size)) continue;
    if (n == skipped) {
      ::unlink(path.c_str());  // every record in it is in a block
      continue;
    }
    result.records += n - skipped;
    result.segments.push_back({first, n});
    kept_segments.push_back(path);
    expected = first + n;
  }
  // Files wholly older than the ring keeps.
  drop_oldest_files(result.blocks, result.segments, capacity, [&](bool block, const SegmentInfo&) {
    auto& paths = block ? kept_blocks : kept_segments;
    ::unlink(paths.front().c_str());
    paths.erase(paths.begin());
  });
  return result;
}

template std::vector<TagOnDisk> Store::tags_on_disk<models::ClientStats>() const;
template std::vector<TagOnDisk> Store::tags_on_disk<models::ServerStats>() const;
template RestoreResult Store::restore<models::ClientStats>(
    const std::string&, std::uint64_t, const std::function<bool(StoredBlock&&)>&,
    const std::function<void(const StoredRecord<models::ClientStats>&)>&,
    const std::function<void()>&);
template RestoreResult Store::restore<models::ServerStats>(
    const std::string&, std::uint64_t, const std::function<bool(StoredBlock&&)>&,
    const std::function<void(const StoredRecord<models::ServerStats>&)>&,
    const std::function<void()>&);

}  // namespace larkspur::persistence
