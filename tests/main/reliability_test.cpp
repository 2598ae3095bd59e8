// End-to-end reliability and security tests: overload without loss, slow and hostile clients,
// descriptor exhaustion, log integrity and secrecy, shutdown under load. Each test runs the real
// binary on free loopback ports and stops it before returning. Figures worth quoting are printed
// on lines starting with "RELIABILITY:".
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/flood.hpp"
#include "support/load_support.hpp"
#include "support/service_process.hpp"
#include "support/temp_dir.hpp"
#include "util/base64.hpp"

namespace larkspur::testing {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

const std::vector<std::string> kInfoLog = {"LARKSPUR_LOG=info", "NO_COLOR=1"};
const std::vector<std::pair<std::string, std::string>> kJson = {
    {"Content-Type", "application/json"}};
std::string get_request(const std::string& target) {
  return "GET " + target + " HTTP/1.1\r\nHost: t\r\n\r\n";
}

// `sections`: members of the top-level object after "network", each with its leading comma.
std::string config(int port, const std::string& sections = "") {
  return R"({"network":{"listen_address":"127.0.0.1","port":)" + std::to_string(port) + "}" +
         sections + "}";
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(text.substr(start, nl - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// The time of day of a pretty log line ("2026-01-31T12:34:56.789012Z ..."), in seconds; nullopt
// for another line.
std::optional<double> line_seconds(const std::string& line) {
  int h = 0, m = 0;
  double sec = 0;
  if (line.size() < 27 || line[10] != 'T' ||
      std::sscanf(line.c_str() + 11, "%2d:%2d:%lf", &h, &m, &sec) != 3) {
    return std::nullopt;
  }
  return h * 3600.0 + m * 60.0 + sec;
}

// Milliseconds between the first lines holding `from` and `to`; -1 when either is missing.
double ms_between(const std::vector<std::string>& lines, std::string_view from,
                  std::string_view to) {
  std::optional<double> a, b;
  for (const auto& l : lines) {
    if (!a && l.find(from) != std::string::npos) a = line_seconds(l);
    if (!b && l.find(to) != std::string::npos) b = line_seconds(l);
  }
  return a && b ? (*b - *a) * 1000.0 : -1.0;
}

// Bytes that have arrived on `fd` and wait to be read.
std::size_t unread_bytes(int fd) {
  int n = 0;
  return ::ioctl(fd, FIONREAD, &n) == 0 && n > 0 ? static_cast<std::size_t>(n) : 0;
}

// Waits until answers have arrived on every one of `conns` and stopped coming (the peer is held
// up writing to them): the unread bytes of all of them are the same on two looks 50 ms apart.
// False when that did not happen within `timeout`.
bool wait_until_stalled(const std::vector<std::unique_ptr<HttpConnection>>& conns,
                        milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::vector<std::size_t> before;
  while (Clock::now() < deadline) {
    std::vector<std::size_t> now;
    for (const auto& c : conns) now.push_back(unread_bytes(c->fd()));
    const bool all_answered = std::find(now.begin(), now.end(), 0u) == now.end();
    if (all_answered && now == before) return true;
    before = std::move(now);
    std::this_thread::sleep_for(milliseconds(50));
  }
  return false;
}

// Retries a GET on fresh connections until it is answered or `timeout` passes.
std::optional<HttpResponse> get_eventually(int port, const std::string& target,
                                           milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  do {
    if (auto r = http_request(port, "GET", target)) return r;
    std::this_thread::sleep_for(milliseconds(50));
  } while (Clock::now() < deadline);
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Overload: tiny channels, many concurrent writers. Every answer is 202 or a well-formed 503,
// and exactly the acknowledged records are stored.

// On two worker threads, so that connections, dispatcher and actors also run in parallel; each
// insert is synced to disk before its answer, so an actor falls behind while the other thread
// takes requests for it, and its channel fills.
TEST(ReliabilityOverload, FloodAnswers202Or503AndLosesNothingAcknowledged) {
  constexpr int kConnections = 64;
  constexpr int kRequestsPerConnection = 50;
  constexpr int kTags = 4;
  const int port = free_port();
  test::TempDir dir("larkspur-overload");
  auto env = kInfoLog;
  env.push_back("LARKSPUR_WORKER_THREADS=2");
  ServiceProcess proc(
      LARKSPUR_BINARY,
      config(port, R"(,"storage":{"client":{"count":8,"buffer_length":100000}},)"
                   R"("backpressure":{"handler_channel_size":2,"actor_channel_size":2,)"
                   R"("retry_after_secs":3},"persistence":{"dir":")" +
                       dir.path() + R"(","flush_interval_ms":0})"),
      {}, env);
  ASSERT_TRUE(proc.wait_ready(port)) << proc.err();

  HealthProbe health(port);
  FloodOptions o;
  o.port = port;
  o.writers = kConnections;
  o.requests_per_writer = kRequestsPerConnection;
  o.tag_prefix = "flood-";
  o.tags = kTags;
  o.request = [](const FloodSlot& s) {
    return post_request(client_payload(s.tag, 1 + static_cast<std::uint64_t>(s.index)));
  };
  o.classify = [](const FloodSlot&, const HttpResponse& r) {
    FloodVerdict v{std::to_string(r.status), std::nullopt, ""};
    if (r.status == 202) {
      const auto doc = nlohmann::json::parse(r.body, nullptr, false);
      if (doc.is_discarded() || !doc.contains("sequence") || doc["status"] != "ok") {
        v.problem = "202 body: " + r.body;
      } else {
        v.acknowledged = doc["sequence"].get<std::uint64_t>();
      }
    } else if (r.status == 503) {
      if (r.body != R"({"error":"server overloaded"})") v.problem = "503 body: " + r.body;
      if (r.header("retry-after") != "3") {
        v.problem += (v.problem.empty() ? "" : "; ") + std::string("503 without Retry-After: 3");
      }
    } else {
      v.problem = "status " + std::to_string(r.status) + ": " + r.body;
    }
    return v;
  };
  const FloodResult flood = Flood(o).join();
  health.stop();

  expect_flood_served(flood, health);
  EXPECT_GT(flood.tally("503"), 0) << "the flood never overloaded the channels";

  const auto totals = expect_stored_as_acknowledged(port, o.tag_prefix, flood.acknowledged);
  expect_rss_bounded(proc, "after the overload flood");
  EXPECT_EQ(proc.stop(), 0);

  std::printf(
      "RELIABILITY: overload: %d connections x %d POST /api/v1/collect over %d tags "
      "(handler_channel_size 2, actor_channel_size 2) in %lld ms: sent %ld, answered %ld "
      "(202: %d, 503: %d, other: %ld), failed reads %d\n",
      kConnections, kRequestsPerConnection, kTags, flood.elapsed_ms, flood.sent, flood.answered,
      flood.tally("202"), flood.tally("503"),
      flood.answered - flood.tally("202") - flood.tally("503"), flood.broken);
  std::printf(
      "RELIABILITY: overload: acknowledged %zu, retrieved by dump %zu; /health %d x 200, "
      "%d other during the flood\n",
      totals.acknowledged, totals.stored, health.ok(), health.bad());
}

// ---------------------------------------------------------------------------------------------
// Slow and hostile clients against one service.

class HostileClients : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    port_ = free_port();
    proc_ = new ServiceProcess(LARKSPUR_BINARY,
                               config(port_, R"(,"storage":{"client":{"buffer_length":5000}})"), {},
                               kInfoLog);
    ASSERT_TRUE(proc_->wait_ready(port_)) << proc_->err();
  }
  static void TearDownTestSuite() {
    if (proc_ != nullptr) {
      EXPECT_EQ(proc_->stop(), 0);
    }
    delete proc_;
    proc_ = nullptr;
  }
  void TearDown() override {
    // Whatever the test did, the service still answers and stays small.
    auto r = get_eventually(port_, "/health", seconds(3));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    expect_rss_bounded(
        *proc_,
        ("after " + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()))
            .c_str());
  }

