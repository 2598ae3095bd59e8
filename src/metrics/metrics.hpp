// The process's metrics: counters and gauges any module registers with one line
// (`static metrics::Counter& c = metrics::registry().counter(name, help, {{"label", "value"}});`),
// the request counts of the HTTP listeners (RequestCounters), and the Registry that writes them
// all in the text exposition format at each scrape.
//
// Thread safety: Counter, Gauge and RequestCounters are updated with relaxed atomics from any
// thread, without locks; each is cache-line aligned so that threads writing different ones do not
// share a line. The Registry's lock is taken only to register and to scrape, never to count.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "metrics/exposition.hpp"
#include "util/thread_annotations.hpp"

namespace larkspur::metrics {

class alignas(64) Counter {
 public:
  void inc(std::uint64_t n = 1) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

class alignas(64) Gauge {
 public:
  void add(std::int64_t n) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
  void set(std::int64_t v) noexcept { value_.store(v, std::memory_order_relaxed); }
  std::int64_t value() const noexcept { return value_.load(std::memory_order_relaxed); }

  // One unit of the gauge for as long as the returned handle (or a copy) lives.
  std::shared_ptr<void> hold();

 private:
  std::atomic<std::int64_t> value_{0};
};

// The fixed upper bounds of every request-duration histogram, in seconds.
inline constexpr std::array<double, 14> kDurationBounds{
    0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 5};

// A duration histogram over kDurationBounds: one count per bucket (not cumulative; the writer
// sums them) and the sum in nanoseconds.
class DurationHistogram {
 public:
  void observe(std::chrono::nanoseconds d) noexcept;
  void write(Writer& w, std::string_view name, std::span<const Label> labels) const;
  std::uint64_t count() const noexcept;

 private:
  std::array<std::atomic<std::uint64_t>, kDurationBounds.size() + 1> buckets_{};
  std::atomic<std::uint64_t> sum_nanos_{0};
};

// The methods counted apart; every other method is counted as "other".
enum class Method : std::uint8_t { Get, Head, Post, Put, Delete, Patch, Options, Other };
inline constexpr std::size_t kMethods = 8;

// The requests one HTTP listener answered, by route, method and status, and their durations by
// route. Routes are numbered when the router is built: id i is routes[i], and id routes.size()
// ("unmatched") counts the requests no route takes. Statuses outside the counted set are
// counted by class ("2xx", "4xx", ...).
class RequestCounters {
 public:
  RequestCounters(std::string listener, std::vector<std::string> routes);
  ~RequestCounters();

  std::size_t unmatched() const { return routes_.size(); }

  // REQUIRES: route <= unmatched().
  void count(std::size_t route, Method method, unsigned status,
             std::chrono::nanoseconds took) noexcept;

  const std::string& listener() const { return listener_; }
  // The number of requests counted for `route` with `status` (any method); for tests.
  std::uint64_t requests(std::size_t route, unsigned status) const;

  void write_requests(Writer& w) const;
  void write_durations(Writer& w) const;

 private:
  struct alignas(64) Cells;

  std::string listener_;
  std::vector<std::string> routes_;
  std::unique_ptr<Cells[]> cells_;  // one per route id
};

using LabelPairs = std::initializer_list<std::pair<std::string_view, std::string_view>>;

// What a scrape writes, in registration order: the registered counters and gauges (grouped by
// family name), the request counts of every listener, then the collectors' output.
class Registry {
 public:
  // The counter or gauge of family `name` with `labels`, made on the first call; later calls
  // with the same name and labels return the same one (the first help text stays). The
  // reference is valid as long as the registry.
  Counter& counter(std::string_view name, std::string_view help, LabelPairs labels = {});
  Gauge& gauge(std::string_view name, std::string_view help, LabelPairs labels = {});

  // Adds a listener's request counts; counts added before under the same listener name are
  // replaced (a server rebuilt in tests).
  void add_requests(std::shared_ptr<const RequestCounters> counters);

  // Adds (or replaces, under the same key) a function writing whole families at each scrape.
  // It runs under no lock of the registry and must not call into it.
  void collector(std::string key, std::function<void(Writer&)> write);

  void write(Writer& w) const;

 private:
  struct Series {
    std::vector<std::pair<std::string, std::string>> labels;
    Counter counter;  // for counter families
    Gauge gauge;      // for gauge families
  };
  struct Family {
    std::string name, help;
    Type type;
    std::deque<Series> series;
  };
  Series& series(std::string_view name, std::string_view help, Type type, LabelPairs labels);

  mutable util::Mutex mu_;
  std::deque<Family> families_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<const RequestCounters>> requests_ GUARDED_BY(mu_);
  std::vector<std::pair<std::string, std::function<void(Writer&)>>> collectors_ GUARDED_BY(mu_);
};

// The process's registry.
Registry& registry();

// The standard process families from /proc/self: process_resident_memory_bytes,
// process_cpu_seconds_total, process_open_fds, process_start_time_seconds. A figure that cannot
// be read is left out.
void write_process_metrics(Writer& w);

}  // namespace larkspur::metrics
