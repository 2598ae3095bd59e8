// End-to-end tests of the live tail, GET /api/v1/watch, against the real binary: live records,
// resuming without gap or duplicate, the parameter checks, a lagging client and retirement.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/service_process.hpp"
#include "support/stats_fixtures.hpp"

namespace larkspur::testing {
namespace {

using namespace std::chrono_literals;

std::string client_payload(const std::string& tag, std::uint64_t uptime) {
  return test::payload_text<models::ClientStats>(tag, {{"uptime_ms", std::to_string(uptime)}});
}

const std::vector<std::pair<std::string, std::string>> kJson = {
    {"Content-Type", "application/json"}};

std::string config(int port, const std::string& storage) {
  return R"({"network":{"listen_address":"127.0.0.1","port":)" + std::to_string(port) +
         R"(},"storage":)" + storage + "}";
}

struct Event {
  std::string id, event, data;
};

// A watch stream read over a raw socket: the head, then the chunked body taken apart into events.
class WatchStream {
 public:
  // `receive_buffer` > 0 shrinks the socket's receive buffer before connecting; `source`, a
  // loopback address such as "127.0.0.2", is the address the stream connects from.
  WatchStream(int port, const std::string& target,
              std::vector<std::pair<std::string, std::string>> headers = {}, int receive_buffer = 0,
              const char* source = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer > 0) {
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    if (source != nullptr) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      ::inet_pton(AF_INET, source, &from.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    const std::string req = request_text("GET", target, "", headers);
    if (::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
      return;
    }
    std::size_t end;
    while ((end = raw_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(5s)) return;
    }
    head_ = raw_.substr(0, end);
    raw_.erase(0, end + 4);
  }
  ~WatchStream() {
    if (fd_ >= 0) ::close(fd_);
  }

  const std::string& head() const { return head_; }
  // The body of an answer that is not a stream (one with Content-Length).
  std::string plain_body(std::chrono::milliseconds wait = 5s) {
    const std::size_t at = head_.find("Content-Length: ");
    if (at == std::string::npos) return {};
    const std::size_t length = std::stoull(head_.substr(at + 16));
    while (raw_.size() < length && fill(wait)) {
    }
    return raw_.substr(0, length);
  }
  bool ended() const { return ended_; }

  // Reads until `n` events have arrived in all, the stream ends or `wait` passes without bytes.
  const std::vector<Event>& read_events(std::size_t n, std::chrono::milliseconds wait = 5s) {
    while (events_.size() < n && !ended_) {
      if (!parse() && !fill(wait)) break;
    }
    return events_;
  }
  // Reads until the stream ends (bounded by `wait` per read).
  const std::vector<Event>& read_to_end(std::chrono::milliseconds wait = 5s) {
    return read_events(std::numeric_limits<std::size_t>::max(), wait);
  }
  const std::vector<Event>& events() const { return events_; }
  const std::string& comments() const { return comments_; }

 private:
  bool fill(std::chrono::milliseconds wait) {
    timeval tv{static_cast<time_t>(wait.count() / 1000),
               static_cast<suseconds_t>((wait.count() % 1000) * 1000)};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char tmp[65536];
    const ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n == 0) ended_ = true;
    if (n <= 0) return false;
    raw_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }

  // Moves whole chunks into the body and whole events out of it; true when it took anything.
  bool parse() {
    bool took = false;
    for (;;) {
      const std::size_t le = raw_.find("\r\n");
      if (le == std::string::npos) break;
      const std::size_t size = std::stoull(raw_.substr(0, le), nullptr, 16);
      if (raw_.size() < le + 2 + size + 2) break;
      body_ += raw_.substr(le + 2, size);
      raw_.erase(0, le + 2 + size + 2);
      took = true;
      if (size == 0) ended_ = true;
    }
    std::size_t end;
    while ((end = body_.find("\n\n")) != std::string::npos) {
      std::istringstream lines(body_.substr(0, end));
      body_.erase(0, end + 2);
      Event e;
      std::string line;
      bool comment = true;
      while (std::getline(lines, line)) {
        if (line.starts_with(":")) {
          comments_ += line + "\n";
          continue;
        }
        comment = false;
        if (line.starts_with("id: ")) e.id = line.substr(4);
        if (line.starts_with("event: ")) e.event = line.substr(7);
        if (line.starts_with("data: ")) e.data = line.substr(6);
      }
      if (!comment) events_.push_back(std::move(e));
      took = true;
    }
    return took;
  }

