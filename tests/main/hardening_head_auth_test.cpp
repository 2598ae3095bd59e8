// End to end: HEAD under /api/v1/ is guarded by the mossgate identity like GET, so an outsider
// cannot learn from a HEAD answer whether a tag exists or how many records it holds.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/service_process.hpp"
#include "support/stats_fixtures.hpp"
#include "util/base64.hpp"

namespace larkspur::testing {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Builds a single Authorization header from "user:password" text.
Headers basic(const std::string& creds) {
  return {{"Authorization", "Basic " + util::encode_base64(creds)}};
}

TEST(HardeningHeadAuth, HeadUnderApiNeedsMossgateLikeGet) {
  const int port = free_port();
  ServiceProcess proc(LARKSPUR_BINARY,
                      R"({"network":{"listen_address":"127.0.0.1","port":)" + std::to_string(port) +
                          R"(},"auth":{"pinewren_secret":"pw1","mossgate_secret":"mg2"}})");
  ASSERT_TRUE(proc.wait_ready(port)) << proc.err();

  Headers post_headers = basic("pinewren:pw1");
  post_headers.emplace_back("Content-Type", "application/json");
  // Three records are stored under "held" as pinewren, so its dump has something an answer could
  // reveal; collect answers 202.
  for (int i = 0; i < 3; ++i) {
    auto r = http_request(port, "POST", "/api/v1/collect",
                          test::payload_text<models::ClientStats>("held"), post_headers);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 202);
  }

  const std::string held = "/api/v1/dump?tag=held&type=client";
  const std::string missing = "/api/v1/dump?tag=missing&type=client";
  struct Case {
    const char* name;
    std::string method, target;
    Headers headers;
    int status;
  };
  // Only mossgate's correct password gets 200. Valid pinewren credentials are still refused, and a
  // missing tag answers mossgate with 200 just as a held one does. /health needs no credentials.
  const Case cases[] = {
      {"HEAD dump without credentials", "HEAD", held, {}, 401},
      {"HEAD dump of a missing tag without credentials", "HEAD", missing, {}, 401},
      {"HEAD dump with pinewren credentials", "HEAD", held, basic("pinewren:pw1"), 401},
      {"HEAD dump with a wrong password", "HEAD", held, basic("mossgate:mg3"), 401},
      {"HEAD tags without credentials", "HEAD", "/api/v1/tags?type=client", {}, 401},
      {"HEAD dump as mossgate", "HEAD", held, basic("mossgate:mg2"), 200},
      {"HEAD dump of a missing tag as mossgate", "HEAD", missing, basic("mossgate:mg2"), 200},
      {"HEAD health stays open", "HEAD", "/health", {}, 200},
  };
  std::optional<std::string> refused_length;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpConnection conn(port);
    ASSERT_TRUE(conn.connected());
    auto r = conn.request(c.method, c.target, "", c.headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    if (c.status == 401) {
      // Each refusal must carry the Basic challenge with realm larkspur.
      EXPECT_EQ(r->header("www-authenticate"), "Basic realm=\"larkspur\"");
      // Every refusal looks the same, whatever the tag holds.
      if (!refused_length) refused_length = r->header("content-length");
      EXPECT_EQ(r->header("content-length"), refused_length);
    }
  }

  // With credentials HEAD still answers like GET.
  auto get = http_request(port, "GET", held, "", basic("mossgate:mg2"));
  ASSERT_TRUE(get);
  EXPECT_EQ(get->status, 200);
  // The GET body must name the tag, showing the stored records were read back.
  EXPECT_NE(get->body.find("\"held\""), std::string::npos) << get->body;

  // Stopping the service is expected to return zero.
  EXPECT_EQ(proc.stop(), 0);
}

}  // namespace
}  // namespace larkspur::testing