  // Milliseconds a normal client waits for /health and a query on a fresh connection.
  static long long normal_client_round_ms() {
    const auto start = Clock::now();
    HttpConnection c(port_);
    auto h = c.request("GET", "/health");
    auto q = c.request("GET", "/api/v1/tags?type=client");
    EXPECT_TRUE(h && h->status == 200);
    EXPECT_TRUE(q && q->status == 200);
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
  }

  static inline int port_ = 0;
  static inline ServiceProcess* proc_ = nullptr;
};

TEST_F(HostileClients, ByteByByteHeadsDoNotStallOthers) {
  constexpr int kSlow = 200;
  const std::string head = get_request("/health?slow=" + std::string(16, 'x'));
  std::vector<std::unique_ptr<HttpConnection>> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(std::make_unique<HttpConnection>(port_));
    ASSERT_TRUE(slow.back()->connected());
  }
  long long worst_ms = 0;
  for (std::size_t k = 0; k + 1 < head.size(); ++k) {
    for (auto& c : slow) ASSERT_TRUE(c->send_raw(head.substr(k, 1)));
    worst_ms = std::max(worst_ms, normal_client_round_ms());
    std::this_thread::sleep_for(milliseconds(10));
  }
  // Generous: a stalled service would take the whole header time-out (30 s).
  EXPECT_LT(worst_ms, 2000);
  // The slow clients are served once their heads are complete.
  int served = 0;
  for (auto& c : slow) {
    ASSERT_TRUE(c->send_raw(head.substr(head.size() - 1)));
    auto r = c->read_response();
    served += r && r->status == 200;
  }
  EXPECT_EQ(served, kSlow);
  std::printf(
      "RELIABILITY: %d byte-by-byte clients (%zu bytes each): normal client's worst "
      "round %lld ms; all %d slow clients answered 200\n",
      kSlow, head.size(), worst_ms, served);
}