  int fd_ = -1;
  std::string head_, raw_, body_, comments_;
  std::vector<Event> events_;
  bool ended_ = false;
};

// The record events' ids, checking each event's document against its id and tag.
std::vector<std::uint64_t> record_ids(const std::vector<Event>& events, const std::string& tag) {
  std::vector<std::uint64_t> ids;
  for (const auto& e : events) {
    if (e.event != "record") continue;
    const auto doc = nlohmann::json::parse(e.data);
    EXPECT_EQ(doc["tag"], tag);
    EXPECT_EQ(std::to_string(doc["sequence"].get<std::uint64_t>()), e.id);
    ids.push_back(doc["sequence"].get<std::uint64_t>());
  }
  return ids;
}

std::vector<std::uint64_t> span(std::uint64_t first, std::uint64_t last) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t s = first; s <= last; ++s) out.push_back(s);
  return out;
}

class Watch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    port_ = free_port();
    proc_ = new ServiceProcess(LARKSPUR_BINARY,
                               config(port_, R"({"client":{"buffer_length":100000}})"));
    ASSERT_TRUE(proc_->wait_ready(port_)) << proc_->err();
  }
  static void TearDownTestSuite() {
    delete proc_;
    proc_ = nullptr;
  }
  static void post_records(const std::string& tag, int n) {
    HttpConnection c(port_);
    for (int i = 0; i < n; ++i) {
      auto r = c.request("POST", "/api/v1/collect", client_payload(tag, 1000 + i), kJson);
      ASSERT_TRUE(r);
      ASSERT_EQ(r->status, 202) << r->body;
    }
  }
  static inline int port_ = 0;
  static inline ServiceProcess* proc_ = nullptr;
};

TEST_F(Watch, LiveRecordsThenResumeWithoutGapOrDuplicate) {
  {
    // The tag does not exist yet: the stream follows it by name.
    WatchStream live(port_, "/api/v1/watch?tag=tail&type=client");
    EXPECT_TRUE(live.head().starts_with("HTTP/1.1 200")) << live.head();
    EXPECT_NE(live.head().find("Content-Type: text/event-stream"), std::string::npos);
    post_records("tail", 3);
    EXPECT_EQ(record_ids(live.read_events(3), "tail"), span(0, 2));
  }
  post_records("tail", 2);  // 3 and 4 while nobody watches

  // Last-Event-ID wins over from_seq; the held records come first, then the live ones.
  WatchStream resumed(port_, "/api/v1/watch?tag=tail&type=client&from_seq=0",
                      {{"Last-Event-ID", "2"}});
  EXPECT_EQ(record_ids(resumed.read_events(2), "tail"), span(3, 4));
  WatchStream from_seq(port_, "/api/v1/watch?tag=tail&type=client&from_seq=1");
  EXPECT_EQ(record_ids(from_seq.read_events(4), "tail"), span(1, 4));
  WatchStream ahead(port_, "/api/v1/watch?tag=tail&type=client&from_seq=7");
  post_records("tail", 4);  // 5..8
  EXPECT_EQ(record_ids(resumed.read_events(6), "tail"), span(3, 8));
  EXPECT_EQ(record_ids(from_seq.read_events(8), "tail"), span(1, 8));
  EXPECT_EQ(record_ids(ahead.read_events(2), "tail"), span(7, 8));
  // Nothing more arrives, and nothing twice.
  EXPECT_EQ(resumed.read_events(7, 300ms).size(), 6u);
  EXPECT_FALSE(resumed.ended());
}

