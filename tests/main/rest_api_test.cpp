// End-to-end tests of the HTTP API: the real binary on a free loopback port.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/service_process.hpp"
#include "support/stats_fixtures.hpp"
#include "util/base64.hpp"

namespace larkspur::testing {
namespace {

// A client payload whose timestamp is written with an offset: every record reads back in UTC.
std::string client_payload(const std::string& tag, std::uint64_t uptime, std::uint64_t sent = 1) {
  // Field values are given as JSON text: test::quoted makes the timestamp a JSON string, while the
  // counters go in as bare numbers. The +02:00 offset is what CollectAndQueryDocuments later
  // expects to read back as midnight UTC.
  return test::payload_text<models::ClientStats>(
      tag, {{"timestamp", test::quoted("2024-01-01T02:00:00+02:00")},
            {"uptime_ms", std::to_string(uptime)},
            {"sent", std::to_string(sent)}});
}

// Only the tag is given; it registers one server-type tag so that the server tag list can be
// checked apart from the client one.
std::string server_payload(const std::string& tag) {
  return test::payload_text<models::ServerStats>(tag);
}

// Default header list for post(); cases that test the Content-Type check pass their own list, or
// an empty one.
const std::vector<std::pair<std::string, std::string>> kJson = {
    {"Content-Type", "application/json"}};

std::string config(int port, const std::string& extra_sections = "",
                   const std::string& network_extra = "") {
  return R"({"network":{"listen_address":"127.0.0.1","port":)" + std::to_string(port) +
         network_extra + "}" + extra_sections + "}";
}

// One service process serves every test of this suite, so tags and sequences created by one test
// are still held when the next one runs.
class RestApi : public ::testing::Test {
 protected:
  // Client storage holds at most 2 tags of 5 records each. These numbers, and the retry-after
  // value of 7, come back in the capacity metadata, in the 503 tag limit and in the Retry-After
  // header.
  static void SetUpTestSuite() {
    port_ = free_port();
    proc_ = new ServiceProcess(
        LARKSPUR_BINARY, config(port_, R"(,"storage":{"client":{"count":2,"buffer_length":5}},)"
                                       R"("backpressure":{"retry_after_secs":7})"));
    // On failure the process's captured stderr is printed beside the assertion.
    ASSERT_TRUE(proc_->wait_ready(port_)) << proc_->err();
  }
  static void TearDownTestSuite() {
    delete proc_;
    proc_ = nullptr;
  }
  static std::optional<HttpResponse> get(const std::string& target) {
    return http_request(port_, "GET", target);
  }
  // Every post goes to /api/v1/collect; the header list defaults to the JSON content type.
  static std::optional<HttpResponse> post(
      const std::string& body, std::vector<std::pair<std::string, std::string>> h = kJson) {
    return http_request(port_, "POST", "/api/v1/collect", body, h);
  }
  // Inline statics are shared by all tests of the suite and set once in SetUpTestSuite.
  static inline int port_ = 0;
  static inline ServiceProcess* proc_ = nullptr;
};

// An unknown path gives 404 and a known path with the wrong method gives 405. HEAD answers like
// GET but with an empty body.
TEST_F(RestApi, HealthAndRouting) {
  auto r = get("/health");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"status":"ok","version":"0.22.0-z6o422r"})");
  EXPECT_EQ(r->header("content-type"), "application/json");
  EXPECT_EQ(get("/nope")->status, 404);
  EXPECT_EQ(http_request(port_, "DELETE", "/health")->status, 405);
  auto head = http_request(port_, "HEAD", "/health");
  EXPECT_EQ(head->status, 200);
  EXPECT_TRUE(head->body.empty());
}

