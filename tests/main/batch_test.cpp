// End-to-end tests of POST /api/v1/collect/batch: the real binary on a free loopback port, with
// its real body limits (4 MiB for this route, 1 KiB for collect) and access control.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "support/service_process.hpp"
#include "support/stats_fixtures.hpp"
#include "util/base64.hpp"

namespace larkspur::testing {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

std::string basic(const std::string& user, const std::string& password) {
  return "Basic " + util::encode_base64(user + ":" + password);
}

const Headers kBatch = {{"Content-Type", "application/x-ndjson"},
                        {"Authorization", basic("pinewren", "pw-write")}};

std::string client_line(const std::string& tag, int uptime) {
  return test::payload_text<models::ClientStats>(tag, {{"uptime_ms", std::to_string(uptime)}});
}

class BatchApi : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    port_ = free_port();
    proc_ = new ServiceProcess(
        LARKSPUR_BINARY,
        R"({"network":{"listen_address":"127.0.0.1","port":)" + std::to_string(port_) +
            R"(},"auth":{"pinewren_secret":"pw-write","mossgate_secret":"pw-read"},)"
            R"("storage":{"client":{"count":3,"buffer_length":20000}}})");
    ASSERT_TRUE(proc_->wait_ready(port_)) << proc_->err();
  }
  static void TearDownTestSuite() {
    delete proc_;
    proc_ = nullptr;
  }
  static std::optional<HttpResponse> batch(const std::string& body, Headers h = kBatch) {
    return http_request(port_, "POST", "/api/v1/collect/batch", body, std::move(h));
  }
  static nlohmann::json dump(const std::string& tag) {
    auto r = http_request(port_, "GET", "/api/v1/dump?tag=" + tag + "&type=client", "",
                          {{"Authorization", basic("mossgate", "pw-read")}});
    EXPECT_TRUE(r && r->status == 200);
    return r ? nlohmann::json::parse(r->body)["records"] : nlohmann::json();
  }
  static inline int port_ = 0;
  static inline ServiceProcess* proc_ = nullptr;
};

// A mixed batch over two tags, then dump: the stored lines come back in line order with the
// sequences the answer gave them.
TEST_F(BatchApi, MixedBatchReadsBackInOrder) {
  std::string body;
  std::vector<std::pair<std::string, int>> valid;  // (tag, uptime) of each valid line
  for (int i = 0; i < 30; ++i) {
    const std::string tag = i % 3 == 0 ? "mix-b" : "mix-a";
    if (i % 7 == 3) {
      body += "{\"tag\":\"" + tag + "\",\"timestamp\":\"soon\"}\r\n";
      continue;
    }
    body += client_line(tag, 1000 + i) + (i % 2 == 0 ? "\r\n" : "\n\n");
    valid.emplace_back(tag, 1000 + i);
  }
  auto r = batch(body);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  EXPECT_EQ(r->header("content-type"), "application/json");
  const auto doc = nlohmann::json::parse(r->body);
  EXPECT_EQ(doc["accepted"], valid.size());
  EXPECT_EQ(doc["rejected"], 30 - valid.size());
  ASSERT_EQ(doc["results"].size(), 30u);

  std::map<std::string, std::vector<std::pair<std::uint64_t, int>>> answered;  // tag -> (seq, up)
  std::size_t v = 0;
  for (int i = 0; i < 30; ++i) {
    const auto& res = doc["results"][i];
    if (i % 7 == 3) {
      EXPECT_TRUE(res.contains("error")) << res;
      continue;
    }
    EXPECT_EQ(res["status"], "ok");
    answered[valid[v].first].emplace_back(res["sequence"].get<std::uint64_t>(), valid[v].second);
    ++v;
  }
  for (const auto& [tag, lines] : answered) {
    SCOPED_TRACE(tag);
    const auto held = dump(tag);
    ASSERT_EQ(held.size(), lines.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(held[i]["sequence"], lines[i].first);
      EXPECT_EQ(held[i]["sequence"], i);
      EXPECT_EQ(held[i]["uptime_ms"], lines[i].second);
    }
  }
}

// Only this route reads up to 4 MiB: a 2 MiB batch is taken whole, a body over 4 MiB or a
// collect body over 1 KiB is refused; a refused batch stores nothing. Writing needs pinewren.
TEST_F(BatchApi, LimitsAndAccess) {
  std::string big;
  int lines = 0;
  while (big.size() < (std::size_t{2} << 20)) {
    big += client_line("limits", lines++) + "\n";
    if (lines == 10000) break;
  }
  ASSERT_GT(big.size(), std::size_t{1} << 20);
  auto r = batch(big);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body.substr(0, 200);
  EXPECT_EQ(nlohmann::json::parse(r->body)["accepted"], lines);

  std::string over = client_line("over", 1) + "\n";
  over += std::string((std::size_t{4} << 20) - over.size() + 1, '\n');
  r = batch(over);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->body, R"({"error":"batch body exceeds 4194304 bytes"})");
  EXPECT_EQ(r->header("content-type"), "application/json");
  EXPECT_TRUE(dump("over").empty());

  // Empty lines are not counted; a line over collect's limit is answered as collect would.
  r = batch(std::string(10001, '\n') + client_line("limits", 1) + "\n" + std::string(1100, 'x'));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"accepted":1,"rejected":1,"results":[{"sequence":)" +
                         std::to_string(lines) +
                         R"(,"status":"ok"},{"error":"Failed to buffer the request body: length )"
                         R"(limit exceeded"}]})");

  r = http_request(port_, "POST", "/api/v1/collect", std::string(2000, ' '),
                   {kBatch[1], {"Content-Type", "application/json"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->body, "Failed to buffer the request body: length limit exceeded");

  r = batch(client_line("access", 1), {kBatch[0]});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  r = batch(client_line("access", 1), {kBatch[0], {"Authorization", basic("mossgate", "pw-read")}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
  EXPECT_TRUE(dump("access").empty());
}

}  // namespace
}  // namespace larkspur::testing
