#include "persistence/tag_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <utility>

#include "logging/log.hpp"

namespace larkspur::persistence {

namespace {

// A flushed buffer larger than this (a whole ring handed over after a failed write) is released
// instead of being kept for the next appends.
constexpr std::size_t kKeptBufferBytes = std::size_t{4} << 20;

}  // namespace

std::uint64_t write_errors_total() { return write_errors().value(); }

void FlushSignal::raise() {
  {
    util::MutexLock lk(mu);
    urgent = true;
  }
  wake.notify_one();
}

TagLog::TagLog(std::string dir, std::string tag, StoreKind kind, std::size_t record_size,
               std::uint64_t capacity, HeaderWriters headers, FilesOnDisk files, std::uint64_t mark,
               std::chrono::milliseconds retry_interval, std::shared_ptr<FlushSignal> signal)
    : dir_(std::move(dir)),
      tag_(std::move(tag)),
      kind_(kind),
      record_size_(record_size),
      capacity_(capacity),
      segment_records_(segment_records_for(capacity)),
      headers_(headers),
      retry_interval_(retry_interval),
      signal_(std::move(signal)),
      durable_mark_(mark),
      wanted_mark_(mark),
      segments_(files.segments.begin(), files.segments.end()),
      blocks_(files.blocks.begin(), files.blocks.end()),
      covered_(files.covered) {}

TagLog::~TagLog() = default;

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
  util::MutexLock lk(pending_mu_);
  pending_.append(record, record_size_);
  appended_next_ = encoded_sequence(record) + 1;
}