TEST_F(RestApi, CollectAndQueryDocuments) {
  // Seven posts to one tag get sequences 0 through 6, and `sent` takes the values 0, 10, …, 60.
  // The buffer of 5 keeps only the last five.
  for (int i = 0; i < 7; ++i) {
    auto r = post(client_payload("docs", 1000 + i, 10 * i));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 202);
    EXPECT_EQ(r->body, R"({"sequence":)" + std::to_string(i) + R"(,"status":"ok"})");
  }
  // Buffer of 5: sequences 2..6 held.
  auto latest = nlohmann::json::parse(get("/api/v1/latest?tag=docs&type=client&limit=3")->body);
  // count is the number of records returned (the limit of 3), while capacity and the min/max
  // sequences describe the whole held buffer.
  EXPECT_EQ(latest["metadata"],
            nlohmann::json::parse(R"({"capacity":5,"count":3,"max_sequence":6,"min_sequence":2})"));
  ASSERT_EQ(latest["records"].size(), 3u);
  // latest returns the newest records in ascending order: with limit 3 over 2..6, that is 4, 5, 6.
  EXPECT_EQ(latest["records"][0]["sequence"], 4);
  EXPECT_EQ(latest["records"][2]["sequence"], 6);
  // The 02:00 local time at +02:00 is normalised to 00:00 UTC and written with nine fractional
  // digits.
  EXPECT_EQ(latest["records"][0]["timestamp"], "2024-01-01T00:00:00.000000000Z");
  EXPECT_EQ(latest["records"][0]["tag"], "docs");

  // With no limit given, oldest returns a single record, the lowest held sequence.
  auto oldest = nlohmann::json::parse(get("/api/v1/oldest?tag=docs&type=client")->body);
  ASSERT_EQ(oldest["records"].size(), 1u);
  EXPECT_EQ(oldest["records"][0]["sequence"], 2);

  auto dump = nlohmann::json::parse(get("/api/v1/dump?tag=docs&type=client")->body);
  EXPECT_EQ(dump["records"].size(), 5u);

  // Going backward from seq 4 with limit 2 selects 3 and 4, still listed in ascending order, so
  // records[0] is 3.
  auto seq = nlohmann::json::parse(
      get("/api/v1/sequence?tag=docs&type=client&seq=4&limit=2&direction=backward")->body);
  ASSERT_EQ(seq["records"].size(), 2u);
  EXPECT_EQ(seq["records"][0]["sequence"], 3);

  // Sequence 0 has been overwritten. The answer is still 200 with no records and a count of 0,
  // while min/max keep showing the held range.
  auto out_of_range = get("/api/v1/sequence?tag=docs&type=client&seq=0");
  EXPECT_EQ(out_of_range->status, 200);
  EXPECT_EQ(
      out_of_range->body,
      R"({"metadata":{"capacity":5,"count":0,"max_sequence":6,"min_sequence":2},"records":[]})");

  // For the held values 20 to 60, the mean and the median are both 40, so this check does not tell
  // the two apart.
  auto status = nlohmann::json::parse(get("/api/v1/status?tag=docs&type=client")->body);
  EXPECT_EQ(status["stats"]["sent"], 40);  // 20->30->40->50->60 across the held records
  EXPECT_EQ(status["stats"]["tag"], "docs");
  EXPECT_EQ(status["stats"]["type"], "client");
  EXPECT_EQ(status["metadata"]["count"], 5);

  // Other tests may have added client tags to the shared process, so only the presence of "docs"
  // is checked, not the whole list.
  auto tags = nlohmann::json::parse(get("/api/v1/tags?type=client")->body);
  EXPECT_EQ(tags["type"], "client");
  EXPECT_NE(std::find(tags["tags"].begin(), tags["tags"].end(), "docs"), tags["tags"].end());

  EXPECT_EQ(post(server_payload("srv"))->status, 202);
  // Server tags are listed apart from client tags, so the single server post gives a count of 1.
  EXPECT_EQ(get("/api/v1/tags?type=server")->body, R"({"count":1,"tags":["srv"],"type":"server"})");
}

// For a tag never seen, the list routes answer a records-only document without metadata, and
// status answers an empty object with 200.
TEST_F(RestApi, UnknownTagDocuments) {
  EXPECT_EQ(get("/api/v1/latest?tag=never&type=client")->body, R"({"records":[]})");
  EXPECT_EQ(get("/api/v1/dump?tag=never&type=server")->body, R"({"records":[]})");
  EXPECT_EQ(get("/api/v1/sequence?tag=never&type=client&seq=3")->body, R"({"records":[]})");
  auto st = get("/api/v1/status?tag=never&type=client");
  EXPECT_EQ(st->status, 200);
  EXPECT_EQ(st->body, "{}");
}

