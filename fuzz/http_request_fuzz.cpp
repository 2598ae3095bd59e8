// Fuzz target: raw bytes as what a client sends on one HTTP API connection. The first byte picks
// the access settings (bit 0: both role secrets configured); the rest is parsed request by
// request with Beast's parser under the server's limits, and each complete request runs through
// the API router with its handlers, access control and layers, against a real storage engine.
// Every answer must be well formed: a valid status, header fields without line breaks, and valid
// JSON wherever the Content-Type says JSON.
#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "auth/rest_auth.hpp"
#include "fuzz_engine.hpp"
#include "handlers/replies.hpp"
#include "handlers/rest.hpp"
#include "http/layers.hpp"
#include "http/request_context.hpp"
#include "logging/request_id.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using larkspur::http::Response;

// As the service and the HTTP server set them.
using larkspur::handlers::kApiBodyLimit;
constexpr std::uint32_t kHeaderLimit = 16 * 1024;
constexpr int kMaxRequests = 8;
constexpr int kMaxChunks = 4096;

bool trace = false;  // FUZZ_TRACE set: print each request's target and answer (to check seeds)

std::shared_ptr<const larkspur::http::Router> api_router(
    const larkspur::service::SharedAppState& app, bool secrets) {
  auto router = std::make_shared<larkspur::http::Router>();
  larkspur::handlers::add_rest_routes(*router, app);
  router->body_limit(kApiBodyLimit);
  router->layer(larkspur::http::trace_layer(*router));
  auto access = std::make_shared<larkspur::auth::AccessSettings>();
  if (secrets) {
    access->pinewren_secret = "pw-secret";  // pinewren:pw-secret = cGluZXdyZW46cHctc2VjcmV0
    access->mossgate_secret = "mg-secret";  // mossgate:mg-secret = bW9zc2dhdGU6bWctc2VjcmV0
  }
  router->layer(larkspur::auth::rest_auth_middleware(access));
  router->layer(larkspur::http::request_id_layer(
      std::make_shared<larkspur::logging::RequestCounter>(0x1234567890)));
  return router;
}

bool is_json_type(const std::string* content_type) {
  return content_type != nullptr && content_type->starts_with("application/json");
}

void fail(const char* what, const Response& r) {
  std::fprintf(stderr, "%s (status %u, body %zu bytes): %.*s\n", what, r.status, r.body.size(),
               static_cast<int>(r.body.size() > 512 ? 512 : r.body.size()), r.body.data());
  std::abort();
}

void check_response(Response& r) {
  if (r.status < 100 || r.status > 599) fail("status out of range", r);
  for (const auto& [name, value] : r.headers) {
    if (name.empty() || name.find_first_of("\r\n:") != std::string::npos ||
        value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      fail("malformed response header", r);
    }
  }
  std::string body = r.body;
  if (r.chunks) {
    std::string piece;
    bool more = true;
    for (int i = 0; more; ++i) {
      if (i == kMaxChunks) fail("chunked body does not end", r);
      piece.clear();
      more = r.chunks(piece);
      body += piece;
    }
  }
  if (is_json_type(r.find_header("Content-Type")) && !nlohmann::json::accept(body)) {
    r.body = body;
    fail("JSON response is not JSON", r);
  }
}

asio::awaitable<Response> handle(std::shared_ptr<const larkspur::http::Router> router,
                                 larkspur::http::RequestContext ctx) {
  co_return co_await router->handle(ctx);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  trace = std::getenv("FUZZ_TRACE") != nullptr;
  larkspur::fuzz::install_checking_log_sink();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool secrets = (data[0] & 1) != 0;
  asio::const_buffer input(data + 1, size - 1);

  larkspur::fuzz::FuzzEngine engine;
  auto router = api_router(engine.app(), secrets);

  for (int i = 0; i < kMaxRequests && input.size() > 0; ++i) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.eager(false);  // stop after the head, as the server reads it separately
    parser.header_limit(kHeaderLimit);
    parser.body_limit(boost::none);

    beast::error_code ec;
    bool over = false;
    bool limits_set = false;
    while (!parser.is_done() && input.size() > 0) {
      const std::size_t used = parser.put(input, ec);
      input += used;
      if (ec == bhttp::error::need_more) {
        ec = {};
        if (used == 0) break;  // the rest of the input is not a complete request
        continue;
      }
      if (ec) break;
      if (parser.is_header_done() && !limits_set) {
        // As the server does: a declared length over the limit is not read at all.
        limits_set = true;
        const auto length = parser.content_length();
        if (length && *length > kApiBodyLimit) {
          over = true;
          break;
        }
        parser.body_limit(kApiBodyLimit);
        parser.eager(true);
      }
    }
    if (ec == bhttp::error::body_limit) {
      over = true;
      ec = {};
    }
    if (ec || (!parser.is_done() && !over)) return 0;  // 400, 431 or an incomplete request

    larkspur::http::RequestContext ctx;
    ctx.request = parser.release();
    if (over) {
      ctx.body_over_limit = true;
      ctx.request.body().clear();
    }
    const bool keep_alive = ctx.request.keep_alive() && !over;
    const std::string target(ctx.request.target());
    Response res = engine.run(handle(router, std::move(ctx)));
    if (trace) std::fprintf(stderr, "%s -> %u %s\n", target.c_str(), res.status, res.body.c_str());
    check_response(res);
    if (!keep_alive) break;
  }
  return 0;
}
