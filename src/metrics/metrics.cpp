/*
 * Holds the process-wide metric registry and per-listener HTTP request counters. The registry
 * keeps counter and gauge families found or created by name, each with series keyed by their label
 * list. It also holds shared RequestCounters per listener and named collector callbacks.
 * RequestCounters gives each route, plus one trailing "unmatched" route, a cell of atomic request
 * counts indexed by method and status slot, together with a duration histogram. Registry::write
 * emits the plain families first, then the two HTTP families, then runs the collectors once mu_ is
 * released. write_process_metrics reads /proc to add the standard process_* families.
 */
#include "metrics/metrics.hpp"

#include <dirent.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace larkspur::metrics {

namespace {

// Row m of a route's request cells is labelled kMethodNames[m], and count picks the row from the
// Method's integer value, so this order must follow those values.
constexpr std::array<std::string_view, kMethods> kMethodNames{
    "GET", "HEAD", "POST", "PUT", "DELETE", "PATCH", "OPTIONS", "other"};

// The statuses counted one by one; any other is counted under its class.
constexpr std::array<unsigned, 34> kStatuses{
    200, 201, 202, 204, 206, 301, 302, 304, 307, 308, 400, 401, 403, 404, 405, 406, 408,
    409, 410, 411, 412, 413, 414, 415, 416, 422, 429, 431, 500, 501, 502, 503, 504, 505};
// Slots 0..33 are the listed statuses and slots 34..38 are the classes 1xx..5xx, 39 slots in all.
constexpr std::size_t kClasses = 5;  // 1xx .. 5xx
constexpr std::size_t kStatusSlots = kStatuses.size() + kClasses;

// Status code -> slot; codes outside 100..599 go to the 5xx class.
constexpr std::array<std::uint8_t, 600> kStatusSlot = [] {
  // The first pass gives every code its class slot: 418 maps to 34 + 3 = 37 ("4xx"), and codes
  // below 100 map to slot 38 ("5xx"). The second pass then overrides each listed status with its
  // own index, so 404 maps to 13.
  std::array<std::uint8_t, 600> slots{};
  for (std::size_t code = 0; code < slots.size(); ++code) {
    const std::size_t cls = code >= 100 ? code / 100 - 1 : kClasses - 1;
    slots[code] = static_cast<std::uint8_t>(kStatuses.size() + cls);
  }
  for (std::size_t i = 0; i < kStatuses.size(); ++i) {
    slots[kStatuses[i]] = static_cast<std::uint8_t>(i);
  }
  return slots;
}();

std::string status_label(std::size_t slot) {
  if (slot < kStatuses.size()) return std::to_string(kStatuses[slot]);
  // A class slot turns back into its label, e.g. 37 becomes "4xx".
  return std::to_string(slot - kStatuses.size() + 1) + "xx";
}

constexpr std::array<std::int64_t, kDurationBounds.size()> kBoundNanos = [] {
  std::array<std::int64_t, kDurationBounds.size()> out{};
  for (std::size_t i = 0; i < out.size(); ++i) {
    // Each bound in seconds is rounded to whole nanoseconds, so 0.005 becomes 5000000. observe
    // then compares integers only.
    out[i] = static_cast<std::int64_t>(kDurationBounds[i] * 1e9 + 0.5);
  }
  return out;
}();

}  // namespace

// The returned pointer does not own the gauge; its deleter only adds -1 when the last copy is
// destroyed. The gauge must therefore outlive every copy.
std::shared_ptr<void> Gauge::hold() {
  add(1);
  return std::shared_ptr<void>(static_cast<void*>(this),
                               [](void* g) { static_cast<Gauge*>(g)->add(-1); });
}

void DurationHistogram::observe(std::chrono::nanoseconds d) noexcept {
  const std::int64_t ns = d.count();
  std::size_t i = 0;
  while (i < kBoundNanos.size() && ns > kBoundNanos[i]) ++i;
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  // A negative duration is still counted in bucket 0 but adds nothing to the sum.
  sum_nanos_.fetch_add(static_cast<std::uint64_t>(std::max<std::int64_t>(ns, 0)),
                       std::memory_order_relaxed);
}

std::uint64_t DurationHistogram::count() const noexcept {
  std::uint64_t n = 0;
  // Relaxed loads can see a total that disagrees briefly with sum_nanos_ while observe runs
  // concurrently.
  for (const auto& b : buckets_) n += b.load(std::memory_order_relaxed);
  return n;
}