TEST_F(HostileClients, ClientsThatNeverReadDoNotBlockOthers) {
  constexpr int kRecords = 2000;
  constexpr int kNonReaders = 8;
  constexpr int kPipelined = 50;
  const std::string tag = "bulk";
  {
    // Fill the tag with pipelined batches of inserts.
    HttpConnection c(port_);
    for (int base = 0; base < kRecords; base += 100) {
      std::string batch;
      for (int i = base; i < base + 100; ++i) batch += post_request(client_payload(tag, 1 + i));
      ASSERT_TRUE(c.send_raw(batch));
      for (int i = 0; i < 100; ++i) {
        auto r = c.read_response();
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 202);
      }
    }
  }
  std::string requests;
  for (int i = 0; i < kPipelined; ++i) requests += get_request("/api/v1/dump?tag=bulk&type=client");
  std::vector<std::unique_ptr<HttpConnection>> hogs;
  for (int i = 0; i < kNonReaders; ++i) {
    hogs.push_back(std::make_unique<HttpConnection>(port_));
    // Never blocks: what does not fit in the socket buffers is simply not sent.
    ::send(hogs.back()->fd(), requests.data(), requests.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  }
  // Wait until the service has filled the hogs' buffers and is held up writing to them.
  EXPECT_TRUE(wait_until_stalled(hogs, seconds(10))) << "the service never answered the hogs";

  long long worst_ms = 0;
  for (int i = 0; i < 10; ++i) {
    const auto start = Clock::now();
    HttpConnection c(port_);
    auto ins = c.request("POST", "/api/v1/collect", client_payload(tag, kRecords + 1 + i), kJson);
    ASSERT_TRUE(ins);
    EXPECT_EQ(ins->status, 202);
    auto dump = c.request("GET", "/api/v1/dump?tag=bulk&type=client");
    ASSERT_TRUE(dump);
    EXPECT_EQ(dump->status, 200);
    worst_ms = std::max(
        worst_ms, static_cast<long long>(
                      std::chrono::duration_cast<milliseconds>(Clock::now() - start).count()));
  }
  EXPECT_LT(worst_ms, 2000);
  expect_rss_bounded(*proc_, "while 8 clients leave pipelined dumps unread");
  hogs.clear();
  EXPECT_EQ(dumped_sequences(port_, tag).size(), static_cast<std::size_t>(kRecords + 10));
  std::printf(
      "RELIABILITY: %d clients pipelining %d unread dumps of %d records: normal "
      "client's worst insert+dump round %lld ms\n",
      kNonReaders, kPipelined, kRecords, worst_ms);
}

