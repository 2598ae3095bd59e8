// A flood of requests against a running service, for the end-to-end load and reliability tests:
// writer threads, each on keep-alive loopback connections of its own, send requests built by the
// caller (one at a time or pipelined) and classify every answer with the caller's function, until
// each writer has sent its count, the time limit passes or stop() is called. The result tallies
// the answers, keeps the sequence numbers acknowledged per tag and the bad answers, and says how
// the connections ended.
// Header-only. A Flood is driven by the one test thread that made it; its writers share nothing
// but the counters it reads.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/load_support.hpp"
#include "support/service_process.hpp"

namespace larkspur::testing {

// One request of a flood.
struct FloodSlot {
  int writer = 0;       // 0 .. writers - 1
  int index = 0;        // the writer's requests before this one, over all its connections
  std::string tag;      // the writer's tag: tag_prefix + (writer % tags)
  std::string session;  // what the connection's greeting returned (empty without a greeting)
};

// What one answer was.
struct FloodVerdict {
  std::string tally;                          // the answer is counted under this name
  std::optional<std::uint64_t> acknowledged;  // the sequence number of a record it says is stored
  std::string problem;                        // a bad answer, described; empty when fine
};

struct FloodOptions {
  int port = 0;
  int writers = 1;
  int requests_per_writer = 0;  // 0: no count, the writers run until stop() or the time limit
  int pipelined = 1;            // requests sent together before their answers are read
  std::chrono::milliseconds time_limit = std::chrono::seconds(60);  // no request starts later
  std::string tag_prefix = "flood-";
  int tags = 1;
  // When the service ends a connection, the writer opens another, until the service refuses one.
  bool reconnect = false;
  // Run on each new connection before its first request; nullopt ends the writer (the greeting
  // records why). Its text reaches the requests as FloodSlot::session.
  std::function<std::optional<std::string>(HttpConnection&)> greet;
  std::function<std::string(const FloodSlot&)> request;  // the request's bytes
  // Default: the status code is the tally.
  std::function<FloodVerdict(const FloodSlot&, const HttpResponse&)> classify;
};

struct FloodResult {
  std::map<std::string, int> tallies;                    // answers per FloodVerdict::tally
  std::vector<std::vector<std::uint64_t>> acknowledged;  // per tag (see FloodSlot::tag)
  std::vector<std::string> problems;
  long sent = 0;
  long answered = 0;
  int connections = 0;    // connections that sent requests
  int broken = 0;         // writers that could not connect, connections where a send or read failed
  int over_answered = 0;  // connections that read more answers than they sent requests
  int truncated = 0;      // connections that ended inside an answer
  long long elapsed_ms = 0;  // from the start until the last answer

  int tally(const std::string& name) const {
    auto it = tallies.find(name);
    return it == tallies.end() ? 0 : it->second;
  }
};

class Flood {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts the writers once each has its first connection (and greeting).
  explicit Flood(FloodOptions options) : o_(std::move(options)) {
    result_.acknowledged.resize(static_cast<std::size_t>(o_.tags));
    if (!o_.classify) {
      o_.classify = [](const FloodSlot&, const HttpResponse& r) {
        return FloodVerdict{std::to_string(r.status), std::nullopt, ""};
      };
    }
    for (int w = 0; w < o_.writers; ++w) threads_.emplace_back([this, w] { write(w); });
    while (ready_ < o_.writers) std::this_thread::yield();  // each connect and greeting is bounded
    started_ = Clock::now();
    last_answer_ = started_;
    deadline_ = started_ + o_.time_limit;
    go_ = true;
  }
  ~Flood() {
    stop();
    join();
  }
  Flood(const Flood&) = delete;
  Flood& operator=(const Flood&) = delete;

  // Answers read so far.
  long answered() const { return answered_; }
  // No writer starts another request.
  void stop() { stop_ = true; }

  // Waits for every writer to end.
  FloodResult join() {
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    std::lock_guard lk(mu_);
    result_.elapsed_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(last_answer_ - started_).count();
    return result_;
  }

 private:
  // One writer's figures, added to the result when it ends.
  struct Tally {
    FloodResult r;
    Clock::time_point last_answer{};
  };

  bool more(int index) const {
    return !stop_ && Clock::now() < deadline_ &&
           (o_.requests_per_writer == 0 || index < o_.requests_per_writer);
  }

  std::optional<std::string> greeted(HttpConnection& c) const {
    if (!c.connected()) return std::nullopt;
    return o_.greet ? o_.greet(c) : std::string();
  }

