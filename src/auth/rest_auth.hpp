// Access control for the REST API: roles by method and path, HTTP Basic credentials, permit-all
// when neither role has a secret. The settings are immutable and shared; the layer runs
// concurrently on every request task without locking.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "http/request_context.hpp"

namespace larkspur::auth {

// The three optional secrets; present (even empty) means configured.
struct AccessSettings {
  std::optional<std::string> pinewren_secret;
  std::optional<std::string> mossgate_secret;
  std::optional<std::string> mcp_secret;  // not read by the REST layer
};

// 401, WWW-Authenticate: Basic realm="larkspur", body "Unauthorized" without a Content-Type.
http::Response unauthorized_response();

// The role a request needs: "pinewren" for POST /api/v1/collect and /api/v1/collect/batch,
// "mossgate" for GET or HEAD under /api/v1/ and on /metrics, none (empty) otherwise. Methods and
// paths are compared byte-exact.
std::string_view required_role(std::string_view method, std::string_view path);

http::Layer rest_auth_middleware(std::shared_ptr<const AccessSettings> settings);

}  // namespace larkspur::auth
