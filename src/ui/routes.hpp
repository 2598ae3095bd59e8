// The dashboard's routes: GET / redirects to /ui/, GET /ui/ answers the page and /ui/<file> each
// embedded file, with its Content-Type, revalidation by entity tag (If-None-Match: 304) and
// headers that keep the page to its own origin (Content-Security-Policy 'self'). The pages hold
// no data: every figure comes from the API routes, under the API's access control. Stateless;
// the handlers run concurrently on any request task.
#pragma once

#include "http/request_context.hpp"

namespace larkspur::ui {

// Adds GET /, GET /ui, GET /ui/ and GET /ui/{file} (HEAD too, as every GET route).
void add_ui_routes(http::Router& router);

}  // namespace larkspur::ui
