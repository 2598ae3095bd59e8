#include "auth/rest_auth.hpp"

#include "auth/basic_auth.hpp"

namespace larkspur::auth {

namespace {
constexpr std::string_view kTarget = "larkspur::auth";
}  // namespace

http::Response unauthorized_response() {
  http::Response r;
  r.status = 401;
  r.headers.emplace_back("WWW-Authenticate", "Basic realm=\"larkspur\"");
  r.body = "Unauthorized";
  return r;
}

std::string_view required_role(std::string_view method, std::string_view path) {
  if (method == "POST" && (path == "/api/v1/collect" || path == "/api/v1/collect/batch")) {
    return "pinewren";
  }
  // HEAD is answered by the GET routes, and its Content-Length tells whether a tag exists and
  // how many records it holds, so it is guarded like GET.
  if ((method == "GET" || method == "HEAD") &&
      ((path.size() >= 8 && path.substr(0, 8) == "/api/v1/") || path == "/metrics")) {
    return "mossgate";
  }
  return {};
}

namespace {

// Whether the request may go on to the handler: no secret guards its route, or it carries the
// right credentials. Logs the decision where credentials were checked.
bool admitted(const AccessSettings& settings, const http::RequestContext& ctx) {
  if (!settings.pinewren_secret && !settings.mossgate_secret) return true;
  const std::string_view method = ctx.request.method_string();
  const std::string_view path = ctx.path();
  const std::string_view role = required_role(method, path);
  if (role.empty()) return true;
  const auto& secret = role == "pinewren" ? settings.pinewren_secret : settings.mossgate_secret;
  if (!secret) return true;

  const bool ok = has_basic_credentials(ctx.request, role, *secret, ctx.span_ptr());
  if (ok) {
    LK_DEBUG_IN(ctx.span_ptr(), kTarget, "Auth succeeded", {"method", method}, {"path", path},
                {"role", role});
  } else {
    LK_DEBUG_IN(ctx.span_ptr(), kTarget, "Auth failed: missing or invalid credentials",
                {"method", method}, {"path", path}, {"role", role});
  }
  return ok;
}

boost::asio::awaitable<http::Response> refusal() { co_return unauthorized_response(); }

}  // namespace

// Not a coroutine: an admitted request gets the handler's own awaitable, so the layer costs no
// coroutine frame; only a refusal makes one.
http::Layer rest_auth_middleware(std::shared_ptr<const AccessSettings> settings) {
  return [settings](http::RequestContext& ctx,
                    const http::Handler& next) -> boost::asio::awaitable<http::Response> {
    if (!admitted(*settings, ctx)) return refusal();
    return next(ctx);
  };
}

}  // namespace larkspur::auth
