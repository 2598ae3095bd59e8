/*
 * Opens and locks a persistence directory, keeps the map of per-tag logs, and runs one flusher
 * thread over them. open checks or creates the directory, flocks both the directory and its lock
 * file, creates the two kind subdirectories, and only then builds the Store. open_log and remove
 * change the map under mu_, and logs() hands out copies of it. start launches run_flusher, which
 * sleeps on the shared signal until the interval is due, a log asks for an urgent flush, or stop
 * is requested. stop joins that thread before the final flush and marks, so the two never flush at
 * once.
 */
#include "persistence/store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <system_error>

#include "logging/log.hpp"

namespace larkspur::persistence {

util::Result<std::shared_ptr<Store>> Store::open(StoreOptions options) {
  write_errors();  // scraped as 0 from the start
  const std::string quoted = "persistence.dir '" + options.dir + "'";
  if (options.dir.empty()) return util::Err{"persistence.dir must not be empty"};
  std::error_code ec;
  // The error code only words the message: stat below decides, so a create that fails because the
  // directory already exists is not an error.
  std::filesystem::create_directories(options.dir, ec);
  struct stat st {};
  if (::stat(options.dir.c_str(), &st) != 0) {
    return util::Err{quoted + " cannot be created: " + (ec ? ec.message() : errno_text(errno))};
  }
  if (!S_ISDIR(st.st_mode)) return util::Err{quoted + " is not a directory"};
  // The directory itself is locked, so deleting or replacing the lock file cannot let a second
  // instance in; the lock file is locked too, as earlier versions lock only that.
  const auto lock = [&](int fd) -> std::optional<std::string> {
    // LOCK_NB makes a second instance fail at once with EWOULDBLOCK instead of blocking until the
    // first one exits.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return std::nullopt;
    const int e = errno;
    if (e == EWOULDBLOCK) return quoted + " is locked by another running instance";
    return quoted + " cannot be locked: " + errno_text(e);
  };
  Fd dir_fd(::open(options.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd.is_open()) return util::Err{quoted + " cannot be opened: " + errno_text(errno)};
  if (auto refused = lock(dir_fd.get())) return util::Err{*refused};
  const std::string lock_path = join_path(options.dir, "lock");
  OpenedFile lock_file = open_regular(lock_path, O_RDWR | O_CREAT, 0644);
  // A lock path that is not a regular file is moved aside and opened once more; if that still
  // fails, the check below reports it.
  if (!lock_file.regular) {
    const std::string moved = move_aside(lock_path);
    LK_WARN(kTarget, "Persistence lock file not a regular file, moved aside", {"file", lock_path},
            {"moved_to", moved});
    lock_file = open_regular(lock_path, O_RDWR | O_CREAT, 0644);
  }
  if (!lock_file.fd.is_open()) {
    return util::Err{quoted + " is not writable: " +
                     (lock_file.regular ? errno_text(lock_file.error) : "lock is not a file")};
  }
  if (auto refused = lock(lock_file.fd.get())) return util::Err{*refused};
  for (auto kind : {StoreKind::Client, StoreKind::Server}) {
    const std::string sub = join_path(options.dir, store_kind_name(kind));
    // EEXIST is accepted so that reopening an existing store succeeds.
    if (::mkdir(sub.c_str(), 0755) != 0 && errno != EEXIST) {
      return util::Err{quoted + " is not writable: " + errno_text(errno)};
    }
  }
  // The constructor is private, so the object is built with new here rather than through
  // make_shared.
  return std::shared_ptr<Store>(
      new Store(std::move(options), std::move(lock_file.fd), std::move(dir_fd)));
}

Store::Store(StoreOptions options, Fd lock_fd, Fd dir_fd)
    : options_(std::move(options)), lock_fd_(std::move(lock_fd)), dir_fd_(std::move(dir_fd)) {}

Store::~Store() { stop(); }

std::string Store::kind_dir(StoreKind kind) const {
  return join_path(options_.dir, store_kind_name(kind));
}

template <class Stats>
std::shared_ptr<TagLog> Store::open_log(const std::string& tag, std::uint64_t capacity,
                                        FilesOnDisk files) {
  const std::string dir = join_path(kind_dir(Layout<Stats>::kKind), tag_dir_name(tag));
  // Restore kept nothing for this tag, so any leftover files are deleted and the tag starts
  // afresh.
  if (files.segments.empty() && files.blocks.empty()) remove_data_files(dir);
  // The retry is never below 2 s: a flush interval of 0 or 500 ms gives 2000 ms, while 5 s stays 5
  // s.
  const auto retry =
      std::max<std::chrono::milliseconds>(options_.flush_interval, std::chrono::seconds(2));
  auto log =
      std::make_shared<TagLog>(dir, tag, Layout<Stats>::kKind, Layout<Stats>::kRecordSize, capacity,
                               HeaderWriters{&encode_header<Stats>, &encode_block_header<Stats>},
                               std::move(files), read_mark(dir, tag).mark, retry, signal_);
  util::MutexLock lk(mu_);
  // A later open of the same kind and tag replaces the earlier log in the map.
  logs_.insert_or_assign({Layout<Stats>::kKind, tag}, log);
  return log;
}

template <class Stats>
void Store::remove(const std::string& tag) {
  std::shared_ptr<TagLog> log;
  {
    util::MutexLock lk(mu_);
    auto it = logs_.find({Layout<Stats>::kKind, tag});
    if (it == logs_.end()) return;
    log = std::move(it->second);
    logs_.erase(it);
  }
  // destroy runs after mu_ is released, so deleting files does not block logs() or the flusher.
  log->destroy();
  LK_DEBUG(kTarget, "Persisted records of retired tag removed", {"tag", tag},
           {"type", store_kind_name(Layout<Stats>::kKind)});
}

std::vector<std::shared_ptr<TagLog>> Store::logs() const {
  util::MutexLock lk(mu_);
  std::vector<std::shared_ptr<TagLog>> out;
  out.reserve(logs_.size());
  // Callers get shared_ptr copies and flush without mu_ held; a log removed meanwhile stays alive
  // until those copies drop.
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
      util::MutexLock lk(signal_->mu);
      const auto ready = [&]()
                             REQUIRES(signal_->mu) { return signal_->stopping || signal_->urgent; };
      // With interval 0 there is no timed sweep: the thread wakes only for urgent requests or
      // stop.
      if (interval.count() == 0) {
        signal_->wake.wait(signal_->mu, ready);
      } else {
        signal_->wake.wait_until(signal_->mu, due, ready);
      }
      if (signal_->stopping) return;
      // urgent is cleared before the pass, so a request that arrives during the pass sets it again
      // and causes another pass.
      signal_->urgent = false;
    }
    // Each interval every log; in between, the logs whose answers wait for their sync.
    const auto now = Clock::now();
    // For example, with a 1000 ms interval an urgent wake at 300 ms flushes only the waiting logs;
    // at 1000 ms every log is flushed and due moves to now plus 1000 ms.
    const bool all = interval.count() > 0 && now >= due;
    if (all) due = now + interval;
    for (const auto& log : logs()) {
      if (all || log->waiting()) log->flush();
    }
  }
}