// The first and fourth cases carry an invalid type too, so they show the order of checks: limit is
// checked before type, and direction before both. Failures in deserialising the query answer plain
// text, whose tail comes from the parser, so only a prefix is compared.
TEST_F(RestApi, RequestErrors) {
  struct Case {
    const char* name;
    std::string target;
    int status;
    std::string body_prefix;
  } cases[] = {
      {"limit before type", "/api/v1/latest?tag=a&type=bad&limit=0", 400,
       R"({"error":"limit must be a positive integer"})"},
      {"type case-sensitive", "/api/v1/latest?tag=a&type=Client", 400,
       R"({"error":"invalid type 'Client': must be 'client' or 'server'"})"},
      {"tags type", "/api/v1/tags?type=", 400,
       R"({"error":"invalid type '': must be 'client' or 'server'"})"},
      {"direction first", "/api/v1/sequence?tag=a&type=bad&seq=1&limit=0&direction=up", 400,
       R"({"error":"invalid direction 'up': must be 'forward' or 'backward'"})"},
      {"missing seq", "/api/v1/sequence?tag=a&type=client", 400,
       "Failed to deserialize query string: "},
      {"missing type", "/api/v1/status?tag=a", 400, "Failed to deserialize query string: "},
      {"bad limit", "/api/v1/latest?tag=a&type=client&limit=x", 400,
       "Failed to deserialize query string: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = get(c.target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body.substr(0, c.body_prefix.size()), c.body_prefix);
  }
}

// The Content-Type check is case-sensitive and needs the header to be present, though a charset
// parameter is accepted. UTF-8 errors report the byte index, and a body over 1024 bytes is refused
// with 413 in plain text before any JSON check.
TEST_F(RestApi, CollectErrors) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body_text;
  } cases[] = {
      {"no content type",
       client_payload("x", 1),
       {},
       415,
       R"({"error":"Content-Type must be application/json"})"},
      {"capitalised type",
       client_payload("x", 1),
       {{"Content-Type", "Application/JSON"}},
       415,
       R"({"error":"Content-Type must be application/json"})"},
      {"charset accepted but bad payload",
       "{}",
       {{"Content-Type", "application/json; charset=utf-8"}},
       400,
       R"({"error":"missing required field: tag"})"},
      {"invalid utf-8", "{\"tag\":\"\xff\"}", kJson, 400,
       R"({"error":"request body is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 8"})"},
      {"incomplete utf-8", "{\"tag\":\"\xe2\x82", kJson, 400,
       R"({"error":"request body is not valid UTF-8: incomplete utf-8 byte sequence from index 8"})"},
      {"payload rejected", R"({"tag":"a b"})", kJson, 400,
       R"({"error":"tag contains invalid character: ' '"})"},
      {"body over limit", std::string(1025, ' '), kJson, 413,
       "Failed to buffer the request body: length limit exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = post(c.body, c.headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body_text);
  }
  // Exactly 1024 bytes is read (and here rejected as a payload, not by the limit).
  std::string padded = client_payload("pad", 1);
  padded.insert(padded.size() - 1, std::string(1024 - padded.size(), ' '));
  ASSERT_EQ(padded.size(), 1024u);
  EXPECT_EQ(post(padded)->status, 202);
}

// The results of cap-a and cap-b are not checked: if "docs" or "pad" already hold client slots,
// cap-a takes the last slot or is refused. In either case cap-c is at least the third client tag,
// so it is refused. The Retry-After value is retry_after_secs from the suite's configuration.
TEST_F(RestApi, TagLimitAnswers503WithRetryAfter) {
  // count 2: "docs" may already exist; fill up with fresh tags.
  post(client_payload("cap-a", 1));
  post(client_payload("cap-b", 1));
  auto r = post(client_payload("cap-c", 1));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_EQ(r->body,
            R"({"error":"storage full for tag 'cap-c': maximum concurrent tags reached"})");
  EXPECT_EQ(r->header("retry-after"), "7");
}