// tag and type are checked as the other GET routes check them; from_seq as seq is.
TEST_F(Watch, ParametersAreCheckedAsOnTheOtherRoutes) {
  struct Case {
    std::string query, same_as;  // same_as: the dump or sequence query answering alike
  };
  const std::vector<Case> cases{
      {"type=client", "/api/v1/dump?type=client"},
      {"tag=a", "/api/v1/dump?tag=a"},
      {"tag=a&type=both", "/api/v1/dump?tag=a&type=both"},
      {"tag=a&type=client&from_seq=x", "/api/v1/sequence?tag=a&type=client&seq=x"},
  };
  for (const auto& c : cases) {
    auto got = http_request(port_, "GET", "/api/v1/watch?" + c.query);
    auto want = http_request(port_, "GET", c.same_as);
    ASSERT_TRUE(got && want);
    EXPECT_EQ(got->status, want->status) << c.query;
    std::string want_body = want->body;
    if (c.query.find("from_seq") != std::string::npos) {
      want_body.replace(want_body.find("seq:"), 4, "from_seq:");
    }
    EXPECT_EQ(got->body, want_body) << c.query;
  }
  auto bad_id =
      http_request(port_, "GET", "/api/v1/watch?tag=a&type=client", "", {{"Last-Event-ID", "x"}});
  ASSERT_TRUE(bad_id);
  EXPECT_EQ(bad_id->status, 400);
  EXPECT_EQ(bad_id->body, R"({"error":"invalid Last-Event-ID: 'x'"})");
}