TEST_F(HostileClients, VanishingClientsStoreNothingHalf) {
  const std::string body = client_payload("vanish", 1);
  const std::string head =
      "POST /api/v1/collect HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n";
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"half a head", head.substr(0, head.size() / 2)},
      {"head only", head},
      {"half a body", head + body.substr(0, body.size() / 2)},
      {"all but the last byte", head + body.substr(0, body.size() - 1)},
      {"whole request after a complete one",
       post_request(client_payload("vanish-whole", 1)) + head + body.substr(0, 10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 20; ++i) {
      HttpConnection conn(port_);
      ASSERT_TRUE(conn.send_raw(c.bytes));
    }  // closed without reading
  }
  // The complete requests above are stored once each (their answers went nowhere); wait for
  // them, which also means every earlier connection has been read to its end.
  const auto deadline = Clock::now() + seconds(3);
  std::vector<std::uint64_t> whole;
  while ((whole = dumped_sequences(port_, "vanish-whole")).size() < 20 && Clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  std::vector<std::uint64_t> expected(20);
  for (std::uint64_t i = 0; i < 20; ++i) expected[i] = i;
  EXPECT_EQ(whole, expected);
  auto r = http_request(port_, "GET", "/api/v1/latest?tag=vanish&type=client");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"({"records":[]})");
  auto tags = nlohmann::json::parse(http_request(port_, "GET", "/api/v1/tags?type=client")->body);
  EXPECT_EQ(std::count(tags["tags"].begin(), tags["tags"].end(), "vanish"), 0);
}

// ---------------------------------------------------------------------------------------------
// Descriptor exhaustion: the accept loop survives EMFILE.

TEST(ReliabilityDescriptors, AcceptLoopSurvivesExhaustion) {
  constexpr rlim_t kLimit = 64;
  constexpr int kConnections = 150;
  const int port = free_port();
  ServiceProcess proc(LARKSPUR_BINARY, config(port), {}, kInfoLog, ProcessLimits{kLimit});
  ASSERT_TRUE(proc.wait_ready(port)) << proc.err();
  {
    std::vector<std::unique_ptr<HttpConnection>> hogs;
    for (int i = 0; i < kConnections; ++i) {
      hogs.push_back(std::make_unique<HttpConnection>(port));
      ASSERT_TRUE(hogs.back()->connected());  // the kernel completes it even if not accepted
    }
    ASSERT_TRUE(proc.wait_output("accept error")) << "descriptors never ran out";
    // A connection accepted before the limit was hit is still served.
    auto r = hogs.front()->request("GET", "/health");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
  }  // every hog closes
  const auto released = Clock::now();
  auto r = get_eventually(port, "/health", seconds(5));
  const auto recovery_ms =
      std::chrono::duration_cast<milliseconds>(Clock::now() - released).count();
  ASSERT_TRUE(r) << "no new client served after the descriptors came back";
  EXPECT_EQ(r->status, 200);
  EXPECT_FALSE(proc.wait_exit(milliseconds(0)));
  auto posted =
      http_request(port, "POST", "/api/v1/collect", client_payload("after-emfile", 1), kJson);
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 202);
  const std::string out = proc.out();
  EXPECT_NE(out.find("Too many open files"), std::string::npos) << out.substr(0, 2000);
  expect_rss_bounded(proc, "after descriptor exhaustion");
  EXPECT_EQ(proc.stop(), 0);
  std::printf(
      "RELIABILITY: descriptors: limit %d, %d connections held (accept failed with "
      "\"Too many open files\"), a new client served %lld ms after they closed\n",
      static_cast<int>(kLimit), kConnections, static_cast<long long>(recovery_ms));
}

