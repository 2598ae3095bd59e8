#include "ui/routes.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>
#include <string>

#include "ui/assets.hpp"
#include "util/strings.hpp"

namespace larkspur::ui {

namespace {

namespace bhttp = boost::beast::http;

// Scripts, styles, images and API calls from this origin only; no inline script or style
// element, no plugins, no framing.
constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// Whether an If-None-Match value ("*" or a comma-separated list of entity tags, weak ones
// compared by their opaque part) names `etag`.
bool etag_matches(std::string_view if_none_match, std::string_view etag) {
  while (!if_none_match.empty()) {
    const auto comma = if_none_match.find(',');
    std::string_view item = if_none_match.substr(0, comma);
    if_none_match =
        comma == std::string_view::npos ? std::string_view{} : if_none_match.substr(comma + 1);
    item = util::trim_ows(item);
    if (item.starts_with("W/")) item.remove_prefix(2);
    if (item == "*" || item == etag) return true;
  }
  return false;
}

// 200 with the file, or 304 when the request's If-None-Match names its entity tag. Cached
// copies are revalidated on every use (no-cache), so a new binary's files show at once.
http::Response asset_response(const http::RequestContext& ctx, const EmbeddedText& asset) {
  const auto inm = ctx.request.find(bhttp::field::if_none_match);
  http::Response r;
  if (inm != ctx.request.end() && etag_matches(inm->value(), asset.etag)) {
    r.status = 304;
  } else {
    r = http::Response::text(200, std::string(asset.text), std::string(content_type(asset.name)));
  }
  r.headers.emplace_back("ETag", std::string(asset.etag));
  r.headers.emplace_back("Cache-Control", "no-cache");
  r.headers.emplace_back("Content-Security-Policy", std::string(kContentSecurityPolicy));
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  r.headers.emplace_back("Referrer-Policy", "no-referrer");
  return r;
}

http::Response redirect_to_ui() {
  http::Response r = http::Response::empty(302);
  r.headers.emplace_back("Location", "/ui/");
  return r;
}

boost::asio::awaitable<http::Response> redirect(http::RequestContext&) {
  co_return redirect_to_ui();
}

boost::asio::awaitable<http::Response> page(http::RequestContext& ctx) {
  co_return asset_response(ctx, *find_asset("index.html"));
}

boost::asio::awaitable<http::Response> file(http::RequestContext& ctx) {
  const EmbeddedText* asset = find_asset(ctx.path_param);
  if (asset == nullptr) co_return http::Response::empty(404);
  co_return asset_response(ctx, *asset);
}

}  // namespace

void add_ui_routes(http::Router& router) {
  router.route(bhttp::verb::get, "/", redirect)
      .route(bhttp::verb::get, "/ui", redirect)
      .route(bhttp::verb::get, "/ui/", page)
      .route(bhttp::verb::get, "/ui/{file}", file);
}

}  // namespace larkspur::ui
