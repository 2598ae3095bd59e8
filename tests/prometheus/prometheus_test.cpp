// GET /metrics against the real tools: promtool checks a scrape taken after traffic of every
// kind, and a real Prometheus server scrapes the binary with basic_auth every second and answers
// through its own query API what it stored. Built only where promtool and prometheus exist.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "prometheus/prometheus_query.hpp"
#include "support/service_process.hpp"
#include "support/temp_dir.hpp"
#include "util/base64.hpp"

namespace larkspur::testing {
namespace {

using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;

// A client record of `tag`; its counters' growth counts where uptime_ms rises.
std::string client_payload(const std::string& tag, int uptime_ms, int lost) {
  // Only uptime_ms and lost vary; sent and received stay 10 and 9. A tag's first record adds
  // nothing to its counters, so c-1's records with lost 1, 3 and 4 at rising uptimes give
  // lost_total (3-1)+(4-3) = 3.
  return R"({"tag":")" + tag +
         R"(","timestamp":"2024-01-01T00:00:00Z","event":"stats","uptime_ms":)" +
         std::to_string(uptime_ms) +
         ","
         R"("sent":10,"received":9,"rtt_avg_ns":1500,"rtt_min_ns":900,"rtt_max_ns":3000,)"
         R"("lost":)" +
         std::to_string(lost) +
         R"(,"reordered":0,"duplicated":0,"too_low":0,"too_high":0,"send_error":0,)"
         R"("recv_error":0,"icmp_port_unreachable":0,"icmp_host_unreachable":0,)"
         R"("icmp_network_unreachable":0})";
}

// A single "final" record per server tag, so its packet counters never grow and packets_sent_total
// stays 0.
std::string server_payload(const std::string& tag) {
  return R"({"tag":")" + tag +
         R"(","timestamp":"2024-01-01T00:00:00Z","event":"final","uptime_ms":1000,)"
         R"("packets_received":9,"packets_sent":9,"invalid_key":0,"decode_error":0,)"
         R"("recv_error":0,"send_error":0})";
}

const Headers kJson{{"Content-Type", "application/json"}};

// A JSON-RPC 2.0 tools/call request for the MCP listener; `id` tells the three calls below apart.
std::string tool_call(int id, const std::string& tool, const nlohmann::json& arguments) {
  return nlohmann::json{{"jsonrpc", "2.0"},
                        {"id", id},
                        {"method", "tools/call"},
                        {"params", {{"name", tool}, {"arguments", arguments}}}}
      .dump();
}

// 0 when no response arrived, so comparing with any real status fails instead of dereferencing an
// empty optional.
int status_of(const std::optional<HttpResponse>& r) { return r ? r->status : 0; }

