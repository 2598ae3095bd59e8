// The OpenAPI document of the HTTP API: api/openapi.json, embedded in the binary at build time
// (cmake/embed_text.cmake), served by GET /api/v1/openapi.json. Immutable; safe for concurrent
// use.
#pragma once

#include <string_view>

#include "http/request_context.hpp"

namespace larkspur::handlers {

// The document's text, as kept in the repository.
std::string_view openapi_document();

// Adds GET /api/v1/openapi.json: 200 with the document.
void add_openapi_routes(http::Router& router);

}  // namespace larkspur::handlers
