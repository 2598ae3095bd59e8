/*
 * Registers the HTTP API: /health, POST /api/v1/collect, six GET query routes, and then the watch,
 * window, batch, OpenAPI and metrics routes. Collect checks the body size, then the Content-Type,
 * then the payload, counting each rejection, and after inserting answers 202, 503 or 500. Each
 * query route is a constexpr QueryRoute row run by serve_query. The row supplies the parameter
 * reader, the DEBUG request line, an optional extra check, whether the limit is validated along
 * with the type, the query-service call and the answer. Busy and StorageError are answered by the
 * shared skeleton before a row's answer runs.
 */
#include "handlers/rest.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>
#include <optional>
#include <type_traits>
#include <variant>

#include "handlers/batch.hpp"
#include "handlers/metrics.hpp"
#include "handlers/openapi.hpp"
#include "handlers/query_route.hpp"
#include "handlers/replies.hpp"
#include "handlers/watch.hpp"
#include "handlers/windows.hpp"
#include "models/stats.hpp"
#include "service/documents.hpp"
#include "service/query_service.hpp"
#include "service/service_metrics.hpp"
#include "util/json_text.hpp"
#include "util/version.hpp"

namespace larkspur::handlers {

namespace {

using boost::asio::awaitable;
using http::Response;
using verb = boost::beast::http::verb;

awaitable<Response> health(http::RequestContext&) {
  // The body becomes {"status":"ok","version":"<kVersionText>"}, with the version escaped as a
  // JSON string.
  std::string body = "{\"status\":\"ok\",\"version\":";
  util::append_json_string(body, util::kVersionText);
  body.push_back('}');
  co_return Response::json(200, std::move(body));
}

// The collect request's checks in order, then the payload; a rejection is the answer to send.
std::variant<Response, models::StatsPayload> checked_payload(const http::RequestContext& ctx) {
  // The size check comes first, so an oversized body is counted as BodyTooLarge without being
  // logged or parsed.
  if (ctx.body_over_limit) {
    service::collect_rejected(service::CollectRejection::BodyTooLarge).inc();
    return http::body_limit_response();
  }
  const auto* spans = ctx.span_ptr();
  const std::string& body = ctx.request.body();
  LK_DEBUG_IN(
      spans, kTarget,
      "Received request in collect handler, body size: " + std::to_string(body.size()) + " bytes");

  const std::string_view content_type = content_type_text(ctx);
  // A prefix test: "application/json; charset=utf-8" passes, while a missing or unreadable header
  // yields an empty view and gets a 415.
  if (!content_type.starts_with("application/json")) {
    LK_DEBUG_IN(spans, kTarget, "Rejecting request: Content-Type must be application/json",
                {"content_type", content_type});
    service::collect_rejected(service::CollectRejection::UnsupportedMediaType).inc();
    return error_response(415, "Content-Type must be application/json");
  }

  auto parsed = validated_payload(body, spans);
  // On failure, validated_payload has already logged the rejection and counted it, so only the 400
  // is left to build.
  if (parsed) return std::move(parsed.value());
  return error_response(400, parsed.error());
}

Response collect_response(const service::AppState& state, const service::InsertOutcome& outcome,
                          const logging::SpanContext* spans) {
  if (std::holds_alternative<service::Inserted>(outcome)) {
    return Response::json(202, service::format_collect_result(outcome));
  }
  // A dispatcher at capacity answers 503 with a text naming the tag, plus Retry-After when one is
  // configured.
  if (const auto* cap = std::get_if<service::CapacityExceeded>(&outcome)) {
    LK_DEBUG_IN(spans, kTarget, "Rejecting insert: dispatcher at capacity", {"tag", cap->tag});
    return overloaded_response(state, service::storage_full_text(cap->tag));
  }
  // Every other outcome is handed to storage_failure, and its result is dereferenced unchecked, so
  // it must be Busy or StorageError.
  return *storage_failure(state, outcome);
}

// The checks and the answer are plain functions, so that this coroutine, allocated for every
// request, keeps a small frame.
awaitable<Response> collect(service::SharedAppState state, http::RequestContext& ctx) {
  auto checked = checked_payload(ctx);
  if (auto* rejected = std::get_if<Response>(&checked)) co_return std::move(*rejected);
  const auto* spans = ctx.span_ptr();
  // The payload is moved out of the variant into the insert; checked_payload's result is not used
  // after this.
  const service::InsertOutcome outcome = co_await service::insert_record(
      *state, std::move(std::get<models::StatsPayload>(checked)), spans);
  co_return collect_response(*state, outcome, spans);
}

struct LimitParams {  // latest, oldest
  TagParams of;
  std::uint64_t limit = 1;
};
struct SequenceParams {
  TagParams of;
  std::uint64_t seq = 0;
  std::uint64_t limit = 1;
  std::optional<std::string> direction;
  // Forward stays in place unless kSequence's check finds a direction parameter and overwrites it.
  storage::Direction parsed_direction = storage::Direction::Forward;  // set by the route's check
};

util::Result<LimitParams> read_limit_params(const http::Query& q) {
  auto of = read_tag_params(q);
  if (!of) return util::Err{of.error()};
  // An absent limit reads as 1. A present one is still refused when it is 0, because these routes
  // set checks_limit.
  auto limit = http::query_u64(q, "limit", 1);
  if (!limit) return util::Err{limit.error()};
  return LimitParams{std::move(of.value()), limit.value()};
}

util::Result<SequenceParams> read_sequence_params(const http::Query& q) {
  auto of = read_tag_params(q);
  if (!of) return util::Err{of.error()};
  // Unlike limit, seq is read with no default.
  auto seq = http::query_u64(q, "seq", std::nullopt);
  if (!seq) return util::Err{seq.error()};
  auto limit = http::query_u64(q, "limit", 1);
  if (!limit) return util::Err{limit.error()};
  std::optional<std::string> direction;
  // The direction is kept as raw text and parsed only in the route's check, after the request line
  // has been logged.
  if (auto d = q.get("direction")) direction = std::string(*d);
  return SequenceParams{std::move(of.value()), seq.value(), limit.value(), std::move(direction),
                        storage::Direction::Forward};
}

// Ignores the parameters; latest, oldest, dump and sequence all answer through query_document,
// which streams results of more than 512 records.
http::Response records_answer(service::QueryOutcome&& outcome, const auto&,
                              const logging::SpanContext*) {
  return query_document(std::move(outcome));
}

// ---- The record query routes, one row each (query_route.hpp). ----

constexpr QueryRoute<TypeParams, service::TagsOutcome> kTags{
    "/api/v1/tags",
    "GET /tags error",
    read_type_params,
    [](const logging::SpanContext* spans, const TypeParams& p) {
      LK_DEBUG_IN(spans, kTarget, "GET /tags request", {"type", p.type});
    },
    nullptr,
    false,
    [](const service::AppState& app, service::StatsType type, const TypeParams&,
       const logging::SpanContext* spans) { return service::query_tags(app, type, spans); },
    [](service::TagsOutcome&& outcome, const TypeParams& p, const logging::SpanContext* spans) {
      // serve_query has already answered Busy and StorageError, so the outcome here is taken to
      // hold Tags.
      const auto& list = std::get<service::Tags>(outcome).tags;
      LK_DEBUG_IN(spans, kTarget, "GET /tags succeeded", {"count", list.size()});
      return Response::json(200, service::format_tags_result(list, p.type));
    }};

// With checks_limit true, limit=0 is refused by checked_type together with the type, before the
// query runs.
constexpr QueryRoute<LimitParams, service::QueryOutcome> kLatest{
    "/api/v1/latest",
    "GET /latest error",
    read_limit_params,
    [](const logging::SpanContext* spans, const LimitParams& p) {
      LK_DEBUG_IN(spans, kTarget, "GET /latest request", {"tag", p.of.tag}, {"type", p.of.type},
                  {"limit", p.limit});
    },
    nullptr,
    true,
    [](const service::AppState& app, service::StatsType type, const LimitParams& p,
       const logging::SpanContext* spans) {
      return service::query_latest(app, type, p.of.tag, p.limit, spans);
    },
    records_answer};

constexpr QueryRoute<LimitParams, service::QueryOutcome> kOldest{
    "/api/v1/oldest",
    "GET /oldest error",
    read_limit_params,
    [](const logging::SpanContext* spans, const LimitParams& p) {
      LK_DEBUG_IN(spans, kTarget, "GET /oldest request", {"tag", p.of.tag}, {"type", p.of.type},
                  {"limit", p.limit});
    },
    nullptr,
    true,
    [](const service::AppState& app, service::StatsType type, const LimitParams& p,
       const logging::SpanContext* spans) {
      return service::query_oldest(app, type, p.of.tag, p.limit, spans);
    },
    records_answer};

// Dump takes no limit and passes false, so the whole tag's records are queried and a large result
// streams.
constexpr QueryRoute<TagParams, service::QueryOutcome> kDump{
    "/api/v1/dump",
    "GET /dump error",
    read_tag_params,
    [](const logging::SpanContext* spans, const TagParams& p) {
      LK_DEBUG_IN(spans, kTarget, "GET /dump request", {"tag", p.tag}, {"type", p.type});
    },
    nullptr,
    false,
    [](const service::AppState& app, service::StatsType type, const TagParams& p,
       const logging::SpanContext* spans) { return service::query_dump(app, type, p.tag, spans); },
    records_answer};

constexpr QueryRoute<SequenceParams, service::QueryOutcome> kSequence{
    "/api/v1/sequence",
    "GET /sequence error",
    read_sequence_params,
    [](const logging::SpanContext* spans, const SequenceParams& p) {
      LK_DEBUG_IN(spans, kTarget, "GET /sequence request", {"tag", p.of.tag}, {"type", p.of.type},
                  {"sequence", p.seq}, {"limit", p.limit},
                  {"params.direction", p.direction ? std::string_view(*p.direction) : "none"});
    },
    [](SequenceParams& p) -> std::optional<std::string> {
      // With no direction the range stays Forward. An unparseable one becomes a 400 carrying
      // parse_direction's text, sent before the type is checked.
      if (!p.direction) return std::nullopt;
      auto d = service::parse_direction(*p.direction);
      if (!d) return d.error();
      p.parsed_direction = d.value();
      return std::nullopt;
    },
    true,
    [](const service::AppState& app, service::StatsType type, const SequenceParams& p,
       const logging::SpanContext* spans) {
      // With seq=10, limit=5 and no direction, the range is {10, 5, Forward}.
      const service::SequenceRange range{p.seq, p.limit, p.parsed_direction};
      return service::query_sequence(app, type, p.of.tag, range, spans);
    },
    records_answer};

constexpr QueryRoute<TagParams, service::StatusOutcome> kStatus{
    "/api/v1/status",
    "GET /status error",
    read_tag_params,
    [](const logging::SpanContext* spans, const TagParams& p) {
      LK_DEBUG_IN(spans, kTarget, "GET /status request", {"tag", p.tag}, {"type", p.type});
    },
    nullptr,
    false,
    [](const service::AppState& app, service::StatsType type, const TagParams& p,
       const logging::SpanContext* spans) {
      return service::query_status(app, type, p.tag, spans);
    },
    [](service::StatusOutcome&& outcome, const TagParams& p, const logging::SpanContext*) {
      // Status has its own formatter, which takes the tag and type text so that they can appear in
      // the document.
      return Response::json(200, service::format_status_result(outcome, p.tag, p.type));
    }};

}  // namespace

void add_rest_routes(http::Router& router, service::SharedAppState state) {
  router.route(verb::get, "/health", health);
  service::register_metrics();
  // The collect route's timeouts are counted with its other rejections, under
  // CollectRejection::Timeout.
  router
      .route(verb::post, "/api/v1/collect",
             [state](http::RequestContext& ctx) { return collect(state, ctx); })
      .count_timeouts(service::collect_rejected(service::CollectRejection::Timeout));
  // Each call instantiates serve_query for one row; the rows are namespace-scope constexpr
  // objects, so they can serve as reference template arguments.
  add_query_route<kTags>(router, state);
  add_query_route<kLatest>(router, state);
  add_query_route<kOldest>(router, state);
  add_query_route<kDump>(router, state);
  add_query_route<kSequence>(router, state);
  add_query_route<kStatus>(router, state);
  add_watch_routes(router, state);
  add_window_routes(router, state);
  add_batch_routes(router, state);
  add_openapi_routes(router);
  add_metrics_routes(router, state);
}

}  // namespace larkspur::handlers