// ---------------------------------------------------------------------------------------------
// Log integrity: hostile bytes in requests never split or forge log lines.

// Requests whose tags, query values, paths and header values carry line breaks, control
// characters, forged log lines and invalid UTF-8. Each is sent on its own connection.
std::vector<std::pair<const char*, std::string>> hostile_requests() {
  // Decodes to: "}\n{"timestamp":"2024-01-01T00:00:00.000000Z","level":"ERROR",...} and, for
  // the pretty format, a line break followed by a forged timestamped line.
  const std::string forged_json =
      "%22%7D%0A%7B%22timestamp%22%3A%222024-01-01T00%3A00%3A00.000000Z%22%2C%22level%22%3A"
      "%22ERROR%22%2C%22fields%22%3A%7B%22message%22%3A%22forged%22%7D%2C%22target%22%3A%22x%22"
      "%7D";
  const std::string forged_pretty =
      "x%0D%0A2024-01-01T00:00:00.000000Z%20ERROR%20larkspur:%20forged";
  // JSON escapes: the decoded tag holds a line break, NUL, ESC and U+2028.
  const std::string bad_tag_body = client_payload(R"(a\nb\u0000\u001b[31m\u2028)", 1);
  return {
      {"line break in tag", get_request("/api/v1/latest?tag=a%0Ab&type=client")},
      {"forged json line in tag",
       get_request("/api/v1/latest?tag=" + forged_json + "&type=client")},
      {"forged pretty line in tag",
       get_request("/api/v1/oldest?tag=" + forged_pretty + "&type=client")},
      {"control characters in tag",
       get_request("/api/v1/dump?tag=a%00b%1B%5B31mred%07%08%7F&type=client")},
      {"invalid utf-8 in tag",
       get_request("/api/v1/status?tag=%FF%FEab%C3%28%C0%80%ED%A0%80&type=client")},
      {"line break in type", get_request("/api/v1/tags?type=client%0D%0Aforged")},
      {"line break in limit", get_request("/api/v1/latest?tag=x&type=client&limit=1%0A2")},
      {"line break in direction",
       get_request("/api/v1/sequence?tag=x&type=client&seq=1&direction=up%0A" + forged_pretty)},
      {"encoded line break in path", get_request("/api/v1/%0A" + forged_pretty + "%00%FF")},
      {"raw bytes in path", "GET /api/v1/\xff\xfe\xc3\x28/\x80 HTTP/1.1\r\nHost: t\r\n\r\n"},
      {"control bytes in path", "GET /api/v1/\x01\x1b[2J HTTP/1.1\r\nHost: t\r\n\r\n"},
      {"raw line break in query",
       "GET /api/v1/latest?tag=a\rb&type=client HTTP/1.1\r\nHost: t\r\n\r\n"},
      {"invalid utf-8 content type",
       "POST /api/v1/collect HTTP/1.1\r\nHost: t\r\nContent-Type: text/\xff\xfe\x80plain\tx\r\n"
       "Content-Length: 2\r\n\r\n{}"},
      {"folded content type",
       "POST /api/v1/collect HTTP/1.1\r\nHost: t\r\nContent-Type: text/plain\r\n forged\r\n"
       "Content-Length: 2\r\n\r\n{}"},
      {"control characters in header",
       "GET /health HTTP/1.1\r\nHost: t\r\nUser-Agent: a\x01\x1b[31m\xff\r\n\r\n"},
      {"control characters in payload tag", post_request(bad_tag_body)},
      {"invalid utf-8 in payload", post_request("{\"tag\":\"\xff\n\"}")},
  };
}

const std::regex kPrettyTimestamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z )");

