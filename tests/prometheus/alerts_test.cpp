// The shipped alert rules (deploy/prometheus/larkspur-rules.yml) end to end: the real binary, a
// real Prometheus evaluating the rules on its scrapes, Debian's Alertmanager routing the alerts,
// and a webhook receiver in this test recording what arrives. A probe reports, loses packets,
// falls silent, is retired by larkspur, and reports again; another probe's agent restarts. Built
// only where promtool, prometheus and prometheus-alertmanager exist.
//
// The rules' durations (5 minutes of silence, a 25 h lookback) would make this take hours, so the
// test loads a copy in which every duration of a `for:`, a range selector or an `offset` is
// divided by 60 (5m -> 5s, 25h -> 25m), with the rules' expressions and thresholds untouched.
#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "prometheus/prometheus_query.hpp"
#include "support/service_process.hpp"
#include "support/temp_dir.hpp"

namespace larkspur::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kRules = LARKSPUR_SOURCE_DIR "/deploy/prometheus/larkspur-rules.yml";

// A Prometheus duration ("25h", "1h5m", "500ms") in milliseconds.
long long duration_ms(const std::string& text) {
  static const std::regex part("([0-9]+)(ms|y|w|d|h|m|s)");
  static const std::map<std::string, long long> unit{{"ms", 1},
                                                     {"s", 1000},
                                                     {"m", 60'000},
                                                     {"h", 3'600'000},
                                                     {"d", 86'400'000},
                                                     {"w", 7 * 86'400'000},
                                                     {"y", 365 * 86'400'000LL}};
  long long total = 0;
  for (std::sregex_iterator it(text.begin(), text.end(), part), end; it != end; ++it) {
    total += std::stoll((*it)[1]) * unit.at((*it)[2]);
  }
  return total;
}

// `text` with each duration that `pattern`'s first group matches divided by 60.
std::string scaled(const std::string& text, const std::regex& pattern, int& replaced) {
  std::string out;
  auto last = text.cbegin();
  for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it) {
    const auto& m = *it;
    const long long ms = duration_ms(m[1]) / 60;
    const std::string shorter =
        ms % 1000 == 0 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
    out.append(last, m[1].first).append(shorter);
    last = m[1].second;
    ++replaced;
  }
  return out.append(last, text.cend());
}

// The shipped rules with every duration divided by 60; each kind of place must have had one.
std::string fast_rules() {
  std::string rules = read_file(kRules);
  const std::string d = "((?:[0-9]+(?:ms|y|w|d|h|m|s))+)";
  for (const auto& pattern : {"for: " + d, "\\[" + d + "(?=[:\\]])", "offset " + d}) {
    int replaced = 0;
    rules = scaled(rules, std::regex(pattern), replaced);
    EXPECT_GT(replaced, 0) << pattern;
  }
  return rules;
}

TEST(AlertRules, FastCopyDividesEveryDurationBy60) {
  const std::string rules = fast_rules();
  EXPECT_NE(rules.find("larkspur_tag_last_seen_timestamp_seconds[1500s] offset 5s"),
            std::string::npos);
  EXPECT_NE(rules.find("larkspur_tag_rtt_seconds_count offset 65s"), std::string::npos);
  EXPECT_NE(rules.find("for: 2s"), std::string::npos);
  EXPECT_NE(rules.find("> 0.05"), std::string::npos);  // thresholds stay
  EXPECT_EQ(rules.find("[5m]"), std::string::npos);
}

// One alert as a webhook notification carried it.
struct Notified {
  std::string status;  // firing or resolved
  std::map<std::string, std::string> labels;
};