void TagLog::append(const char* record, Written written) {
  bool first = false;
  bool retired = false;
  {
    util::MutexLock lk(pending_mu_);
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

void TagLog::append_block(BlockEntry block) {
  util::MutexLock lk(pending_mu_);
  if (!retired_) pending_blocks_.push_back(std::move(block));
}

void TagLog::replace_all(std::vector<BlockEntry> blocks, std::string records) {
  util::MutexLock lk(pending_mu_);
  if (!blocks.empty()) appended_next_ = std::max(appended_next_, blocks.back().last + 1);
  if (records.size() >= record_size_) {
    appended_next_ = encoded_sequence(records.data() + records.size() - record_size_) + 1;
  }
  pending_ = std::move(records);
  pending_blocks_ = std::move(blocks);
  replace_ = true;
}

util::Result<bool> TagLog::open_segment(std::uint64_t first) {
  fd_.reset();
  if (::mkdir(dir_.c_str(), 0755) != 0 && errno != EEXIST) return util::Err{errno_text(errno)};
  const std::string path = join_path(dir_, journal_file_name(first));
  OpenedFile f = open_regular(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!f.regular) return util::Err{path + " is not a regular file"};
  if (!f.fd.is_open()) return util::Err{errno_text(f.error)};
  fd_ = std::move(f.fd);
  segments_.push_back({first, 0});
  const std::string h = headers_.journal(tag_, first);
  return write_all(fd_.get(), h.data(), h.size());
}

util::Result<bool> TagLog::open_block_file(std::uint64_t first) {
  block_fd_.reset();
  if (::mkdir(dir_.c_str(), 0755) != 0 && errno != EEXIST) return util::Err{errno_text(errno)};
  const std::string path = join_path(dir_, block_file_name(first));
  OpenedFile f = open_regular(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!f.regular) return util::Err{path + " is not a regular file"};
  if (!f.fd.is_open()) return util::Err{errno_text(f.error)};
  block_fd_ = std::move(f.fd);
  blocks_.push_back({first, 0});
  const std::string h = headers_.block(tag_, first);
  return write_all(block_fd_.get(), h.data(), h.size());
}

void TagLog::drop_old_files() {
  // Journal segments whose records all lie in synced blocks.
  for (std::size_t i = 0; i < segments_.size();) {
    const SegmentInfo& s = segments_[i];
    if (s.count > 0 && s.first + s.count <= covered_) {
      if (i + 1 == segments_.size()) fd_.reset();
      ::unlink(join_path(dir_, journal_file_name(s.first)).c_str());
      segments_.erase(segments_.begin() + static_cast<std::ptrdiff_t>(i));
    } else {
      ++i;
    }
  }
  // Then the oldest files while the newer ones hold the ring (never the last one); block files
  // are older than the journal.
  std::uint64_t total = 0;
  for (const auto& b : blocks_) total += b.count;
  for (const auto& s : segments_) total += s.count;
  while (blocks_.size() + segments_.size() > 1) {
    const bool block = !blocks_.empty();
    const SegmentInfo oldest = block ? blocks_.front() : segments_.front();
    if (total - oldest.count < capacity_) break;
    total -= oldest.count;
    if (block) {
      if (blocks_.size() == 1) block_fd_.reset();
      ::unlink(join_path(dir_, block_file_name(oldest.first)).c_str());
      blocks_.pop_front();
    } else {
      if (segments_.size() == 1) fd_.reset();
      ::unlink(join_path(dir_, journal_file_name(oldest.first)).c_str());
      segments_.pop_front();
    }
  }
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
  util::MutexLock io(io_mu_);
  if (dead_) return;
  std::uint64_t next = 0;
  {
    util::MutexLock lk(pending_mu_);
    next = appended_next_;
  }
  if (next > 0) write_mark(next, true);
}

util::Result<bool> TagLog::write_batch(const std::string& batch,
                                       const std::vector<BlockEntry>& blocks, bool replace) {
  bool created = false;
  if (replace) {
    fd_.reset();
    block_fd_.reset();
    for (const auto& s : segments_) ::unlink(join_path(dir_, journal_file_name(s.first)).c_str());
    for (const auto& b : blocks_) ::unlink(join_path(dir_, block_file_name(b.first)).c_str());
    for (const auto& ext : {kJournalExt, kBlockExt}) {
      for (const auto& [first, path] : segment_files(dir_, ext)) ::unlink(path.c_str());
    }
    segments_.clear();
    blocks_.clear();
    covered_ = 0;
  }
  // Every record goes to the journal first, the blocks after it. A journal segment never holds
  // records on both sides of a block's end, so that it can go whole once that block is synced:
  // `epoch` is the end of the last block below the record at hand, `next_end` the next one.
  std::uint64_t epoch = covered_;
  std::size_t next_block = 0;
  std::size_t pos = 0;
  while (pos < batch.size()) {
    const std::uint64_t seq = encoded_sequence(batch.data() + pos);
    while (next_block < blocks.size() && blocks[next_block].last < seq) {
      epoch = std::max(epoch, blocks[next_block].last + 1);
      ++next_block;
    }
    if (!fd_.is_open() || segments_.empty() || segments_.back().count >= segment_records_ ||
        segments_.back().first + segments_.back().count != seq || segments_.back().first < epoch) {
      if (fd_.is_open()) {
        syncs_.fetch_add(1, std::memory_order_relaxed);
        if (::fdatasync(fd_.get()) != 0) return util::Err{errno_text(errno)};
      }
      auto opened = open_segment(seq);
      if (!opened) return opened;
      created = true;
    }
    SegmentInfo& cur = segments_.back();
    // As many as the segment takes, up to where the numbers skip (the next segment starts there)
    // or the next block ends.
    std::uint64_t room =
        std::min((batch.size() - pos) / record_size_, segment_records_ - cur.count);
    if (next_block < blocks.size()) room = std::min(room, blocks[next_block].last + 1 - seq);
    std::uint64_t n = 1;
    while (n < room && encoded_sequence(batch.data() + pos + n * record_size_) == seq + n) ++n;
    auto written = write_all(fd_.get(), batch.data() + pos, n * record_size_);
    if (!written) return written;
    cur.count += n;
    pos += n * record_size_;
  }
  if (fd_.is_open()) {
    syncs_.fetch_add(1, std::memory_order_relaxed);
    if (::fdatasync(fd_.get()) != 0) return util::Err{errno_text(errno)};
  }
  for (const auto& b : blocks) {
    if (!block_fd_.is_open() || blocks_.empty() || blocks_.back().count >= segment_records_) {
      if (block_fd_.is_open()) {
        syncs_.fetch_add(1, std::memory_order_relaxed);
        if (::fdatasync(block_fd_.get()) != 0) return util::Err{errno_text(errno)};
      }
      auto opened = open_block_file(b.first);
      if (!opened) return opened;
      created = true;
    }
    entry_.clear();
    encode_block_entry({0, b.records, b.first, b.last, b.seen_ns}, *b.bytes, entry_);
    auto written = write_all(block_fd_.get(), entry_.data(), entry_.size());
    if (!written) return written;
    blocks_.back().count += b.records;
  }
  if (!blocks.empty()) {
    syncs_.fetch_add(1, std::memory_order_relaxed);
    if (::fdatasync(block_fd_.get()) != 0) return util::Err{errno_text(errno)};
  }
  if (entry_.capacity() > kKeptBufferBytes) std::string().swap(entry_);
  if (!blocks.empty()) covered_ = std::max(covered_, blocks.back().last + 1);
  drop_old_files();
  if (replace) {
    // Version-1 segments go only now that their records are written anew.
    for (const auto& [first, path] : segment_files(dir_, kV1SegmentExt)) ::unlink(path.c_str());
  }
  if (created || replace) return sync_dir(dir_);
  return true;
}

std::uint64_t TagLog::flush() {
  std::vector<Written> written;
  std::uint64_t records = 0;
  {
    util::MutexLock io(io_mu_);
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
  std::vector<BlockEntry>& blocks = spare_blocks_;
  blocks.clear();
  bool replace = false;
  {
    util::MutexLock lk(pending_mu_);
    batch.swap(pending_);
    blocks.swap(pending_blocks_);
    written.swap(pending_written_);
    replace = std::exchange(replace_, false);
  }
  if (batch.empty() && blocks.empty() && !replace) return 0;
  // A block's records were appended (and counted) on their own before it, but a replace hands
  // over the whole ring as blocks and records.
  std::uint64_t records = batch.size() / record_size_;
  if (replace) {
    for (const auto& b : blocks) records += b.records;
  }
  // While broken, single records and blocks wait for the owner's whole ring.
  if (broken_ && !replace) {
    unwritten_ += records;
    blocks.clear();
    return 0;
  }
  auto result = write_batch(batch, blocks, replace);
  blocks.clear();  // the ring may drop them meanwhile: not kept alive here
  if (batch.capacity() > kKeptBufferBytes) std::string().swap(batch);
  if (!result) {
    write_errors().inc();
    LK_ERROR(kTarget, "Persistence write failed, records kept in memory only", {"tag", tag_},
             {"type", store_kind_name(kind_)}, {"error", result.error()});
    fd_.reset();
    block_fd_.reset();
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
    util::MutexLock io(io_mu_);
    dead_ = true;
    fd_.reset();
    block_fd_.reset();
    remove_data_files(dir_);
    ::unlink(join_path(dir_, kMarkFileName).c_str());
    segments_.clear();
    blocks_.clear();
    ::rmdir(dir_.c_str());  // fails, harmlessly, while files moved aside remain
    util::MutexLock lk(pending_mu_);
    retired_ = true;
    pending_.clear();
    pending_blocks_.clear();
    written.swap(pending_written_);
  }
  for (auto& w : written) w();
}

}  // namespace larkspur::persistence