TEST(ReliabilityLogs, HostileRequestBytesNeverSplitOrForgeLines) {
  for (const std::string format : {"pretty", "json"}) {
    SCOPED_TRACE(format);
    const int port = free_port();
    ServiceProcess proc(LARKSPUR_BINARY, config(port), {"--log-format", format},
                        {"LARKSPUR_LOG=debug", "NO_COLOR=1"});
    ASSERT_TRUE(proc.wait_ready(port)) << proc.err();
    int answered = 0;
    const auto requests = hostile_requests();
    for (const auto& [name, bytes] : requests) {
      SCOPED_TRACE(name);
      HttpConnection c(port);
      ASSERT_TRUE(c.send_raw(bytes));
      auto r = c.read_response();
      ASSERT_TRUE(r) << "no answer";
      ++answered;
      if (!r->body.empty() && r->header("content-type") == "application/json") {
        EXPECT_FALSE(nlohmann::json::parse(r->body, nullptr, false).is_discarded()) << r->body;
      }
    }
    ASSERT_EQ(proc.stop(), 0);
    const std::string out = proc.out();
    const auto lines = lines_of(out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(out.back(), '\n');
    int request_lines = 0;  // "Request started" events
    bool saw_escaped_tag = false;
    for (const auto& line : lines) {
      SCOPED_TRACE(line);
      if (format == "pretty") {
        EXPECT_TRUE(std::regex_search(line, kPrettyTimestamp)) << "line without a timestamp";
        EXPECT_NE(line.rfind("2024-01-01", 0), 0u) << "forged line";
        EXPECT_EQ(std::count_if(line.begin(), line.end(),
                                [](char ch) {
                                  const auto u = static_cast<unsigned char>(ch);
                                  return u < 0x20 || u == 0x7f;
                                }),
                  0)
            << "raw control character";
        request_lines += line.find(" Request started") != std::string::npos;
        saw_escaped_tag =
            saw_escaped_tag || (line.find("GET /latest request") != std::string::npos &&
                                line.find("tag=\"a\\nb\" ") != std::string::npos);
      } else {
        const auto event = nlohmann::json::parse(line, nullptr, false);
        ASSERT_FALSE(event.is_discarded()) << "not JSON";
        ASSERT_TRUE(event.is_object());
        ASSERT_TRUE(event.contains("timestamp") && event.contains("level") &&
                    event.contains("fields") && event.contains("target"));
        EXPECT_NE(event["timestamp"].get<std::string>().rfind("2024-01-01", 0), 0u);
        const auto message = event["fields"].value("message", std::string());
        EXPECT_NE(message, "forged");
        request_lines += message == "Request started";
        saw_escaped_tag = saw_escaped_tag || (message == "GET /latest request" &&
                                              event["fields"].value("tag", "") == "a\nb");
      }
    }
    EXPECT_TRUE(saw_escaped_tag) << "the tag with a line break was not logged faithfully";
    // Every request the service parsed is logged: at least the well-formed GETs and POSTs.
    EXPECT_GE(request_lines, 12);
    std::printf(
        "RELIABILITY: log format %s: %zu hostile requests, %d answered, %zu log lines, "
        "%d requests logged, every line one well-formed event\n",
        format.c_str(), requests.size(), answered, lines.size(), request_lines);
  }
}

TEST(ReliabilityLogs, SecretsAndAuthorizationValuesNeverLogged) {
  const std::string pinewren = "Pw-s3cret-7f2a";
  const std::string mossgate = "Mg-s3cret-91cd";
  const std::string guess = "Guess-pass-4e1b";
  struct Case {
    const char* name;
    std::string method, target, authorization;
    int status;
  };
  auto basic = [](const std::string& creds) { return "Basic " + util::encode_base64(creds); };
  const std::vector<Case> cases = {
      {"collect as pinewren", "POST", "/api/v1/collect", basic("pinewren:" + pinewren), 202},
      {"read as mossgate", "GET", "/api/v1/tags?type=client", basic("mossgate:" + mossgate), 200},
      {"pinewren on a read route", "GET", "/api/v1/latest?tag=s&type=client",
       basic("pinewren:" + pinewren), 401},
      {"secrets swapped", "GET", "/api/v1/dump?tag=s&type=client", basic("mossgate:" + pinewren),
       401},
      {"wrong password", "POST", "/api/v1/collect", basic("pinewren:" + guess), 401},
      {"secret as the user", "POST", "/api/v1/collect", basic(pinewren + ":" + pinewren), 401},
      {"no colon", "GET", "/api/v1/tags?type=client", basic(mossgate), 401},
      {"raw secret, not base64", "GET", "/api/v1/tags?type=client", "Basic " + mossgate, 401},
      {"other scheme", "GET", "/api/v1/tags?type=client", "Bearer " + mossgate, 401},
      {"lower-case scheme", "GET", "/api/v1/tags?type=client",
       "basic " + util::encode_base64("mossgate:" + mossgate), 401},
  };
  for (const std::string format : {"pretty", "json"}) {
    SCOPED_TRACE(format);
    const int port = free_port();
    ServiceProcess proc(LARKSPUR_BINARY,
                        config(port, R"(,"auth":{"pinewren_secret":")" + pinewren +
                                         R"(","mossgate_secret":")" + mossgate + R"("})"),
                        {"--log-format", format}, {"LARKSPUR_LOG=trace", "NO_COLOR=1"});
    ASSERT_TRUE(proc.wait_ready(port)) << proc.err();
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto r =
          http_request(port, c.method, c.target, c.method == "POST" ? client_payload("s", 1) : "",
                       {kJson[0], {"Authorization", c.authorization}});
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, c.status);
    }
    ASSERT_EQ(proc.stop(), 0);
    const std::string out = proc.out() + proc.err();
    EXPECT_NE(out.find("Auth succeeded"), std::string::npos) << "authentication was not logged";
    EXPECT_NE(out.find("Auth failed"), std::string::npos);
    std::set<std::string> forbidden{pinewren, mossgate, guess};
    for (const auto& c : cases) {
      forbidden.insert(c.authorization);
      forbidden.insert(c.authorization.substr(c.authorization.find(' ') + 1));
    }
    for (const auto& s : forbidden) EXPECT_EQ(out.find(s), std::string::npos) << "logged: " << s;
  }
}

