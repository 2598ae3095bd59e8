#include "auth/basic_auth.hpp"

#include <gtest/gtest.h>

#include "auth/rest_auth.hpp"
#include "util/base64.hpp"

namespace larkspur::auth {
namespace {

std::string basic(std::string_view creds) { return "Basic " + util::encode_base64(creds); }

TEST(BasicAuth, CredentialCases) {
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
    SCOPED_TRACE(c.name);
    EXPECT_EQ(check_basic_credentials(c.header, "mossgate", "pw"), c.expected);
  }
  EXPECT_TRUE(check_basic_credentials(basic("mossgate:p:w"), "mossgate", "p:w"));
  EXPECT_TRUE(check_basic_credentials(basic("pinewren:"), "pinewren", ""));
}

TEST(BasicAuth, ConstantTimeEqual) {
  EXPECT_TRUE(constant_time_equal("", ""));
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  EXPECT_FALSE(constant_time_equal("abc", "abcd"));
}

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
  ASSERT_EQ(r.headers.size(), 1u);
  EXPECT_EQ(r.headers[0].first, "WWW-Authenticate");
  EXPECT_EQ(r.headers[0].second, "Basic realm=\"larkspur\"");
}

}  // namespace
}  // namespace larkspur::auth
