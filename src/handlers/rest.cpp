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
  const service::InsertOutcome outcome = co_await service::insert_record(
      *state, std::move(std::get<models::StatsPayload>(checked)), spans);
  co_return collect_response(*state, outcome, spans);
}

// ---- Query parameters: one struct per shape of route, read in the order their errors are
// reported; a failure is the description for http::query_error_response. ----

struct TypeParams {  // tags
  std::string type;
};
struct TagParams {  // dump, status
  std::string tag, type;
};
struct LimitParams {  // latest, oldest
  TagParams of;
  std::uint64_t limit = 1;
};
struct SequenceParams {
  TagParams of;
  std::uint64_t seq = 0;
  std::uint64_t limit = 1;
  std::optional<std::string> direction;
};

util::Result<TypeParams> read_type_params(const http::Query& q) {
  auto type = http::query_text(q, "type");
  if (!type) return util::Err{type.error()};
  return TypeParams{std::move(type.value())};
}

util::Result<TagParams> read_tag_params(const http::Query& q) {
  auto tag = http::query_text(q, "tag");
  if (!tag) return util::Err{tag.error()};
  auto type = read_type_params(q);
  if (!type) return util::Err{type.error()};
  return TagParams{std::move(tag.value()), std::move(type->type)};
}

util::Result<LimitParams> read_limit_params(const http::Query& q) {
  auto of = read_tag_params(q);
  if (!of) return util::Err{of.error()};
  auto limit = http::query_u64(q, "limit", 1);
  if (!limit) return util::Err{limit.error()};
  return LimitParams{std::move(of.value()), limit.value()};
}

util::Result<SequenceParams> read_sequence_params(const http::Query& q) {
  auto of = read_tag_params(q);
  if (!of) return util::Err{of.error()};
  auto seq = http::query_u64(q, "seq", std::nullopt);
  if (!seq) return util::Err{seq.error()};
  auto limit = http::query_u64(q, "limit", 1);
  if (!limit) return util::Err{limit.error()};
  std::optional<std::string> direction;
  if (auto d = q.get("direction")) direction = std::string(*d);
  return SequenceParams{std::move(of.value()), seq.value(), limit.value(), std::move(direction)};
}

// Reads a route's parameters with `read`; on failure, the framework's 400 answer.
template <class Read>
auto read_params(const http::RequestContext& ctx, Read read)
    -> std::variant<typename std::invoke_result_t<Read, const http::Query&>::value_type, Response> {
  auto params = read(http::Query::parse(ctx.query()));
  if (!params) return http::query_error_response(params.error());
  return std::move(params).value();
}

// The stats type of a request whose values pass the checks; a failure is logged as the route's
// error line.
util::Result<service::StatsType> checked_type(const http::RequestContext& ctx,
                                              std::string_view error_line, std::string_view type,
                                              std::optional<std::uint64_t> limit = std::nullopt) {
  auto checked = service::checked_stats_type(type, limit);
  if (!checked) LK_DEBUG_IN(ctx.span_ptr(), kTarget, error_line, {"error", checked.error()});
  return checked;
}

awaitable<Response> tags(service::SharedAppState state, http::RequestContext& ctx) {
  auto read = read_params(ctx, read_type_params);
  if (auto* failed = std::get_if<Response>(&read)) co_return std::move(*failed);
  const auto& p = std::get<TypeParams>(read);
  const auto* spans = ctx.span_ptr();
  LK_DEBUG_IN(spans, kTarget, "GET /tags request", {"type", p.type});
  const auto type = checked_type(ctx, "GET /tags error", p.type);
  if (!type) co_return error_response(400, type.error());
  auto outcome = co_await service::query_tags(*state, type.value(), spans);
  if (auto failure = storage_failure(*state, outcome)) co_return std::move(*failure);
  const auto& list = std::get<service::Tags>(outcome).tags;
  LK_DEBUG_IN(spans, kTarget, "GET /tags succeeded", {"count", list.size()});
  co_return Response::json(200, service::format_tags_result(list, p.type));
}

enum class EndQuery { Latest, Oldest };