// An HTTP server on a free loopback port that answers every POST with 200 and keeps the alerts
// of the Alertmanager webhook payloads it received.
class WebhookReceiver {
 public:
  WebhookReceiver() : port_(free_port()) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port_));
    listening_ =
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0;
    thread_ = std::thread([this] { serve(); });
  }
  ~WebhookReceiver() {
    running_ = false;
    thread_.join();
    ::close(fd_);
  }

  bool listening() const { return listening_; }
  int port() const { return port_; }

  std::vector<Notified> alerts() const {
    std::lock_guard lock(mutex_);
    return alerts_;
  }

  // Whether an alert named `name` of `tag` arrived with `status`.
  bool received(const std::string& name, const std::string& tag, const std::string& status) const {
    for (const auto& a : alerts()) {
      if (a.status == status && a.labels.count("alertname") && a.labels.at("alertname") == name &&
          a.labels.count("tag") && a.labels.at("tag") == tag) {
        return true;
      }
    }
    return false;
  }

  // Everything received, for failure messages.
  std::string log() const {
    std::string out;
    for (const auto& a : alerts()) {
      out += a.status + " " + nlohmann::json(a.labels).dump() + "\n";
    }
    return out;
  }

 private:
  void serve() {
    while (running_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      timeval tv{2, 0};
      ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      answer(conn);
      ::close(conn);
    }
  }

  // Reads one request (head, then Content-Length bytes), keeps its alerts, answers 200.
  void answer(int conn) {
    std::string in;
    char buf[8192];
    std::size_t body_at = std::string::npos, length = 0;
    for (;;) {
      if (body_at == std::string::npos && (body_at = in.find("\r\n\r\n")) != std::string::npos) {
        body_at += 4;
        std::smatch m;
        static const std::regex cl("content-length: *([0-9]+)", std::regex::icase);
        const std::string head = in.substr(0, body_at);
        if (std::regex_search(head, m, cl)) length = std::stoul(m[1]);
      }
      if (body_at != std::string::npos && in.size() >= body_at + length) break;
      const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
    }
    const auto doc = nlohmann::json::parse(in.substr(body_at, length), nullptr, false);
    if (!doc.is_discarded() && doc.contains("alerts")) {
      std::lock_guard lock(mutex_);
      for (const auto& a : doc["alerts"]) {
        alerts_.push_back({a.value("status", ""), a.value("labels", nlohmann::json::object())
                                                      .get<std::map<std::string, std::string>>()});
      }
    }
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    ::send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
  }

  int port_;
  int fd_ = -1;
  bool listening_ = false;
  std::atomic<bool> running_{true};
  mutable std::mutex mutex_;
  std::vector<Notified> alerts_;
  std::thread thread_;
};

// Polls `done` every 100 ms until it holds or `deadline` passes; whether it held.
bool wait_until(Clock::time_point deadline, const std::function<bool()>& done) {
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// A client probe: each report adds 100 packets sent, `lost` of them lost, to its cumulative
// counters, and 250 ms to its uptime.
struct Probe {
  int port;
  std::string tag;
  long long uptime_ms = 0, sent = 0, lost = 0;

  // The agent starts over: its next report's uptime does not rise over the last one's.
  void restart() { uptime_ms = sent = lost = 0; }

  bool report(int lost_now) {
    uptime_ms += 250;
    sent += 100;
    lost += lost_now;
    const std::string payload =
        R"({"tag":")" + tag +
        R"(","timestamp":"2024-01-01T00:00:00Z","event":"stats","uptime_ms":)" +
        std::to_string(uptime_ms) + R"(,"sent":)" + std::to_string(sent) + R"(,"received":)" +
        std::to_string(sent - lost) +
        R"(,"rtt_avg_ns":1500000,"rtt_min_ns":900000,"rtt_max_ns":3000000,"lost":)" +
        std::to_string(lost) +
        R"(,"reordered":0,"duplicated":0,"too_low":0,"too_high":0,"send_error":0,)"
        R"("recv_error":0,"icmp_port_unreachable":0,"icmp_host_unreachable":0,)"
        R"("icmp_network_unreachable":0})";
    const auto r = http_request(port, "POST", "/api/v1/collect", payload,
                                {{"Content-Type", "application/json"}});
    return r && r->status == 202;
  }

  // Reports every 250 ms until `done` holds or `deadline` passes; whether it held.
  bool report_until(int lost_now, Clock::time_point deadline, const std::function<bool()>& done) {
    while (!done()) {
      if (Clock::now() >= deadline || !report(lost_now)) return false;
      std::this_thread::sleep_for(250ms);
    }
    return true;
  }
};