  void write(int w) {
    Tally t;
    t.r.acknowledged.resize(static_cast<std::size_t>(o_.tags));
    FloodSlot slot{w, 0, o_.tag_prefix + std::to_string(w % o_.tags), ""};
    auto c = std::make_unique<HttpConnection>(o_.port);
    auto session = greeted(*c);
    if (!c->connected()) ++t.r.broken;
    ++ready_;
    while (!go_) std::this_thread::yield();
    while (session) {
      slot.session = *session;
      ++t.r.connections;
      serve(*c, slot, t);
      if (!o_.reconnect || !more(slot.index)) break;
      c = std::make_unique<HttpConnection>(o_.port);
      session = greeted(*c);  // a refused connection ends the writer
    }
    std::lock_guard lk(mu_);
    for (const auto& [name, n] : t.r.tallies) result_.tallies[name] += n;
    for (std::size_t i = 0; i < t.r.acknowledged.size(); ++i) {
      auto& to = result_.acknowledged[i];
      to.insert(to.end(), t.r.acknowledged[i].begin(), t.r.acknowledged[i].end());
    }
    result_.problems.insert(result_.problems.end(), t.r.problems.begin(), t.r.problems.end());
    result_.sent += t.r.sent;
    result_.answered += t.r.answered;
    result_.connections += t.r.connections;
    result_.broken += t.r.broken;
    result_.over_answered += t.r.over_answered;
    result_.truncated += t.r.truncated;
    last_answer_ = std::max(last_answer_, t.last_answer);
  }

  // Sends requests on `c` until the writer is done or the service ends the connection.
  void serve(HttpConnection& c, FloodSlot& slot, Tally& t) {
    long sent = 0, answers = 0;
    bool open = true;
    while (open && more(slot.index)) {
      std::vector<FloodSlot> batch;
      std::string bytes;
      for (int k = 0; k < o_.pipelined && (k == 0 || more(slot.index)); ++k, ++slot.index) {
        batch.push_back(slot);
        bytes += o_.request(slot);
      }
      if (!c.send_raw(bytes)) {
        ++t.r.broken;
        break;
      }
      sent += static_cast<long>(batch.size());
      bool closing = false;  // the service announced the end of the connection
      for (const auto& s : batch) {
        auto r = c.read_response();
        if (!r) {
          if (!closing) ++t.r.broken;
          open = false;
          break;
        }
        ++answers;
        ++answered_;
        t.last_answer = Clock::now();
        FloodVerdict v = o_.classify(s, *r);
        ++t.r.tallies[v.tally];
        if (v.acknowledged) t.r.acknowledged[s.writer % o_.tags].push_back(*v.acknowledged);
        if (!v.problem.empty()) t.r.problems.push_back(std::move(v.problem));
        if (r->header("connection") == "close") closing = true;
      }
      if (closing) open = false;
    }
    // Whatever still arrives answers no request: a service that has closed the connection (or
    // exited) ends this read at once, a live one within the short wait.
    c.read_timeout(std::chrono::milliseconds(50));
    if (c.read_response()) {
      ++answers;
      ++answered_;
    }
    if (c.pending() > 0) ++t.r.truncated;
    if (answers > sent) ++t.r.over_answered;
    t.r.sent += sent;
    t.r.answered += answers;
  }

  FloodOptions o_;
  std::atomic<int> ready_{0};
  std::atomic<bool> go_{false}, stop_{false};
  std::atomic<long> answered_{0};
  Clock::time_point started_, deadline_;  // set before go_
  std::mutex mu_;
  FloodResult result_;                // guarded by mu_
  Clock::time_point last_answer_;     // guarded by mu_
  std::vector<std::thread> threads_;  // declared last: the writers start once the rest exists
};

// The checks of a flood whose every answer should be a good one: each connection served to its
// end with no answer missing, extra or cut short, no bad answer, and /health answered throughout.
inline void expect_flood_served(const FloodResult& flood, const HealthProbe& health) {
  EXPECT_EQ(flood.broken, 0) << "connections reset or reads failed";
  EXPECT_TRUE(flood.problems.empty())
      << flood.problems.size() << " bad answers, first: " << flood.problems.front();
  EXPECT_EQ(flood.over_answered, 0) << "a connection read more answers than it sent requests";
  EXPECT_EQ(flood.truncated, 0) << "a connection ended inside an answer";
  EXPECT_GT(health.ok(), 0);
  EXPECT_EQ(health.bad(), 0);
}

}  // namespace larkspur::testing