awaitable<Response> end_query(service::SharedAppState state, http::RequestContext& ctx,
                              EndQuery which) {
  auto read = read_params(ctx, read_limit_params);
  if (auto* failed = std::get_if<Response>(&read)) co_return std::move(*failed);
  const auto& p = std::get<LimitParams>(read);
  const auto* spans = ctx.span_ptr();
  const bool latest = which == EndQuery::Latest;
  LK_DEBUG_IN(spans, kTarget, latest ? "GET /latest request" : "GET /oldest request",
              {"tag", p.of.tag}, {"type", p.of.type}, {"limit", p.limit});
  const auto type =
      checked_type(ctx, latest ? "GET /latest error" : "GET /oldest error", p.of.type, p.limit);
  if (!type) co_return error_response(400, type.error());
  auto query = latest ? service::query_latest(*state, type.value(), p.of.tag, p.limit, spans)
                      : service::query_oldest(*state, type.value(), p.of.tag, p.limit, spans);
  auto outcome = co_await std::move(query);
  if (auto failure = storage_failure(*state, outcome)) co_return std::move(*failure);
  co_return query_document(std::move(outcome));
}

awaitable<Response> dump(service::SharedAppState state, http::RequestContext& ctx) {
  auto read = read_params(ctx, read_tag_params);
  if (auto* failed = std::get_if<Response>(&read)) co_return std::move(*failed);
  const auto& p = std::get<TagParams>(read);
  const auto* spans = ctx.span_ptr();
  LK_DEBUG_IN(spans, kTarget, "GET /dump request", {"tag", p.tag}, {"type", p.type});
  const auto type = checked_type(ctx, "GET /dump error", p.type);
  if (!type) co_return error_response(400, type.error());
  auto outcome = co_await service::query_dump(*state, type.value(), p.tag, spans);
  if (auto failure = storage_failure(*state, outcome)) co_return std::move(*failure);
  co_return query_document(std::move(outcome));
}

awaitable<Response> sequence(service::SharedAppState state, http::RequestContext& ctx) {
  auto read = read_params(ctx, read_sequence_params);
  if (auto* failed = std::get_if<Response>(&read)) co_return std::move(*failed);
  const auto& p = std::get<SequenceParams>(read);
  const auto* spans = ctx.span_ptr();
  LK_DEBUG_IN(spans, kTarget, "GET /sequence request", {"tag", p.of.tag}, {"type", p.of.type},
              {"sequence", p.seq}, {"limit", p.limit},
              {"params.direction", p.direction ? std::string_view(*p.direction) : "none"});
  service::SequenceRange range{p.seq, p.limit, storage::Direction::Forward};
  if (p.direction) {
    auto d = service::parse_direction(*p.direction);
    if (!d) co_return error_response(400, d.error());
    range.direction = d.value();
  }
  const auto type = checked_type(ctx, "GET /sequence error", p.of.type, p.limit);
  if (!type) co_return error_response(400, type.error());
  auto outcome = co_await service::query_sequence(*state, type.value(), p.of.tag, range, spans);
  if (auto failure = storage_failure(*state, outcome)) co_return std::move(*failure);
  co_return query_document(std::move(outcome));
}

awaitable<Response> status(service::SharedAppState state, http::RequestContext& ctx) {
  auto read = read_params(ctx, read_tag_params);
  if (auto* failed = std::get_if<Response>(&read)) co_return std::move(*failed);
  const auto& p = std::get<TagParams>(read);
  const auto* spans = ctx.span_ptr();
  LK_DEBUG_IN(spans, kTarget, "GET /status request", {"tag", p.tag}, {"type", p.type});
  const auto type = checked_type(ctx, "GET /status error", p.type);
  if (!type) co_return error_response(400, type.error());
  auto outcome = co_await service::query_status(*state, type.value(), p.tag, spans);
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
    return end_query(state, ctx, EndQuery::Latest);
  });
  router.route(verb::get, "/api/v1/oldest", [state](http::RequestContext& ctx) {
    return end_query(state, ctx, EndQuery::Oldest);
  });
  router.route(verb::get, "/api/v1/dump",
               [state](http::RequestContext& ctx) { return dump(state, ctx); });
  router.route(verb::get, "/api/v1/sequence",
               [state](http::RequestContext& ctx) { return sequence(state, ctx); });
  router.route(verb::get, "/api/v1/status",
               [state](http::RequestContext& ctx) { return status(state, ctx); });
}

}  // namespace larkspur::handlers