// Both requests go over one connection with no other traffic on the service, so their ids must be
// consecutive hexadecimal numbers of 10 characters.
TEST_F(RestApi, RequestIdsAreConsecutive) {
  HttpConnection c(port_);
  auto a = c.request("GET", "/health");
  auto b = c.request("GET", "/nope");
  ASSERT_TRUE(a && b);
  auto ida = a->header("x-request-id"), idb = b->header("x-request-id");
  ASSERT_TRUE(ida && idb);
  ASSERT_EQ(ida->size(), 10u);
  EXPECT_EQ(std::stoull(*idb, nullptr, 16), std::stoull(*ida, nullptr, 16) + 1);
  // Waits until the completion log line appears, so the output is searched only after the first
  // request has been logged under its id.
  EXPECT_TRUE(proc_->wait_output("Request completed"));
  EXPECT_NE(proc_->out().find("req=" + *ida), std::string::npos);
}

// The pinewren secret allows only collect, and the mossgate secret allows only the read routes.
// /health and the dashboard need no credentials, and unknown /api paths ask for credentials before
// answering 404.
TEST(RestApiAuth, RolesAndAnswers) {
  const int port = free_port();
  ServiceProcess proc(LARKSPUR_BINARY,
                      config(port, R"(,"auth":{"pinewren_secret":"pw1","mossgate_secret":"mg2"},)"
                                   R"("backpressure":{"retry_after_secs":0})"));
  ASSERT_TRUE(proc.wait_ready(port)) << proc.err();
  // Builds a Basic Authorization header from "user:password" text.
  auto basic = [](const std::string& creds) {
    return std::pair<std::string, std::string>{"Authorization",
                                               "Basic " + util::encode_base64(creds)};
  };
  struct Case {
    const char* name;
    std::string method, target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } cases[] = {
      {"health open", "GET", "/health", {}, 200},
      {"collect without credentials", "POST", "/api/v1/collect", kJson, 401},
      {"collect as pinewren", "POST", "/api/v1/collect", {kJson[0], basic("pinewren:pw1")}, 202},
      {"collect as mossgate", "POST", "/api/v1/collect", {kJson[0], basic("mossgate:mg2")}, 401},
      {"read without credentials", "GET", "/api/v1/tags?type=client", {}, 401},
      {"read as mossgate", "GET", "/api/v1/tags?type=client", {basic("mossgate:mg2")}, 200},
      {"read with pinewren creds", "GET", "/api/v1/tags?type=client", {basic("pinewren:pw1")}, 401},
      {"unknown api path needs auth", "GET", "/api/v1/nope", {}, 401},
      {"unknown api path with auth", "GET", "/api/v1/nope", {basic("mossgate:mg2")}, 404},
      {"GET collect with auth", "GET", "/api/v1/collect", {basic("mossgate:mg2")}, 405},
      {"root redirects to the dashboard", "GET", "/", {}, 302},
      {"dashboard page open", "GET", "/ui/", {}, 200},
      {"dashboard file open", "GET", "/ui/app.js", {}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only POST cases send a body, a valid client payload, so any refusal comes from auth alone.
    auto r = http_request(port, c.method, c.target,
                          c.method == "POST" ? client_payload("auth", 1) : "", c.headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    // A 401 answer is plain "Unauthorized" with a Basic challenge and no Content-Type, yet it
    // still carries a request id.
    if (c.status == 401) {
      EXPECT_EQ(r->body, "Unauthorized");
      EXPECT_EQ(r->header("www-authenticate"), "Basic realm=\"larkspur\"");
      EXPECT_FALSE(r->header("content-type"));
      EXPECT_TRUE(r->header("x-request-id"));
    }
  }
  // Secrets never reach the log.
  proc.stop();
  const std::string out = proc.out();
  for (const char* secret : {"pw1", "mg2", "cGhyYMfhQG54vKiw", "bW0zg3imwMR2aJmn"}) {
    EXPECT_EQ(out.find(secret), std::string::npos) << secret;
  }
}

// The head announces 100 body bytes but sends only a few. With a 1-second request timeout the
// service answers 503 with an empty body and no request id.
TEST(RestApiTimeout, StalledBodyIsAnswered503) {
  const int port = free_port();
  ServiceProcess proc(LARKSPUR_BINARY, config(port, "", R"(,"request_timeout_secs":1)"));
  ASSERT_TRUE(proc.wait_ready(port)) << proc.err();
  HttpConnection c(port);
  ASSERT_TRUE(
      c.send_raw("POST /api/v1/collect HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                 "Content-Length: 100\r\n\r\n{\"tag\":"));
  auto r = c.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 503);
  EXPECT_TRUE(r->body.empty());
  EXPECT_FALSE(r->header("x-request-id"));
}

TEST(RestApiLifecycle, OrderlyShutdownLines) {
  const int port = free_port();
  ServiceProcess proc(LARKSPUR_BINARY, config(port));
  ASSERT_TRUE(proc.wait_ready(port)) << proc.err();
  ASSERT_EQ(http_request(port, "POST", "/api/v1/collect", client_payload("life", 1), kJson)->status,
            202);
  // Stopping must give exit status 0. Each expected line is then searched for from where the
  // previous one was found, so the check fails if the lines are out of order.
  EXPECT_EQ(proc.stop(), 0);
  const std::string out = proc.out();
  std::size_t pos = 0;
  for (const char* line :
       {"larkspur starting", "Storage configuration loaded", "Backpressure configuration loaded",
        "Starting server on 127.0.0.1:", "Received shutdown signal, shutting down gracefully...",
        "HTTP server drained, shutting down dispatchers...",
        "Waiting for client dispatcher to exit...", "Waiting for server dispatcher to exit...",
        "Shutdown complete"}) {
    auto found = out.find(line, pos);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << out;
    pos = found;
  }
}

// The second process gets the port already bound by the first, so it must exit with status 1. The
// rfind at 0 checks that stderr begins with the bind message, which includes the port.
TEST(RestApiLifecycle, BindFailureExitsWithStatus1) {
  const int port = free_port();
  ServiceProcess first(LARKSPUR_BINARY, config(port));
  ASSERT_TRUE(first.wait_ready(port));
  ServiceProcess second(LARKSPUR_BINARY, config(port));
  EXPECT_EQ(second.wait_exit(), 1);
  EXPECT_EQ(second.err().rfind("Failed to bind to 127.0.0.1:" + std::to_string(port) + ": ", 0), 0u)
      << second.err();
}

// Template, help and version exit 0, argument errors exit 2, and configuration errors exit 1 with
// one stderr line. "2x" is refused as a whole even though it begins with a digit.
TEST(CommandLine, ExitStatuses) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string config;
    int status;
    std::string stderr_prefix;
    std::vector<std::string> env = {};
  } cases[] = {
      {"template", {"--config"}, "", 0, ""},
      {"help", {"--help"}, "", 0, ""},
      {"version", {"-V"}, "", 0, ""},
      {"unknown option", {"--nope"}, "", 2, ""},
      {"bad log format", {"--log-format", "xml"}, "", 2, ""},
      {"stray argument", {"extra"}, "", 2, ""},
      {"config error",
       {},
       R"({"storage":{"client":{"count":0}}})",
       1,
       "Configuration error: storage.client.count must be greater than 0\n"},
      {"worker threads 0",
       {},
       "",
       1,
       "Configuration error: LARKSPUR_WORKER_THREADS must be a number from 1 to 64\n",
       {"LARKSPUR_WORKER_THREADS=0"}},
      {"worker threads not a number",
       {},
       "",
       1,
       "Configuration error: LARKSPUR_WORKER_THREADS must be a number from 1 to 64\n",
       {"LARKSPUR_WORKER_THREADS=2x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceProcess p(LARKSPUR_BINARY, c.config, c.args, c.env);
    EXPECT_EQ(p.wait_exit(), c.status) << p.err();
    // The whole of stderr is compared only for cases that give an expected text.
    if (!c.stderr_prefix.empty()) {
      EXPECT_EQ(p.err(), c.stderr_prefix);
    }
  }
  // --config prints a JSON template and exits without starting the service.
  ServiceProcess tmpl(LARKSPUR_BINARY, "", {"--config"});
  ASSERT_EQ(tmpl.wait_exit(), 0);
  EXPECT_EQ(tmpl.out().substr(0, 2), "{\n");
  EXPECT_EQ(tmpl.out().find("larkspur starting"), std::string::npos);
  // --version reports the same version string that /health answers with.
  ServiceProcess version(LARKSPUR_BINARY, "", {"--version"});
  ASSERT_EQ(version.wait_exit(), 0);
  EXPECT_NE(version.out().find("0.22.0-z6o422r"), std::string::npos);
}

}  // namespace
}  // namespace larkspur::testing