void DurationHistogram::write(Writer& w, std::string_view name,
                              std::span<const Label> labels) const {
  std::array<std::uint64_t, kDurationBounds.size() + 1> counts{};
  for (std::size_t i = 0; i < counts.size(); ++i) {
    counts[i] = buckets_[i].load(std::memory_order_relaxed);
  }
  const double sum = static_cast<double>(sum_nanos_.load(std::memory_order_relaxed)) / 1e9;
  w.histogram(name, labels, kDurationBounds, counts, sum);
}

// Each route's cell begins on a 64-byte boundary, so adjacent routes' atomics sit on separate
// 64-byte lines.
struct alignas(64) RequestCounters::Cells {
  std::array<std::atomic<std::uint64_t>, kMethods * kStatusSlots> requests{};
  DurationHistogram durations;
};

RequestCounters::RequestCounters(std::string listener, std::vector<std::string> routes)
    : listener_(std::move(listener)),
      routes_(std::move(routes)),
      cells_(std::make_unique<Cells[]>(routes_.size() + 1)) {}

RequestCounters::~RequestCounters() = default;

void RequestCounters::count(std::size_t route, Method method, unsigned status,
                            std::chrono::nanoseconds took) noexcept {
  // route must be below routes_.size() + 1; it is not checked here.
  Cells& c = cells_[route];
  // Statuses of 600 and above are read as 599 and so count under "5xx".
  const std::size_t slot = kStatusSlot[status < kStatusSlot.size() ? status : 599];
  c.requests[static_cast<std::size_t>(method) * kStatusSlots + slot].fetch_add(
      1, std::memory_order_relaxed);
  c.durations.observe(took);
}

std::uint64_t RequestCounters::requests(std::size_t route, unsigned status) const {
  // For a status without its own slot this returns the whole class, so requests(r, 418) counts
  // every unlisted 4xx.
  const std::size_t slot = kStatusSlot[status < kStatusSlot.size() ? status : 599];
  std::uint64_t n = 0;
  for (std::size_t m = 0; m < kMethods; ++m) {
    n += cells_[route].requests[m * kStatusSlots + slot].load(std::memory_order_relaxed);
  }
  return n;
}

namespace {
constexpr std::string_view kUnmatched = "unmatched";
}  // namespace

void RequestCounters::write_requests(Writer& w) const {
  for (std::size_t r = 0; r <= routes_.size(); ++r) {
    const std::string_view route = r < routes_.size() ? std::string_view(routes_[r]) : kUnmatched;
    for (std::size_t m = 0; m < kMethods; ++m) {
      for (std::size_t s = 0; s < kStatusSlots; ++s) {
        const std::uint64_t n =
            cells_[r].requests[m * kStatusSlots + s].load(std::memory_order_relaxed);
        // Cells still at zero are skipped, so a series appears only after its first request.
        if (n == 0) continue;
        const std::string status = status_label(s);
        w.sample("larkspur_http_requests_total",
                 {{"listener", listener_},
                  {"route", route},
                  {"method", kMethodNames[m]},
                  {"status", status}},
                 n);
      }
    }
  }
}

void RequestCounters::write_durations(Writer& w) const {
  for (std::size_t r = 0; r <= routes_.size(); ++r) {
    if (cells_[r].durations.count() == 0) continue;
    const std::string_view route = r < routes_.size() ? std::string_view(routes_[r]) : kUnmatched;
    const std::array<Label, 2> labels{Label{"listener", listener_}, Label{"route", route}};
    cells_[r].durations.write(w, "larkspur_http_request_duration_seconds", labels);
  }
}

// The family is matched by name only, so the help and type of the first call stay in force. Labels
// must match in the same order, so {a,b} and {b,a} make two series.
Registry::Series& Registry::series(std::string_view name, std::string_view help, Type type,
                                   LabelPairs labels) {
  util::MutexLock lk(mu_);
  auto fam = std::find_if(families_.begin(), families_.end(),
                          [&](const Family& f) { return f.name == name; });
  if (fam == families_.end()) {
    families_.push_back(Family{std::string(name), std::string(help), type, {}});
    fam = std::prev(families_.end());
  }
  std::vector<std::pair<std::string, std::string>> wanted;
  for (const auto& [k, v] : labels) wanted.emplace_back(k, v);
  for (Series& s : fam->series) {
    if (s.labels == wanted) return s;
  }
  fam->series.emplace_back();
  fam->series.back().labels = std::move(wanted);
  return fam->series.back();
}

Counter& Registry::counter(std::string_view name, std::string_view help, LabelPairs labels) {
  // The counter member is returned whatever type the found family was created with.
  return series(name, help, Type::Counter, labels).counter;
}

Gauge& Registry::gauge(std::string_view name, std::string_view help, LabelPairs labels) {
  return series(name, help, Type::Gauge, labels).gauge;
}