// A tag collect refuses can never be stored: watch refuses it with collect's answer rather than
// open a stream that holds a watcher slot while it waits for a record that cannot come.
TEST_F(Watch, TagsCollectRefusesAreRefusedAsCollectWordsIt) {
  struct Case {
    const char* name;
    std::string in_query, tag, error;
  };
  const Case cases[] = {
      {"path", "..%2F", "../", "tag contains invalid character: '.'"},
      {"NUL", "a%00b", std::string("a\0b", 3), "tag contains invalid character: '\\u0000'"},
      {"10 000 characters", std::string(10000, 'x'), std::string(10000, 'x'),
       "tag must be at most 64 characters, got 10000"},
      {"65 characters", std::string(65, 'x'), std::string(65, 'x'),
       "tag must be at most 64 characters, got 65"},
      {"empty", "", "", "tag must not be empty"},
      {"space", "a+b", "a b", "tag contains invalid character: ' '"},
      {"not ASCII", "%C3%A9", "\xC3\xA9", "tag contains invalid character: '\xC3\xA9'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = http_request(port_, "GET", "/api/v1/watch?tag=" + c.in_query + "&type=client");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 400);
    EXPECT_EQ(got->body, R"({"error":")" + c.error + R"("})");
    auto collected = http_request(
        port_, "POST", "/api/v1/collect",
        test::payload_text<models::ClientStats>("x", {{"tag", nlohmann::json(c.tag).dump()}}),
        kJson);
    ASSERT_TRUE(collected);
    // Collect's body limit answers the 10 000-character tag first (413).
    if (collected->status != 413) {
      EXPECT_EQ(collected->body, got->body);
    }
  }
  // The longest tag collect takes is followed.
  WatchStream longest(port_, "/api/v1/watch?tag=" + std::string(64, 'x') + "&type=client");
  EXPECT_TRUE(longest.head().starts_with("HTTP/1.1 200")) << longest.head();
}

// One address holds at most its share of the watcher slots (100); beyond it the stream is refused
// with 503 and Retry-After, while a client at another address still gets one.
TEST_F(Watch, OneAddressCannotTakeEveryWatcherSlot) {
  std::vector<std::unique_ptr<WatchStream>> held;
  for (int i = 0; i < 100; ++i) {
    held.push_back(std::make_unique<WatchStream>(port_, "/api/v1/watch?tag=share&type=client",
                                                 std::vector<std::pair<std::string, std::string>>{},
                                                 0, "127.0.0.2"));
    ASSERT_TRUE(held.back()->head().starts_with("HTTP/1.1 200")) << i << held.back()->head();
  }
  WatchStream refused(port_, "/api/v1/watch?tag=share&type=client", {}, 0, "127.0.0.2");
  EXPECT_TRUE(refused.head().starts_with("HTTP/1.1 503")) << refused.head();
  EXPECT_NE(refused.head().find("Retry-After: "), std::string::npos) << refused.head();
  EXPECT_EQ(refused.plain_body(),
            R"({"error":"too many watchers from this address: at most 100"})");
  WatchStream other(port_, "/api/v1/watch?tag=share&type=client");  // from 127.0.0.1
  EXPECT_TRUE(other.head().starts_with("HTTP/1.1 200")) << other.head();
}

// A client that stops reading falls behind; inserts go on, and once it reads again it gets what
// was queued for it, then "lagged" with the first sequence it missed, from which it resumes.
TEST_F(Watch, ALaggingClientIsEndedAndResumesWhereItStopped) {
  WatchStream slow(port_, "/api/v1/watch?tag=lag&type=client", {}, 4096);
  ASSERT_TRUE(slow.head().starts_with("HTTP/1.1 200"));
  // Pipelined inserts, far more than the socket buffers and the watcher's queue hold.
  constexpr int kInserts = 40000;
  constexpr int kBatch = 500;
  HttpConnection c(port_);
  const std::string one = request_text("POST", "/api/v1/collect", client_payload("lag", 1000),
                                       {{"Content-Type", "application/json"}});
  for (int sent = 0; sent < kInserts; sent += kBatch) {
    std::string batch;
    for (int i = 0; i < kBatch; ++i) batch += one;
    ASSERT_TRUE(c.send_raw(batch));
    for (int i = 0; i < kBatch; ++i) {
      auto r = c.read_response();
      ASSERT_TRUE(r);
      ASSERT_EQ(r->status, 202);
    }
  }
  const auto& events = slow.read_to_end();
  ASSERT_TRUE(slow.ended());
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().event, "lagged");
  const auto next = nlohmann::json::parse(events.back().data)["next_sequence"].get<std::uint64_t>();
  EXPECT_GT(next, 0u);
  EXPECT_LT(next, static_cast<std::uint64_t>(kInserts));
  EXPECT_EQ(record_ids(events, "lag"), span(0, next - 1));

  WatchStream resumed(port_, "/api/v1/watch?tag=lag&type=client",
                      {{"Last-Event-ID", std::to_string(next - 1)}});
  const auto& again = resumed.read_events(1);
  ASSERT_FALSE(again.empty());
  EXPECT_EQ(again.front().id, std::to_string(next));
}

// With a one-second idle timeout the tag retires: its watchers get "retired" and their streams
// end; a new watcher follows the tag's next life.
TEST(WatchRetirement, RetiredTagEndsItsStreams) {
  const int port = free_port();
  ServiceProcess proc(LARKSPUR_BINARY, config(port, R"({"client":{"idle_timeout":1}})"));
  ASSERT_TRUE(proc.wait_ready(port)) << proc.err();
  WatchStream stream(port, "/api/v1/watch?tag=brief&type=client");
  {
    HttpConnection c(port);
    auto r = c.request("POST", "/api/v1/collect", client_payload("brief", 5), kJson);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 202);
  }
  const auto& events = stream.read_to_end(10s);
  EXPECT_TRUE(stream.ended());
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].id, "0");
  EXPECT_EQ(events[1].event, "retired");
  EXPECT_TRUE(proc.wait_output("Evicted idle actor"));
  EXPECT_EQ(proc.stop(), 0);
}

}  // namespace
}  // namespace larkspur::testing
