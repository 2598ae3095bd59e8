/*
 * Runs the dashboard's routes in process. Each test builds a request with make_request and passes
 * it through a Router that holds only add_ui_routes, on a fresh io_context. It then checks status,
 * headers and body against the embedded asset that find_asset returns. The cases cover redirects
 * to /ui/, each file's type and cache headers, unknown paths, If-None-Match revalidation, and
 * methods other than GET and HEAD.
 */
#include "ui/routes.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <string>

#include "support/request.hpp"
#include "ui/assets.hpp"

namespace larkspur::ui {
namespace {

using http::bhttp::verb;

// Runs GET (or `method`) `target` through a router holding only the dashboard's routes.
http::Response get(std::string target, std::string if_none_match = {}, verb method = verb::get) {
  http::Router router;
  add_ui_routes(router);
  test::RequestHeaders headers;
  if (!if_none_match.empty()) headers.emplace_back("If-None-Match", if_none_match);
  http::RequestContext ctx = test::make_request(method, target, {}, headers);
  // Each call gets its own io_context, and run() returns once the spawned handler completes. The
  // completion rethrows any exception out of run(), so a throwing route fails the test instead of
  // yielding a default Response.
  boost::asio::io_context io;
  http::Response out;
  boost::asio::co_spawn(io, router.handle(ctx), [&](std::exception_ptr e, http::Response r) {
    if (e) std::rethrow_exception(e);
    out = std::move(r);
  });
  io.run();
  return out;
}

// A missing header reads as "<absent>", so equality checks fail with a readable value and never
// dereference null.
std::string header(const http::Response& r, std::string_view name) {
  const std::string* v = r.find_header(name);
  return v == nullptr ? std::string("<absent>") : *v;
}

TEST(UiRoutes, RootAndBareUiRedirectToThePage) {
  // A query string does not change the redirect, so "/?x=1" still goes to /ui/.
  for (const char* target : {"/", "/ui", "/?x=1"}) {
    SCOPED_TRACE(target);
    const auto r = get(target);
    EXPECT_EQ(r.status, 302u);
    EXPECT_EQ(header(r, "Location"), "/ui/");
    EXPECT_TRUE(r.body.empty());
  }
}

TEST(UiRoutes, ServesEachFileWithItsTypeAndHeaders) {
  struct Case {
    const char* target;
    const char* file;
    const char* content_type;
  } cases[] = {
      {"/ui/", "index.html", "text/html; charset=utf-8"},
      {"/ui/index.html", "index.html", "text/html; charset=utf-8"},
      {"/ui/app.js", "app.js", "text/javascript; charset=utf-8"},
      {"/ui/tag.js", "tag.js", "text/javascript; charset=utf-8"},
      {"/ui/style.css", "style.css", "text/css; charset=utf-8"},
      {"/ui/uPlot.iife.min.js", "uPlot.iife.min.js", "text/javascript; charset=utf-8"},
      {"/ui/uPlot.min.css", "uPlot.min.css", "text/css; charset=utf-8"},
      {"/ui/favicon.svg", "favicon.svg", "image/svg+xml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto r = get(c.target);
    ASSERT_EQ(r.status, 200u);
    const EmbeddedText* asset = find_asset(c.file);
    ASSERT_NE(asset, nullptr);
    EXPECT_EQ(r.body, asset->text);
    EXPECT_FALSE(r.body.empty());
    EXPECT_EQ(header(r, "Content-Type"), c.content_type);
    EXPECT_EQ(header(r, "ETag"), asset->etag);
    EXPECT_EQ(header(r, "Cache-Control"), "no-cache");
    EXPECT_EQ(header(r, "X-Content-Type-Options"), "nosniff");
    EXPECT_NE(header(r, "Content-Security-Policy").find("script-src 'self'"), std::string::npos);
  }
}

TEST(UiRoutes, EveryEmbeddedFileHasAKnownTypeAndItsOwnTag) {
  ASSERT_FALSE(assets().empty());
  for (const auto& a : assets()) {
    SCOPED_TRACE(std::string(a.name));
    EXPECT_NE(content_type(a.name), "application/octet-stream");
    EXPECT_EQ(a.etag.size(), 18u);  // 16 hex digits in quotes
    // Every ordered pair is compared and only an asset against itself is skipped, so a shared tag
    // is reported once for each file that holds it.
    for (const auto& b : assets()) {
      if (&a != &b) {
        EXPECT_NE(a.etag, b.etag);
      }
    }
  }
}

TEST(UiRoutes, UnknownFilesAreNotFound) {
  for (const char* target :
       {"/ui/nope.js", "/ui/app.js/", "/ui/sub/app.js", "/ui/..%2fREADME.md", "/uix/app.js"}) {
    SCOPED_TRACE(target);
    const auto r = get(target);
    EXPECT_EQ(r.status, 404u);
    EXPECT_TRUE(r.body.empty());
  }
}

TEST(UiRoutes, RevalidationByEntityTag) {
  const std::string etag(find_asset("app.js")->etag);
  struct Case {
    std::string if_none_match;
    unsigned status;
  } cases[] = {
      {etag, 304}, {"W/" + etag, 304}, {"\"other\", " + etag, 304},
      {"*", 304},  {"\"other\"", 200}, {etag.substr(1, etag.size() - 2), 200},  // unquoted
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.if_none_match);
    const auto r = get("/ui/app.js", c.if_none_match);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(header(r, "ETag"), etag);
    // A 304 keeps the ETag but carries neither a body nor a Content-Type.
    if (c.status == 304) {
      EXPECT_TRUE(r.body.empty());
      EXPECT_EQ(header(r, "Content-Type"), "<absent>");
    }
  }
}

TEST(UiRoutes, OtherMethodsAreNotAllowed) {
  const auto r = get("/ui/app.js", {}, verb::post);
  EXPECT_EQ(r.status, 405u);
  EXPECT_EQ(header(r, "Allow"), "GET,HEAD");
}

}  // namespace
}  // namespace larkspur::ui
