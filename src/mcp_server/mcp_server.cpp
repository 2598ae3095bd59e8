#include "mcp_server/mcp_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <exception>
#include <string>
#include <utility>

#include "logging/log.hpp"
#include "mcp_server/mcp_metrics.hpp"
#include "mcp_server/sse_transport.hpp"
#include "mcp_server/streamable_http.hpp"
#include "mcp_server/tools.hpp"

namespace larkspur::mcp_server {

namespace {

constexpr std::string_view kTarget = "larkspur::mcp_server";

std::string address_text(const boost::asio::ip::tcp::endpoint& ep) {
  const auto ip = ep.address();
  std::string text;
  if (ip.is_v6()) {
    text += '[';
    text += ip.to_string();
    text += ']';
  } else {
    text = ip.to_string();
  }
  text += ':';
  text += std::to_string(ep.port());
  return text;
}

// Runs the listener until it is closed; holds the server for that long.
boost::asio::awaitable<void> serve_mcp(std::shared_ptr<http::Server> server) {
  co_await server->serve();
}

void log_serve_failure(std::exception_ptr e) {
  if (e) LK_ERROR(kTarget, "MCP server error", {"error", logging::exception_text(e)});
}

}  // namespace

std::shared_ptr<const http::Router> mcp_router(SharedMcpState state, McpRouterOptions options) {
  using http::bhttp::verb;
  auto router = std::make_shared<http::Router>();
  // Each handler copies the shared state into the request's coroutine frame.
  // The POST handlers read the body themselves, once the head has passed their checks.
  router->route(
      verb::post, "/mcp",
      [state](http::RequestContext& ctx) { return handle_mcp_post(state, ctx); },
      http::BodyRead::ByHandler);
  router->route(verb::get, "/mcp",
                [state, keepalive = options.keepalive](http::RequestContext& ctx) {
                  return handle_mcp_get(state, keepalive, ctx);
                });
  router->route(verb::delete_, "/mcp",
                [](http::RequestContext&) -> boost::asio::awaitable<http::Response> {
                  co_return mcp_delete_response();
                });
  router->route(verb::get, "/mcp/sse",
                [state](http::RequestContext& ctx) { return handle_sse_open(state, ctx); });
  router->route(
      verb::post, "/mcp/message/{session_id}",
      [state](http::RequestContext& ctx) { return handle_sse_message(state, ctx); },
      http::BodyRead::ByHandler);
  register_metrics();
  register_tool_metrics();
  router->count_requests("mcp");
  return router;
}

util::Result<McpServerHandle> start_mcp_server(boost::asio::any_io_executor ex,
                                               service::SharedAppState app, bool allow_collect,
                                               boost::asio::ip::tcp::endpoint endpoint,
                                               std::size_t max_connections) {
  auto state = std::make_shared<McpState>();
  state->app = std::move(app);
  state->sessions = std::make_shared<SessionRegistry>();
  state->allow_collect = allow_collect;
  auto router = mcp_router(std::move(state));

  const std::string addr = address_text(endpoint);
  LK_INFO(kTarget, "Starting MCP server", {"addr", addr});
  http::ServerOptions options;
  options.max_connections = max_connections;
  options.listener = "mcp";
  auto bound = http::Server::bind(ex, endpoint, std::move(router), std::move(options));
  if (!bound) return util::Err{"Failed to bind MCP server to " + addr + ": " + bound.error()};

  std::shared_ptr<http::Server> server = std::move(bound.value());
  boost::asio::co_spawn(ex, serve_mcp(server), log_serve_failure);
  return McpServerHandle(std::move(server));
}

}  // namespace larkspur::mcp_server
