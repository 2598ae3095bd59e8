// The access-control layer driven directly: which requests reach the handler, by method, path,
// configured secrets and credentials.
#include "auth/rest_auth.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <optional>
#include <string>

#include "util/base64.hpp"

namespace larkspur::auth {
namespace {

using http::RequestContext;
using http::Response;

// Runs one request through the layer; the handler behind it answers 200 "handled".
Response run(const AccessSettings& settings, const std::string& method, const std::string& target,
             const std::optional<std::string>& authorization) {
  // The request is built by hand as HTTP/1.1 (version 11), with no socket behind it.
  RequestContext ctx;
  ctx.request.method_string(method);
  ctx.request.target(target);
  ctx.request.version(11);
  // nullopt sends no Authorization header at all, which is not the same as sending an empty one.
  if (authorization) ctx.request.set(boost::beast::http::field::authorization, *authorization);

  // The settings are copied into a fresh shared_ptr, so each run sees only the row's own settings.
  const http::Layer layer = rest_auth_middleware(std::make_shared<AccessSettings>(settings));
  // The inner handler answers 200 "handled" every time, so that exact answer shows the layer
  // passed the request on.
  const http::Handler handler = [](RequestContext&) -> boost::asio::awaitable<Response> {
    co_return Response::text(200, "handled");
  };
  boost::asio::io_context io;
  Response out;
  // Exceptions from the layer are rethrown out of io.run(), so they fail the test instead of being
  // swallowed.
  boost::asio::co_spawn(io, layer(ctx, handler), [&](std::exception_ptr e, Response r) {
    if (e) std::rethrow_exception(e);
    out = std::move(r);
  });
  // The spawned coroutine is the only work, so run() returns once it has produced its response.
  io.run();
  return out;
}

std::string basic(std::string_view creds) { return "Basic " + util::encode_base64(creds); }

TEST(RestAuth, AdmissionByMethodPathAndCredentials) {
  // Fields go in the order pinewren secret, mossgate secret, third secret; the credentials below
  // pair "pinewren" with "pw1" and "mossgate" with "mg2".
  const AccessSettings both{"pw1", "mg2", std::nullopt};
  const AccessSettings mossgate_only{std::nullopt, "mg2", std::nullopt};
  const AccessSettings pinewren_only{"pw1", std::nullopt, std::nullopt};
  // With only the third secret set, both API roles are open.
  const AccessSettings permit_all{std::nullopt, std::nullopt, "mcp"};
  // An empty optional means the request carries no Authorization header.
  const std::optional<std::string> none;
  const std::optional<std::string> mossgate = basic("mossgate:mg2");
  const std::optional<std::string> pinewren = basic("pinewren:pw1");
  // The user is right but the password is not, so the role is matched and the secret check fails.
  const std::optional<std::string> wrong = basic("mossgate:nope");

  struct Case {
    const char* name;
    // A reference to one of the settings objects above, which outlive the loop that reads the
    // rows.
    const AccessSettings& settings;
    const char* method;
    const char* target;
    std::optional<std::string> authorization;
    bool admitted;
  };
  // Besides the role table, GET and HEAD on exactly /metrics need mossgate, and any POST starting
  // with /api/v1/collect needs pinewren, batch included; mossgate credentials do not stand in for
  // pinewren.
  const Case cases[] = {
      // GET and HEAD under /api/v1/ need the mossgate identity alike.
      {"GET dump without credentials", both, "GET", "/api/v1/dump?tag=t&type=client", none, false},
      {"HEAD dump without credentials", both, "HEAD", "/api/v1/dump?tag=t&type=client", none,
       false},
      {"HEAD status without credentials", both, "HEAD", "/api/v1/status?tag=t&type=client", none,
       false},
      {"HEAD dump as mossgate", both, "HEAD", "/api/v1/dump?tag=t&type=client", mossgate, true},
      {"GET dump as mossgate", both, "GET", "/api/v1/dump?tag=t&type=client", mossgate, true},
      {"HEAD with a wrong password", both, "HEAD", "/api/v1/tags", wrong, false},
      {"HEAD as pinewren", both, "HEAD", "/api/v1/tags", pinewren, false},
      {"HEAD on an unrouted API path", both, "HEAD", "/api/v1/nope", none, false},
      {"HEAD on the collect path", both, "HEAD", "/api/v1/collect", none, false},
      {"HEAD on the bare prefix", both, "HEAD", "/api/v1/", none, false},
      // The metrics are read as the API is.
      {"GET metrics without credentials", both, "GET", "/metrics", none, false},
      {"HEAD metrics without credentials", both, "HEAD", "/metrics", none, false},
      {"GET metrics as mossgate", both, "GET", "/metrics", mossgate, true},
      {"GET metrics as pinewren", both, "GET", "/metrics", pinewren, false},
      {"POST metrics", both, "POST", "/metrics", none, true},
      {"GET metrics/ is another path", both, "GET", "/metrics/", none, true},
      // Outside /api/v1/ and /metrics nothing is guarded.
      {"HEAD health", both, "HEAD", "/health", none, true},
      {"GET health", both, "GET", "/health", none, true},
      {"HEAD without the trailing slash", both, "HEAD", "/api/v1", none, true},
      {"HEAD on an upper-case path", both, "HEAD", "/API/v1/tags", none, true},
      // Methods are compared byte-exact; other methods are not guarded (the router answers 405).
      {"lower-case head", both, "head", "/api/v1/tags", none, true},
      {"OPTIONS", both, "OPTIONS", "/api/v1/tags", none, true},
      {"POST collect without credentials", both, "POST", "/api/v1/collect", none, false},
      {"POST collect as pinewren", both, "POST", "/api/v1/collect", pinewren, true},
      {"POST batch without credentials", both, "POST", "/api/v1/collect/batch", none, false},
      {"POST batch as mossgate", both, "POST", "/api/v1/collect/batch", mossgate, false},
      {"POST batch as pinewren", both, "POST", "/api/v1/collect/batch", pinewren, true},
      // A role whose secret is absent is open.
      {"mossgate only: HEAD without credentials", mossgate_only, "HEAD", "/api/v1/tags", none,
       false},
      {"mossgate only: collect open", mossgate_only, "POST", "/api/v1/collect", none, true},
      {"pinewren only: HEAD open", pinewren_only, "HEAD", "/api/v1/tags", none, true},
      {"pinewren only: GET open", pinewren_only, "GET", "/api/v1/tags", none, true},
      {"permit-all: HEAD open", permit_all, "HEAD", "/api/v1/tags", none, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Response r = run(c.settings, c.method, c.target, c.authorization);
    // An admitted request must reach the inner handler unchanged.
    if (c.admitted) {
      EXPECT_EQ(r.status, 200u);
      EXPECT_EQ(r.body, "handled");
    } else {
      // A refusal never reaches the handler and answers with the 401 body and challenge.
      EXPECT_EQ(r.status, 401u);
      EXPECT_EQ(r.body, "Unauthorized");
      // find_header returns null when the header is absent, so the ASSERT stops the row before the
      // dereference.
      const std::string* challenge = r.find_header("WWW-Authenticate");
      ASSERT_NE(challenge, nullptr);
      EXPECT_EQ(*challenge, "Basic realm=\"larkspur\"");
    }
  }
}

}  // namespace
}  // namespace larkspur::auth
