#include "handlers/rest.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>
#include <optional>
#include <type_traits>
#include <variant>

#include "json/utf8.hpp"
#include "models/stats.hpp"
#include "service/documents.hpp"
#include "service/query_service.hpp"
#include "util/json_text.hpp"
#include "util/version.hpp"

namespace larkspur::handlers {

namespace {

constexpr std::string_view kTarget = "larkspur::handlers";
using boost::asio::awaitable;
using http::Response;
using verb = boost::beast::http::verb;

// Query results above this many records are streamed piece by piece instead of built whole.
constexpr std::size_t kStreamRecordsAbove = 512;

Response error_response(unsigned status, std::string_view message) {
  std::string body = "{\"error\":";
  util::append_json_string(body, message);
  body.push_back('}');
  return Response::json(status, std::move(body));
}

Response overloaded_response(const service::AppState& state, std::string_view message) {
  Response r = error_response(503, message);
  if (state.retry_after_secs > 0) {
    r.headers.emplace_back("Retry-After", std::to_string(state.retry_after_secs));
  }
  return r;
}

std::string invalid_type_text(std::string_view type) {
  return "invalid type '" + std::string(type) + "': must be 'client' or 'server'";
}

// Calls `f` with the dispatcher handle that `type` selects. REQUIRES: type is client or server.
template <class F>
auto with_handle(const service::AppState& state, std::string_view type, F&& f) {
  return type == "client" ? f(state.client) : f(state.server);
}

bool valid_type(std::string_view type) { return type == "client" || type == "server"; }

Response query_document(service::QueryOutcome&& outcome) {
  if (const auto* recs = std::get_if<service::Records>(&outcome);
      recs != nullptr && recs->count > kStreamRecordsAbove) {
    Response r;
    r.status = 200;
    r.headers.emplace_back("Content-Type", "application/json");
    r.chunks = service::query_result_pieces(std::move(outcome));
    return r;
  }
  return Response::json(200, service::format_query_result(outcome));
}

// Busy and StorageError are answered here; nullopt means the outcome goes to the formatter.
template <class Outcome>
std::optional<Response> storage_failure(const service::AppState& state, const Outcome& o) {
  if (std::holds_alternative<service::Busy>(o))
    return overloaded_response(state, "server overloaded");
  if (std::holds_alternative<service::StorageError>(o)) {
    return error_response(500, "internal storage error");
  }
  return std::nullopt;
}

awaitable<Response> health(http::RequestContext&) {
  std::string body = "{\"status\":\"ok\",\"version\":";
  util::append_json_string(body, util::kVersionText);
  body.push_back('}');
  co_return Response::json(200, std::move(body));
}

// The collect request's checks in order, then the payload; a rejection is the answer to send.
std::variant<Response, models::StatsPayload> checked_payload(const http::RequestContext& ctx) {
  if (ctx.body_over_limit) return http::body_limit_response();
  const auto* spans = ctx.span_ptr();
  const std::string& body = ctx.request.body();
  LK_DEBUG_IN(
      spans, kTarget,
      "Received request in collect handler, body size: " + std::to_string(body.size()) + " bytes");

  std::string_view content_type;
  if (auto it = ctx.request.find(boost::beast::http::field::content_type);
      it != ctx.request.end()) {
    content_type = it->value();
    for (char ch : content_type) {
      const auto c = static_cast<unsigned char>(ch);
      if (!((c >= 0x20 && c <= 0x7E) || c == '\t')) {
        content_type = {};
        break;
      }
    }
  }
  if (content_type.substr(0, 16) != "application/json") {
    LK_DEBUG_IN(spans, kTarget, "Rejecting request: Content-Type must be application/json",
                {"content_type", content_type});
    return error_response(415, "Content-Type must be application/json");
  }

  // The parser accepts only valid UTF-8, so the body is checked for it (and the answer worded
  // for it) only once the parser has refused it.
  auto parsed = models::parse_stats_payload(body);
  if (parsed) return std::move(parsed.value());
  if (std::string detail = json::utf8_error_detail(body); !detail.empty()) {
    LK_DEBUG_IN(spans, kTarget, "Rejecting payload: body is not valid UTF-8: " + detail);
    return error_response(400, "request body is not valid UTF-8: " + detail);
  }
  LK_DEBUG_IN(spans, kTarget, "Rejecting payload: " + parsed.error());
  return error_response(400, parsed.error());
}

// Starts the insert into the engine of the payload's type (not a coroutine: it hands back the
// insert's own awaitable).
awaitable<service::InsertOutcome> insert_payload(const service::AppState& state,
                                                 models::StatsPayload& payload,
                                                 const logging::SpanContext* spans) {
  if (auto* client = std::get_if<models::ClientPayload>(&payload)) {
    return service::insert_record(state.client, std::move(client->tag), client->stats, spans);
  }
  auto& server = std::get<models::ServerPayload>(payload);
  return service::insert_record(state.server, std::move(server.tag), server.stats, spans);
}

Response collect_response(const service::AppState& state, const service::InsertOutcome& outcome,
                          const logging::SpanContext* spans) {
  if (std::holds_alternative<service::Inserted>(outcome)) {
    return Response::json(202, service::format_collect_result(outcome));
  }
  if (const auto* cap = std::get_if<service::CapacityExceeded>(&outcome)) {
    LK_DEBUG_IN(spans, kTarget, "Rejecting insert: dispatcher at capacity", {"tag", cap->tag});
    return overloaded_response(
        state, "storage full for tag '" + cap->tag + "': maximum concurrent tags reached");
  }
  return *storage_failure(state, outcome);
}

// The checks and the answer are plain functions, so that this coroutine, allocated for every
// request, keeps a small frame.
awaitable<Response> collect(service::SharedAppState state, http::RequestContext& ctx) {
  auto checked = checked_payload(ctx);
  if (auto* rejected = std::get_if<Response>(&checked)) co_return std::move(*rejected);
  const auto* spans = ctx.span_ptr();
  const service::InsertOutcome outcome =
      co_await insert_payload(*state, std::get<models::StatsPayload>(checked), spans);
  co_return collect_response(*state, outcome, spans);
}

// Reads the named query parameters; on failure, the framework's 400 answer.
struct Params {
  std::string type, tag;
  std::uint64_t limit = 1, seq = 0;
  std::optional<std::string> direction;
};

std::optional<Response> read_params(const http::RequestContext& ctx, bool want_tag, bool want_limit,
                                    bool want_seq, bool want_direction, Params& p) {
  const auto q = http::Query::parse(ctx.query());
  if (want_tag) {
    auto tag = http::query_text(q, "tag");
    if (!tag) return http::query_error_response(tag.error());
    p.tag = std::move(tag.value());
  }
  auto type = http::query_text(q, "type");
  if (!type) return http::query_error_response(type.error());
  p.type = std::move(type.value());
  if (want_seq) {
    auto seq = http::query_u64(q, "seq", std::nullopt);
    if (!seq) return http::query_error_response(seq.error());
    p.seq = seq.value();
  }
  if (want_limit) {
    auto limit = http::query_u64(q, "limit", 1);
    if (!limit) return http::query_error_response(limit.error());
    p.limit = limit.value();
  }
  if (want_direction) {
    if (auto d = q.get("direction")) p.direction = std::string(*d);
  }
  return std::nullopt;
}

awaitable<Response> tags(service::SharedAppState state, http::RequestContext& ctx) {
  Params p;
  if (auto err = read_params(ctx, false, false, false, false, p)) co_return std::move(*err);
  const auto* spans = ctx.span_ptr();
  LK_DEBUG_IN(spans, kTarget, "GET /tags request", {"type", p.type});
  if (!valid_type(p.type)) {
    const std::string error = invalid_type_text(p.type);
    LK_DEBUG_IN(spans, kTarget, "GET /tags error", {"error", error});
    co_return error_response(400, error);
  }
  auto outcome = co_await with_handle(*state, p.type,
                                      [&](const auto& h) { return service::query_tags(h, spans); });
  if (auto failure = storage_failure(*state, outcome)) co_return std::move(*failure);
  const auto& list = std::get<service::Tags>(outcome).tags;
  LK_DEBUG_IN(spans, kTarget, "GET /tags succeeded", {"count", list.size()});
  co_return Response::json(200, service::format_tags_result(list, p.type));
}

enum class Route { Latest, Oldest, Dump };

awaitable<Response> records_route(service::SharedAppState state, http::RequestContext& ctx,
                                  Route route) {
  const bool has_limit = route != Route::Dump;
  Params p;
  if (auto err = read_params(ctx, true, has_limit, false, false, p)) co_return std::move(*err);
  const auto* spans = ctx.span_ptr();
  std::string_view request_line, error_line;
  switch (route) {
    case Route::Latest:
      request_line = "GET /latest request";
      error_line = "GET /latest error";
      break;
    case Route::Oldest:
      request_line = "GET /oldest request";
      error_line = "GET /oldest error";
      break;
    case Route::Dump:
      request_line = "GET /dump request";
      error_line = "GET /dump error";
      break;
  }
  if (has_limit) {
    LK_DEBUG_IN(spans, kTarget, request_line, {"tag", p.tag}, {"type", p.type}, {"limit", p.limit});
  } else {
    LK_DEBUG_IN(spans, kTarget, request_line, {"tag", p.tag}, {"type", p.type});
  }
  std::string error;
  if (has_limit && p.limit == 0) {
    error = "limit must be a positive integer";
  } else if (!valid_type(p.type)) {
    error = invalid_type_text(p.type);
  }
  if (!error.empty()) {
    LK_DEBUG_IN(spans, kTarget, error_line, {"error", error});
    co_return error_response(400, error);
  }
  auto outcome = co_await with_handle(*state, p.type, [&](const auto& h) {
    switch (route) {
      case Route::Latest:
        return service::query_latest(h, p.tag, p.limit, spans);
      case Route::Oldest:
        return service::query_oldest(h, p.tag, p.limit, spans);
      case Route::Dump:
        break;
    }
    return service::query_dump(h, p.tag, spans);
  });
  if (auto failure = storage_failure(*state, outcome)) co_return std::move(*failure);
  co_return query_document(std::move(outcome));
}

awaitable<Response> sequence(service::SharedAppState state, http::RequestContext& ctx) {
  Params p;
  if (auto err = read_params(ctx, true, true, true, true, p)) co_return std::move(*err);
  const auto* spans = ctx.span_ptr();
  LK_DEBUG_IN(spans, kTarget, "GET /sequence request", {"tag", p.tag}, {"type", p.type},
              {"sequence", p.seq}, {"limit", p.limit},
              {"params.direction", p.direction ? std::string_view(*p.direction) : "none"});
  storage::Direction direction = storage::Direction::Forward;
  if (p.direction) {
    auto d = service::parse_direction(*p.direction);
    if (!d) co_return error_response(400, d.error());
    direction = d.value();
  }
  std::string error;
  if (p.limit == 0) {
    error = "limit must be a positive integer";
  } else if (!valid_type(p.type)) {
    error = invalid_type_text(p.type);
  }
  if (!error.empty()) {
    LK_DEBUG_IN(spans, kTarget, "GET /sequence error", {"error", error});
    co_return error_response(400, error);
  }
  auto outcome = co_await with_handle(*state, p.type, [&](const auto& h) {
    return service::query_sequence(h, p.tag, p.seq, p.limit, direction, spans);
  });
  if (auto failure = storage_failure(*state, outcome)) co_return std::move(*failure);
  co_return query_document(std::move(outcome));
}

awaitable<Response> status(service::SharedAppState state, http::RequestContext& ctx) {
  Params p;
  if (auto err = read_params(ctx, true, false, false, false, p)) co_return std::move(*err);
  const auto* spans = ctx.span_ptr();
  LK_DEBUG_IN(spans, kTarget, "GET /status request", {"tag", p.tag}, {"type", p.type});
  if (!valid_type(p.type)) {
    const std::string error = invalid_type_text(p.type);
    LK_DEBUG_IN(spans, kTarget, "GET /status error", {"error", error});
    co_return error_response(400, error);
  }
  auto outcome = co_await with_handle(
      *state, p.type, [&](const auto& h) { return service::query_status(h, p.tag, spans); });
  if (auto failure = storage_failure(*state, outcome)) co_return std::move(*failure);
  co_return Response::json(200, service::format_status_result(outcome, p.tag, p.type));
}

}  // namespace

void add_rest_routes(http::Router& router, service::SharedAppState state) {
  router.route(verb::get, "/health", health);
  router.route(verb::post, "/api/v1/collect",
               [state](http::RequestContext& ctx) { return collect(state, ctx); });
  router.route(verb::get, "/api/v1/tags",
               [state](http::RequestContext& ctx) { return tags(state, ctx); });
  router.route(verb::get, "/api/v1/latest", [state](http::RequestContext& ctx) {
    return records_route(state, ctx, Route::Latest);
  });
  router.route(verb::get, "/api/v1/oldest", [state](http::RequestContext& ctx) {
    return records_route(state, ctx, Route::Oldest);
  });
  router.route(verb::get, "/api/v1/dump", [state](http::RequestContext& ctx) {
    return records_route(state, ctx, Route::Dump);
  });
  router.route(verb::get, "/api/v1/sequence",
               [state](http::RequestContext& ctx) { return sequence(state, ctx); });
  router.route(verb::get, "/api/v1/status",
               [state](http::RequestContext& ctx) { return status(state, ctx); });
}

}  // namespace larkspur::handlers