// ---------------------------------------------------------------------------------------------
// Shutdown under load: SIGTERM mid-flood. Shutdown joins every task, so "Shutdown complete" is
// the last line, whatever was in flight; each case runs several times to give a task still
// running after that line its chances to show.

TEST(ReliabilityShutdown, SigtermMidFloodExitsCleanly) {
  constexpr int kThreads = 8;
  constexpr int kBatch = 4;  // requests pipelined per round
  constexpr int kRuns = 3;
  struct Case {
    const char* name;
    std::string workers;
    bool persisted;  // with synchronous writes: actors wait for the flusher, tags are restored
    int tags;
  };
  const Case cases[] = {
      {"one worker, in memory", "1", false, 3},
      {"two workers, persisted, more tags than places", "2", true, 12},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    test::TempDir dir("larkspur-shutdown");
    for (int run = 0; run < kRuns; ++run) {
      SCOPED_TRACE("run " + std::to_string(run));
      const int port = free_port();
      auto env = kInfoLog;
      env.push_back("LARKSPUR_WORKER_THREADS=" + tc.workers);
      const std::string sections =
          tc.persisted ? R"(,"storage":{"client":{"count":8,"buffer_length":1000}},)"
                         R"("persistence":{"dir":")" +
                             dir.path() + R"(","flush_interval_ms":0})"
                       : "";
      ServiceProcess proc(LARKSPUR_BINARY, config(port, sections), {}, env);
      ASSERT_TRUE(proc.wait_ready(port)) << proc.err();

      // Each writer opens new connections until the service refuses them, and pipelines
      // collects, latest and dump queries on each.
      FloodOptions o;
      o.port = port;
      o.writers = kThreads;
      o.pipelined = kBatch;
      o.tag_prefix = "down-";
      o.tags = tc.tags;
      o.reconnect = true;
      o.request = [](const FloodSlot& s) {
        switch ((s.writer + s.index) % 4) {
          case 0:
          case 1:
            return post_request(client_payload(s.tag, 1 + static_cast<std::uint64_t>(s.index)));
          case 2:
            return get_request("/api/v1/latest?tag=" + s.tag + "&type=client&limit=5");
          default:
            return get_request("/api/v1/dump?tag=" + s.tag + "&type=client");
        }
      };
      Flood flood(o);
      // Let the flood run, then ask the service to stop in the middle of it.
      const auto flood_deadline = Clock::now() + seconds(3);
      while (flood.answered() < 2000 && Clock::now() < flood_deadline) {
        std::this_thread::sleep_for(milliseconds(10));
      }
      const long answers_before = flood.answered();
      proc.signal(SIGTERM);
      const auto signalled = Clock::now();
      const auto status = proc.wait_exit(seconds(5));
      const auto exit_ms =
          std::chrono::duration_cast<milliseconds>(Clock::now() - signalled).count();
      flood.stop();
      const FloodResult result = flood.join();

      // Where the shutdown stands: the log so far.
      ASSERT_TRUE(status) << "still running 5 s after SIGTERM; the log so far:\n" << proc.out();
      EXPECT_EQ(*status, 0);
      EXPECT_GT(answers_before, 0);
      EXPECT_EQ(result.over_answered, 0) << "a connection read more answers than it sent requests";
      EXPECT_EQ(result.truncated, 0) << "a connection ended inside an answer";
      EXPECT_EQ(proc.err(), "");
      const std::string out = proc.out();
      // The line a task that ends by an escaped exception leaves.
      EXPECT_EQ(out.find("Task ended by an exception"), std::string::npos) << out;
      EXPECT_NE(out.find("Received shutdown signal, shutting down gracefully..."),
                std::string::npos);
      const auto lines = lines_of(out);
      ASSERT_FALSE(lines.empty());
      EXPECT_NE(lines.back().find("Shutdown complete"), std::string::npos) << lines.back();
      EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                              [](const std::string& l) {
                                return l.find("Shutdown complete") != std::string::npos;
                              }),
                1);
      std::printf(
          "RELIABILITY: shutdown (%s, run %d): SIGTERM after %ld answers; exit status %d after "
          "%lld ms (%.1f ms from the signal taken to \"Shutdown complete\"); %d connections, "
          "%ld requests sent, %ld answers, none answered twice\n",
          tc.name, run + 1, answers_before, *status, static_cast<long long>(exit_ms),
          ms_between(lines, "Received shutdown signal", "Shutdown complete"), result.connections,
          result.sent, result.answered);
    }
  }
}

// An idle service, started and stopped at once, has nothing to wait for: it exits as soon as the
// signal is handled, "Shutdown complete" last.
TEST(ReliabilityShutdown, IdleServiceStopsAtOnce) {
  const int port = free_port();
  ServiceProcess proc(LARKSPUR_BINARY, config(port), {}, kInfoLog);
  ASSERT_TRUE(proc.wait_ready(port)) << proc.err();
  auto r = http_request(port, "POST", "/api/v1/collect", client_payload("idle", 1), kJson);
  ASSERT_TRUE(r && r->status == 202);
  proc.signal(SIGTERM);
  const auto signalled = Clock::now();
  const auto status = proc.wait_exit(seconds(5));
  const auto exit_ms = std::chrono::duration_cast<milliseconds>(Clock::now() - signalled).count();
  ASSERT_TRUE(status) << "still running 5 s after SIGTERM";
  EXPECT_EQ(*status, 0);
  const auto lines = lines_of(proc.out());
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("Shutdown complete"), std::string::npos) << lines.back();
  std::printf("RELIABILITY: shutdown: idle service exited %lld ms after SIGTERM\n",
              static_cast<long long>(exit_ms));
}

}  // namespace
}  // namespace larkspur::testing