void Store::stop() {
  {
    util::MutexLock lk(mu_);
    // stopped_ makes a second call, such as the one from the destructor, return at once.
    if (stopped_) return;
    stopped_ = true;
  }
  {
    // stopping is set under the signal mutex, so the flusher cannot miss it between testing its
    // predicate and starting to wait.
    util::MutexLock lk(signal_->mu);
    signal_->stopping = true;
  }
  signal_->wake.notify_all();
  if (flusher_.joinable()) flusher_.join();
  // This flag is set only after the flusher has exited.
  signal_->stopped.store(true, std::memory_order_release);
  const auto all = logs();
  std::uint64_t records = 0;
  std::uint64_t unwritten = 0;
  for (const auto& log : all) {
    // Each log is flushed before its final mark is written, and the flushed record counts are
    // summed for the closing log line.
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

template std::shared_ptr<TagLog> Store::open_log<models::ClientStats>(const std::string&,
                                                                      std::uint64_t, FilesOnDisk);
template std::shared_ptr<TagLog> Store::open_log<models::ServerStats>(const std::string&,
                                                                      std::uint64_t, FilesOnDisk);
template void Store::remove<models::ClientStats>(const std::string&);
template void Store::remove<models::ServerStats>(const std::string&);

}  // namespace larkspur::persistence