// One client and one server tag slot make a second client tag hit tag_limit, and
// request_timeout_secs 1 lets the stalled body below time out quickly.
TEST(Prometheus, PromtoolAcceptsAScrapeAfterTrafficOfEveryKind) {
  const int port = free_port();
  const int mcp_port = free_port();
  ServiceProcess proc(
      LARKSPUR_BINARY,
      R"({"network":{"listen_address":"127.0.0.1","port":)" + std::to_string(port) +
          R"(,"request_timeout_secs":1},"storage":{"client":{"count":1},"server":{"count":1}},)"
          R"("mcp":{"enabled":true,"listen_address":"127.0.0.1","port":)" +
          std::to_string(mcp_port) + R"(,"allow_collect":true}})",
      {}, {"LARKSPUR_LOG=warn", "NO_COLOR=1"});
  ASSERT_TRUE(proc.wait_ready(port)) << proc.err();
  // MCP listens on its own port, so both listeners must be up before traffic starts.
  ASSERT_TRUE(proc.wait_ready(mcp_port)) << proc.err();

  // Stored records, then each refusal collect can give.
  EXPECT_EQ(status_of(http_request(port, "POST", "/api/v1/collect", client_payload("c-1", 1000, 1),
                                   kJson)),
            202);
  EXPECT_EQ(status_of(http_request(port, "POST", "/api/v1/collect", server_payload("s-1"), kJson)),
            202);
  // One valid client line plus "{}", which is rejected as invalid_payload; that is why the scrape
  // expects that reason twice. The batch itself still answers 200.
  EXPECT_EQ(status_of(http_request(port, "POST", "/api/v1/collect/batch",
                                   client_payload("c-1", 2000, 3) + "\n{}\n",
                                   {{"Content-Type", "application/x-ndjson"}})),
            200);
  // Each body goes alone to /api/v1/collect; none is stored, so the record counts below are
  // unaffected.
  const struct {
    std::string body;
    Headers headers;
    int status;
  } refusals[] = {
      {R"({"tag":"x"})", kJson, 400},                                        // invalid_payload
      {"{\"tag\":\"\xff\"}", kJson, 400},                                    // not_utf8
      {client_payload("c-1", 0, 0), {{"Content-Type", "text/plain"}}, 415},  // unsupported
      {std::string(2000, ' '), kJson, 413},                                  // body_too_large
      {client_payload("c-2", 0, 0), kJson, 503},                             // tag_limit
  };
  for (const auto& r : refusals) {
    EXPECT_EQ(status_of(http_request(port, "POST", "/api/v1/collect", r.body, r.headers)),
              r.status);
  }
  {  // timeout: a body that stops arriving meets the request time-out
    // The head promises 100 bytes but only 6 arrive; after the 1 s time-out the server answers 503
    // with reason timeout, which with tag_limit makes the two collect 503s counted below.
    HttpConnection c(port);
    c.send_raw(
        "POST /api/v1/collect HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\n"
        "Content-Length: 100\r\n\r\n{\"tag\"");
    EXPECT_EQ(status_of(c.read_response()), 503);
  }
  // Queries, a 404, a 405, a HEAD.
  EXPECT_EQ(status_of(http_request(port, "GET", "/api/v1/tags?type=client")), 200);
  EXPECT_EQ(status_of(http_request(port, "GET", "/api/v1/status?tag=c-1&type=client")), 200);
  EXPECT_EQ(status_of(http_request(port, "HEAD", "/api/v1/dump?tag=c-1&type=client")), 200);
  // Counted under route "unmatched" rather than its path.
  EXPECT_EQ(status_of(http_request(port, "GET", "/nowhere")), 404);
  EXPECT_EQ(status_of(http_request(port, "DELETE", "/api/v1/tags")), 405);
  // A watcher and an MCP SSE session held open across the scrape; MCP tool calls.
  HttpConnection watch(port);
  // Held open until the scrape so larkspur_watchers reads 1.
  ASSERT_TRUE(watch.send_raw(request_text("GET", "/api/v1/watch?tag=c-1&type=client")));
  EXPECT_NE(watch.read_some(500ms).find("200 OK"), std::string::npos);
  HttpConnection sse(mcp_port);
  ASSERT_TRUE(sse.send_raw(request_text("GET", "/mcp/sse")));
  std::string opened;
  // Up to 20 reads of 100 ms until the endpoint event shows that the SSE session is open, so
  // larkspur_mcp_sessions counts it.
  for (int i = 0; i < 20 && opened.find("event: endpoint") == std::string::npos; ++i) {
    opened += sse.read_some(100ms);
  }
  EXPECT_NE(opened.find("event: endpoint"), std::string::npos) << opened;
  const Headers mcp{{"Content-Type", "application/json"},
                    {"Accept", "application/json, text/event-stream"}};
  // The third stored client record of c-1 (uptime 3000, lost 4), after the single post and the
  // batch line.
  EXPECT_EQ(status_of(http_request(
                mcp_port, "POST", "/mcp",
                tool_call(1, "collect", {{"payload", client_payload("c-1", 3000, 4)}}), mcp)),
            200);
  // An unknown tag still answers HTTP 200; the failure shows only as outcome "error" in the
  // tool-call metric.
  EXPECT_EQ(
      status_of(http_request(mcp_port, "POST", "/mcp",
                             tool_call(2, "get_status", {{"tag", "nope"}, {"type", "x"}}), mcp)),
      200);
  // An unregistered tool name is counted under tool "unknown".
  EXPECT_EQ(
      status_of(http_request(mcp_port, "POST", "/mcp", tool_call(3, "no_such_tool", {}), mcp)),
      200);

  const auto scrape = http_request(port, "GET", "/metrics");
  ASSERT_EQ(status_of(scrape), 200);
  EXPECT_EQ(scrape->header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  const std::string& text = scrape->body;
  // Each line ends in "\n" so the whole value must match, for instance 3 but not 30; the last two
  // are prefixes because their values vary.
  for (const char* line : {
           "larkspur_records_inserted_total{type=\"client\"} 3\n",
           "larkspur_records_inserted_total{type=\"server\"} 1\n",
           "larkspur_collect_rejected_total{reason=\"invalid_payload\"} 2\n",  // and a batch line
           "larkspur_collect_rejected_total{reason=\"not_utf8\"} 1\n",
           "larkspur_collect_rejected_total{reason=\"unsupported_media_type\"} 1\n",
           "larkspur_collect_rejected_total{reason=\"body_too_large\"} 1\n",
           "larkspur_collect_rejected_total{reason=\"tag_limit\"} 1\n",
           "larkspur_collect_rejected_total{reason=\"timeout\"} 1\n",
           "larkspur_collect_rejected_total{reason=\"overloaded\"} 0\n",
           "larkspur_tags{type=\"client\"} 1\n",
           "larkspur_tag_limit{type=\"client\"} 1\n",
           "larkspur_tag_records{type=\"client\",tag=\"c-1\"} 3\n",
           "larkspur_tag_lost_total{type=\"client\",tag=\"c-1\"} 3\n",          // 2 + 1
           "larkspur_tag_packets_sent_total{type=\"server\",tag=\"s-1\"} 0\n",  // one record
           "larkspur_watchers 1\n",
           "larkspur_mcp_sessions{transport=\"sse\"} 1\n",
           "larkspur_mcp_tool_calls_total{tool=\"collect\",outcome=\"success\"} 1\n",
           "larkspur_mcp_tool_calls_total{tool=\"get_status\",outcome=\"error\"} 1\n",
           "larkspur_mcp_tool_calls_total{tool=\"unknown\",outcome=\"error\"} 1\n",
           "larkspur_http_requests_total{listener=\"api\",route=\"/api/v1/"
           "collect\",method=\"POST\","
           "status=\"503\"} 2\n",
           "larkspur_http_requests_total{listener=\"api\",route=\"unmatched\",method=\"GET\","
           "status=\"404\"} 1\n",
           "larkspur_http_requests_total{listener=\"mcp\",route=\"/mcp\",method=\"POST\","
           "status=\"200\"} 3\n",
           "larkspur_build_info{version=\"",
           "process_open_fds ",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }

  test::TempDir dir{"larkspur-prom"};
  const std::string file = dir.path() + "/scrape.txt";
  // promtool reads the scrape on stdin.
  std::ofstream(file) << text;
  const std::string report = dir.path() + "/promtool.txt";
  // timeout bounds a hung promtool at 30 s; stdout and stderr both land in the report shown on
  // failure. std::system returns 0 only when the command exits with status 0.
  const int rc = std::system(
      ("timeout 30 " PROMTOOL_BINARY " check metrics < " + file + " > " + report + " 2>&1")
          .c_str());
  EXPECT_EQ(rc, 0) << read_file(report) << "\n" << text;
  // The process must exit cleanly with code 0.
  EXPECT_EQ(proc.stop(), 0);
}

// Waits until `query` gives `value` (or the deadline passes); the last value seen.
std::optional<std::string> wait_for(int port, const std::string& query, const std::string& value,
                                    std::chrono::steady_clock::time_point deadline) {
  // Stays nullopt if the deadline has already passed, and keeps the last value otherwise, so a
  // failing EXPECT_EQ prints what Prometheus actually answered.
  std::optional<std::string> seen;
  while (std::chrono::steady_clock::now() < deadline) {
    seen = queried(port, query);
    // nullopt (no sample, or more than one) compares unequal to any value, so polling continues.
    if (seen == value) break;
    std::this_thread::sleep_for(200ms);
  }
  return seen;
}

TEST(Prometheus, ServerScrapesWithBasicAuthAndAnswersTheStoredValues) {
  const int port = free_port();
  // pinewren_secret guards writes and mossgate_secret guards reads such as /metrics.
  ServiceProcess proc(LARKSPUR_BINARY,
                      R"({"network":{"listen_address":"127.0.0.1","port":)" + std::to_string(port) +
                          R"(},"auth":{"pinewren_secret":"pw-write","mossgate_secret":"pw-read"}})",
                      {}, {"LARKSPUR_LOG=warn", "NO_COLOR=1"});
  ASSERT_TRUE(proc.wait_ready(port)) << proc.err();
  const Headers writer{{"Content-Type", "application/json"},
                       {"Authorization", "Basic " + util::encode_base64("pinewren:pw-write")}};
  // Uptime rises 1000, 2000, 3000 so every record after the first counts; lost is (1<<i)-1 = 1, 3,
  // 7, so lost_total grows (3-1)+(7-3) = 6.
  for (int i : {1, 2, 3}) {  // lost 1, 3, 7: growth 6
    ASSERT_EQ(status_of(http_request(port, "POST", "/api/v1/collect",
                                     client_payload("edge-7", 1000 * i, (1 << i) - 1), writer)),
              202);
  }
  // Without credentials the scrape is refused, so Prometheus can only get data through its
  // basic_auth block.
  EXPECT_EQ(status_of(http_request(port, "GET", "/metrics")), 401);

  test::TempDir dir{"larkspur-prom"};
  const int prom_port = free_port();
  // No rule files or alerting here; Prometheus only scrapes, once per second, as mossgate.
  auto prometheus_process =
      start_prometheus(dir.path(), prom_port,
                       "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n"
                       "scrape_configs:\n  - job_name: larkspur\n    basic_auth:\n"
                       "      username: mossgate\n      password: pw-read\n"
                       "    static_configs:\n      - targets: ['127.0.0.1:" +
                           std::to_string(port) + "']\n");
  ServiceProcess& prometheus = *prometheus_process;
  ASSERT_TRUE(prometheus.wait_ready(prom_port, 30s)) << prometheus.err();

  // One 40 s deadline shared by all three waits, so a slow start eats into the later ones.
  const auto deadline = std::chrono::steady_clock::now() + 40s;
  // up is 1 only after a scrape succeeded, which proves the mossgate credentials were accepted.
  EXPECT_EQ(wait_for(prom_port, R"(up{job="larkspur"})", "1", deadline), "1") << prometheus.err();
  EXPECT_EQ(wait_for(prom_port, R"(larkspur_records_inserted_total{type="client"})", "3", deadline),
            "3");
  // 6 is the counter growth from the three records, not the last lost value of 7.
  EXPECT_EQ(
      wait_for(prom_port, R"(larkspur_tag_lost_total{type="client",tag="edge-7"})", "6", deadline),
      "6");
  // Prometheus is stopped first so it no longer scrapes larkspur while larkspur shuts down.
  prometheus.signal(SIGTERM);
  EXPECT_TRUE(prometheus.wait_exit(10s));
  EXPECT_EQ(proc.stop(), 0);
}

}  // namespace
}  // namespace larkspur::testing
