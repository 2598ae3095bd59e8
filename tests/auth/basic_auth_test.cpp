/*
 * Tests the Basic-auth helpers one at a time: parsing one Authorization value, the request-level
 * check and the single DEBUG line each refusal logs, reading a header as text, length-aware
 * equality, the method-and-path role table and the 401 answer. Most tests run a table of rows
 * inside SCOPED_TRACE, so a failing row reports its own name. The request-level test sends logging
 * to a JSON collector and must unhook it before returning, because logging configuration is shared
 * by every test in the process.
 */
#include "auth/basic_auth.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "auth/rest_auth.hpp"
#include "util/base64.hpp"

namespace larkspur::auth {
namespace {

// The "Basic " prefix is six characters, which is why rows elsewhere use substr(6) to get back the
// bare base64 text.
std::string basic(std::string_view creds) { return "Basic " + util::encode_base64(creds); }

// The scheme must match case exactly, blanks around the credentials are tolerated, and base64
// without its padding is refused.
TEST(BasicAuth, CredentialCases) {
  // Each row checks one header value against the fixed user "mossgate" and password "pw".
  struct Case {
    const char* name;
    std::string header;
    bool expected;
  } cases[] = {
      {"exact", basic("mossgate:pw"), true},
      {"password with colon", basic("mossgate:p:w"), false},
      {"wrong password", basic("mossgate:px"), false},
      {"wrong user", basic("pinewren:pw"), false},
      {"lower-case scheme", "basic " + basic("mossgate:pw").substr(6), false},
      {"extra blanks before credentials", "Basic   " + basic("mossgate:pw").substr(6) + "  ", true},
      {"no colon", basic("mossgatepw"), false},
      {"missing padding", "Basic bW9zc2dhdGU6cHc", false},
      {"not base64", "Basic !!!!", false},
      {"too short", "Basic", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE adds the row's name to any failure inside the loop body.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_basic_credentials(c.header, "mossgate", "pw"), c.expected);
  }
  // The text splits at its first colon only, so "mossgate:p:w" is user "mossgate" with password
  // "p:w", while against "pw" the same value fails.
  EXPECT_TRUE(check_basic_credentials(basic("mossgate:p:w"), "mossgate", "p:w"));
  // An empty password after the colon matches an expected empty password.
  EXPECT_TRUE(check_basic_credentials(basic("pinewren:"), "pinewren", ""));
}

// The one check every caller makes of a request (the REST layer, the MCP endpoints, the SSE message
// POST): which Authorization headers pass, and the DEBUG line each refusal leaves.
TEST(BasicAuth, RequestCredentialCases) {
  const std::string good = basic("mossgate:pw");
  // An empty log text means the row must log nothing at all.
  constexpr std::string_view kNone;
  constexpr std::string_view kBadBase64 = "Auth failed: invalid base64 in Authorization header";
  constexpr std::string_view kMismatch = "Auth failed: credentials mismatch";
  struct Case {
    const char* name;
    // Each value is added as a separate Authorization header, so the last row sends two.
    std::vector<std::string> headers;  // Authorization values, in order
    bool expected;
    std::string_view log;  // the DEBUG message logged, if any
  } cases[] = {
      {"exact", {good}, true, kNone},
      {"no header", {}, false, kNone},
      {"empty header", {""}, false, kNone},
      {"wrong scheme", {"Bearer " + good.substr(6)}, false, kNone},
      {"bad base64", {"Basic !!!!"}, false, kBadBase64},
      {"wrong password", {basic("mossgate:px")}, false, kMismatch},
      {"wrong user", {basic("pinewren:pw")}, false, kMismatch},
      {"non-ASCII byte in the header", {good + "\xC3\xA9"}, false, kNone},
      {"control byte in the header", {good + "\x01"}, false, kNone},
      {"tab before the credentials", {"Basic \t" + good.substr(6)}, true, kNone},
      {"only the first header counts", {basic("mossgate:px"), good}, false, kMismatch},
  };
  std::vector<nlohmann::json> lines;
  // Refusals are logged at DEBUG, so the filter must let debug through for the sink to see them.
  logging::configure_for_tests(logging::Format::Json, *logging::Filter::parse("debug"));
  // The sink captures `lines` by reference, so it has to be removed before this function returns.
  logging::set_test_sink(
      [&](std::string_view line) { lines.push_back(nlohmann::json::parse(line)); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request request;
    // insert adds another header rather than replacing one, which gives the last row its two
    // headers.
    for (const auto& value : c.headers) request.insert("Authorization", value);
    // Cleared for each row so that only this row's call is counted.
    lines.clear();
    EXPECT_EQ(has_basic_credentials(request, "mossgate", "pw"), c.expected);
    if (c.log.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      ASSERT_EQ(lines.size(), 1u);
      // Parsed JSON fields compare directly against string literals.
      EXPECT_EQ(lines[0]["target"], "larkspur::auth");
      EXPECT_EQ(lines[0]["fields"]["message"], c.log);
    }
  }
  logging::set_test_sink(nullptr);
  // Turning logging off again keeps later tests from logging into the test sink setup.
  logging::configure_for_tests(logging::Format::Json, *logging::Filter::parse("off"));

  // Credentials are bytes compared after the decoded text is made valid UTF-8.
  http::Request utf8;
  // The lower-case field name is still found, so the header lookup ignores case.
  utf8.set("authorization", basic("mcp:p\xC3\xA4ss"));
  EXPECT_TRUE(has_basic_credentials(utf8, "mcp", "p\xC3\xA4ss"));
  EXPECT_FALSE(has_basic_credentials(utf8, "mcp", "pass"));
  http::Request invalid;
  invalid.set("Authorization", basic("mcp:\xFF"));
  // A decoded byte that is not valid UTF-8 is replaced before the comparison, so the expected
  // password here is the replacement sequence and not the raw byte.
  EXPECT_TRUE(has_basic_credentials(invalid, "mcp", "\xEF\xBF\xBD"));
}

// Lookup ignores case, a tab inside the value is kept, a value with bytes above ASCII reads as
// nullopt like a missing header, and an empty value reads as "".
TEST(BasicAuth, HeaderText) {
  http::Request request;
  request.insert("Accept", "application/json,\ttext/event-stream");
  request.insert("X-Odd", "caf\xC3\xA9");
  request.insert("X-Empty", "");
  EXPECT_EQ(header_text(request, "accept"), "application/json,\ttext/event-stream");
  EXPECT_EQ(header_text(request, "X-Odd"), std::nullopt);
  EXPECT_EQ(header_text(request, "X-Empty"), "");
  EXPECT_EQ(header_text(request, "X-Missing"), std::nullopt);
}

TEST(BasicAuth, ConstantTimeEqual) {
  EXPECT_TRUE(constant_time_equal("", ""));
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  // A shorter equal prefix still compares unequal.
  EXPECT_FALSE(constant_time_equal("abc", "abcd"));
}

// Only POST to exactly /api/v1/collect needs pinewren, and GET or HEAD under "/api/v1/" (trailing
// slash included) needs mossgate; an empty role means the route is open, including the bare
// prefix, upper-case paths and POST elsewhere.
TEST(BasicAuth, RolesByMethodAndPath) {
  struct Case {
    const char* method;
    const char* path;
    std::string_view role;
  } cases[] = {
      {"POST", "/api/v1/collect", "pinewren"},
      {"GET", "/api/v1/tags", "mossgate"},
      {"GET", "/api/v1/collect", "mossgate"},
      {"GET", "/api/v1/", "mossgate"},
      {"GET", "/api/v1", ""},
      {"GET", "/health", ""},
      {"HEAD", "/api/v1/tags", "mossgate"},
      {"HEAD", "/health", ""},
      {"HEAD", "/api/v1", ""},
      {"POST", "/api/v1/tags", ""},
      {"POST", "/api/v1/collect/", ""},
      {"GET", "/API/v1/tags", ""},
      // The dashboard's pages are open; the API calls they make are guarded.
      {"GET", "/", ""},
      {"GET", "/ui/", ""},
      {"GET", "/ui/app.js", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    EXPECT_EQ(required_role(c.method, c.path), c.role);
  }
}

TEST(BasicAuth, UnauthorizedAnswer) {
  auto r = unauthorized_response();
  EXPECT_EQ(r.status, 401u);
  EXPECT_EQ(r.body, "Unauthorized");
  // Exactly one header, the challenge, comes with the 401.
  ASSERT_EQ(r.headers.size(), 1u);
  EXPECT_EQ(r.headers[0].first, "WWW-Authenticate");
  EXPECT_EQ(r.headers[0].second, "Basic realm=\"larkspur\"");
}

}  // namespace
}  // namespace larkspur::auth
