/*
 * Serves the OpenAPI document embedded in the binary as JSON at GET /api/v1/openapi.json, copying
 * its text into every response.
 */
#include "handlers/openapi.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/verb.hpp>
#include <string>

namespace larkspur::handlers {

namespace {

boost::asio::awaitable<http::Response> openapi(http::RequestContext&) {
  co_return http::Response::json(200, std::string(openapi_document()));
}

}  // namespace

void add_openapi_routes(http::Router& router) {
  router.route(boost::beast::http::verb::get, "/api/v1/openapi.json", openapi);
}

}  // namespace larkspur::handlers