// The state ("firing", "pending") of alert `name` for `tag` in Prometheus now; empty if none.
std::string alert_state(int prom_port, const std::string& name, const std::string& tag) {
  const auto r = http_request(prom_port, "GET", "/api/v1/alerts");
  if (!r || r->status != 200) return "";
  const auto doc = nlohmann::json::parse(r->body, nullptr, false);
  if (doc.is_discarded()) return "";
  for (const auto& a : doc["data"]["alerts"]) {
    const auto& labels = a["labels"];
    if (labels.value("alertname", "") == name && labels.value("tag", "") == tag) {
      return a.value("state", "");
    }
  }
  return "";
}

TEST(AlertRules, ProbeAlertsReachTheWebhookAndSilenceOutlastsRetirement) {
  test::TempDir dir{"larkspur-alerts"};
  const int port = free_port();
  // Tags retire after 6 s without a record, so the silent probe's series vanish mid-test.
  ServiceProcess larkspur(LARKSPUR_BINARY,
                          R"({"network":{"listen_address":"127.0.0.1","port":)" +
                              std::to_string(port) +
                              R"(},"storage":{"client":{"idle_timeout":6}}})",
                          {}, {"LARKSPUR_LOG=warn", "NO_COLOR=1"});
  ASSERT_TRUE(larkspur.wait_ready(port)) << larkspur.err();

  WebhookReceiver webhook;
  ASSERT_TRUE(webhook.listening());
  const int am_port = free_port();
  std::ofstream(dir.path() + "/alertmanager.yml")
      << "route:\n  receiver: hook\n  group_by: ['alertname', 'type', 'tag']\n"
         "  group_wait: 1s\n  group_interval: 1s\n  repeat_interval: 1h\n"
         "receivers:\n  - name: hook\n    webhook_configs:\n"
         "      - url: 'http://127.0.0.1:"
      << webhook.port() << "/alerts'\n        send_resolved: true\n";
  ServiceProcess alertmanager(
      ALERTMANAGER_BINARY, "",
      {"--config.file=" + dir.path() + "/alertmanager.yml", "--storage.path=" + dir.path() + "/am",
       "--web.listen-address=127.0.0.1:" + std::to_string(am_port), "--cluster.listen-address="},
      {});
  ASSERT_TRUE(alertmanager.wait_ready(am_port, 30s)) << alertmanager.err();

  std::ofstream(dir.path() + "/rules.yml") << fast_rules();
  const int prom_port = free_port();
  auto prometheus_process = start_prometheus(
      dir.path(), prom_port,
      "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n  evaluation_interval: 1s\n"
      "rule_files: ['" +
          dir.path() + "/rules.yml']\n" +
          "alerting:\n  alertmanagers:\n    - static_configs:\n        - targets: ['127.0.0.1:" +
          std::to_string(am_port) + "']\n" +
          "scrape_configs:\n  - job_name: larkspur\n    static_configs:\n"
          "      - targets: ['127.0.0.1:" +
          std::to_string(port) + "']\n");
  ServiceProcess& prometheus = *prometheus_process;
  ASSERT_TRUE(prometheus.wait_ready(prom_port, 30s)) << prometheus.err();

  Probe probe{port, "edge-1"};
  const auto got = [&](const char* name, const char* status, const char* tag = "edge-1") {
    return [&webhook, name, status, tag] { return webhook.received(name, tag, status); };
  };
  // edge-2 reports once; edge-1 reports cleanly for 2 s.
  Probe restarting{port, "edge-2"};
  ASSERT_TRUE(restarting.report(0));
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(probe.report(0));
    std::this_thread::sleep_for(250ms);
  }
  // Every metric the rules select is in larkspur's scrape, under that name.
  const auto scrape = http_request(port, "GET", "/metrics");
  ASSERT_TRUE(scrape && scrape->status == 200);
  const std::string rules = read_file(kRules);
  const std::regex metric("larkspur_[a-z0-9_]+");
  for (std::sregex_iterator it(rules.begin(), rules.end(), metric), end; it != end; ++it) {
    const std::string name = it->str();
    EXPECT_TRUE(scrape->body.find("\n" + name + "{") != std::string::npos ||
                scrape->body.find("\n" + name + " ") != std::string::npos)
        << name;
  }
  // edge-2's agent restarts three times once Prometheus holds its count from before; edge-2
  // reports meanwhile, so that it is not retired (idle_timeout 6 s) however slow this gets.
  ASSERT_TRUE(wait_until(Clock::now() + 20s, [&] {
    return restarting.report(0) &&
           queried(prom_port, R"(larkspur_tag_restarts_total{tag="edge-2"})") == "0";
  }));
  for (int i = 0; i < 3; ++i) {
    restarting.restart();
    ASSERT_TRUE(restarting.report(0));
  }
  // edge-1 loses 20 % until the loss alert reaches the webhook.
  ASSERT_TRUE(probe.report_until(20, Clock::now() + 60s, got("LarkspurProbeLoss", "firing")))
      << webhook.log() << prometheus.err();
  // edge-1 goes on losing meanwhile: it must not fall silent before the silence below.
  EXPECT_TRUE(probe.report_until(20, Clock::now() + 20s,
                                 got("LarkspurAgentRestarting", "firing", "edge-2")))
      << webhook.log();
  for (auto& a : webhook.alerts()) {
    if (a.labels["alertname"] != "LarkspurProbeLoss") continue;
    EXPECT_EQ(a.labels["type"], "client");
    EXPECT_EQ(a.labels["severity"], "warning");
  }
  EXPECT_FALSE(webhook.received("LarkspurProbeSilent", "edge-1", "firing")) << webhook.log();

  // Silence: the silent alert fires, and larkspur retires the tag (its series leave /metrics).
  EXPECT_TRUE(wait_until(Clock::now() + 30s, got("LarkspurProbeSilent", "firing")))
      << webhook.log();
  EXPECT_TRUE(wait_until(Clock::now() + 30s, [&] {
    const auto r = http_request(port, "GET", "/metrics");
    return r && r->status == 200 && r->body.find("tag=\"edge-1\"") == std::string::npos;
  })) << "edge-1 still in /metrics: not retired although silent for longer than idle_timeout";
  // Long enough for Prometheus to mark the series stale and for a resolution to travel through
  // Alertmanager (group_interval 1 s), were the alert to end with them.
  std::this_thread::sleep_for(5s);
  EXPECT_EQ(alert_state(prom_port, "LarkspurProbeSilent", "edge-1"), "firing");
  EXPECT_FALSE(webhook.received("LarkspurProbeSilent", "edge-1", "resolved")) << webhook.log();

  // The probe reports again, without loss: both alerts resolve.
  EXPECT_TRUE(probe.report_until(0, Clock::now() + 30s, got("LarkspurProbeSilent", "resolved")))
      << webhook.log();
  EXPECT_TRUE(wait_until(Clock::now() + 20s, got("LarkspurProbeLoss", "resolved")))
      << webhook.log();

  prometheus.signal(SIGTERM);
  EXPECT_TRUE(prometheus.wait_exit(10s));
  alertmanager.signal(SIGTERM);
  EXPECT_TRUE(alertmanager.wait_exit(10s));
  EXPECT_EQ(larkspur.stop(), 0);
}

}  // namespace
}  // namespace larkspur::testing