void Registry::add_requests(std::shared_ptr<const RequestCounters> counters) {
  util::MutexLock lk(mu_);
  for (auto& c : requests_) {
    // Re-adding a listener's counters replaces the earlier entry instead of exporting that
    // listener twice.
    if (c->listener() == counters->listener()) {
      c = std::move(counters);
      return;
    }
  }
  requests_.push_back(std::move(counters));
}

void Registry::collector(std::string key, std::function<void(Writer&)> write) {
  util::MutexLock lk(mu_);
  for (auto& [k, f] : collectors_) {
    // A key that is already present has its callback replaced in place.
    if (k == key) {
      f = std::move(write);
      return;
    }
  }
  collectors_.emplace_back(std::move(key), std::move(write));
}

void Registry::write(Writer& w) const {
  std::vector<std::function<void(Writer&)>> collectors;
  {
    util::MutexLock lk(mu_);
    std::vector<Label> labels;
    for (const Family& f : families_) {
      w.family(f.name, f.help, f.type);
      for (const Series& s : f.series) {
        labels.clear();
        for (const auto& [k, v] : s.labels) labels.push_back(Label{k, v});
        if (f.type == Type::Counter) {
          w.sample(f.name, labels, s.counter.value());
        } else {
          w.sample(f.name, labels, static_cast<double>(s.gauge.value()));
        }
      }
    }
    // The two HTTP headers are written once, and every listener's samples follow each header, as
    // the format needs.
    if (!requests_.empty()) {
      w.family("larkspur_http_requests_total",
               "HTTP requests answered, by route, method and status", Type::Counter);
      for (const auto& c : requests_) c->write_requests(w);
      w.family("larkspur_http_request_duration_seconds",
               "Time from a request's head to its answer, by route", Type::Histogram);
      for (const auto& c : requests_) c->write_durations(w);
    }
    // Collectors are copied under the lock and called after it is released, so a collector runs
    // without mu_ held.
    for (const auto& [k, f] : collectors_) collectors.push_back(f);
  }
  for (const auto& f : collectors) f(w);
}

Registry& registry() {
  static Registry r;
  return r;
}

namespace {

// The fields of /proc/self/stat after the command name: field 3 (state) is index 0.
std::vector<std::string> stat_fields() {
  std::ifstream in("/proc/self/stat");
  std::string line;
  std::getline(in, line);
  // The command name sits in parentheses and may contain spaces or ')', so parsing starts after
  // the last ')'.
  const auto close = line.rfind(')');
  std::vector<std::string> fields;
  if (close == std::string::npos) return fields;
  std::istringstream rest(line.substr(close + 1));
  for (std::string f; rest >> f;) fields.push_back(std::move(f));
  return fields;
}

// Seconds since the epoch at boot, from /proc/stat's btime, or 0.
double boot_time() {
  std::ifstream in("/proc/stat");
  for (std::string key; in >> key;) {
    if (key == "btime") {
      double t = 0;
      in >> t;
      return t;
    }
    // Skips the rest of a line whose key is not btime.
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return 0;
}

std::size_t open_fds() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (const dirent* e = ::readdir(d)) {
      // Skips "." and "..", and also any name that begins with a dot.
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
    if (n > 0) --n;  // the directory stream's own descriptor
  }
  return n;
}

}  // namespace

void write_process_metrics(Writer& w) {
  const std::vector<std::string> f = stat_fields();
  // Clock ticks per second turn the tick fields into seconds, and page size turns rss pages into
  // bytes.
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
  // stat fields: utime 14, stime 15, starttime 22, rss 24 (1-based) -> indexes 11, 12, 19, 21.
  if (f.size() > 21 && ticks > 0) {
    const double cpu = (std::stod(f[11]) + std::stod(f[12])) / ticks;
    w.family("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
             Type::Counter);
    w.sample("process_cpu_seconds_total", {}, cpu);
    w.family("process_resident_memory_bytes", "Resident memory size in bytes.", Type::Gauge);
    w.sample("process_resident_memory_bytes", {}, std::stod(f[21]) * page);
    // The start time is boot time plus starttime ticks divided by ticks per second. It is left out
    // when btime is not found.
    if (const double boot = boot_time(); boot > 0) {
      w.family("process_start_time_seconds",
               "Start time of the process since unix epoch in seconds.", Type::Gauge);
      w.sample("process_start_time_seconds", {}, boot + std::stod(f[19]) / ticks);
    }
  }
  // Open descriptors are written even when /proc/self/stat could not be parsed.
  w.family("process_open_fds", "Number of open file descriptors.", Type::Gauge);
  w.sample("process_open_fds", {}, static_cast<std::uint64_t>(open_fds()));
}

}  // namespace larkspur::metrics
