// Requests as the server hands them to the router, for in-process route tests. Header-only;
// nothing here is shared.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/request_context.hpp"

namespace larkspur::test {

using RequestHeaders = std::vector<std::pair<std::string, std::string>>;

// `method target HTTP/1.1` with `headers` and `body` (and the Content-Length that goes with it).
inline http::RequestContext make_request(http::bhttp::verb method, std::string_view target,
                                         std::string body = {},
                                         const RequestHeaders& headers = {}) {
  http::RequestContext ctx;
  ctx.request.method(method);
  ctx.request.target(target);
  ctx.request.version(11);
  for (const auto& [name, value] : headers) ctx.request.set(name, value);
  ctx.request.body() = std::move(body);
  ctx.request.prepare_payload();
  return ctx;
}

}  // namespace larkspur::test
