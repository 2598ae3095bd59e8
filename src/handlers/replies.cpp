/*
 * Builds the answers that the API route handlers share: JSON error bodies, 503s with an optional
 * Retry-After, and query documents that are streamed once a result holds more than 512 records. It
 * also validates the collect payload, counting each rejection by its cause. It reads the tag and
 * type query parameters and checks the stats type, logging each refusal at DEBUG under the route's
 * own line.
 */
#include "handlers/replies.hpp"

#include <boost/beast/http/field.hpp>

#include "json/utf8.hpp"
#include "service/documents.hpp"
#include "service/service_metrics.hpp"
#include "util/json_text.hpp"

namespace larkspur::handlers {

namespace {

// Query results above this many records are streamed piece by piece instead of built whole.
constexpr std::size_t kStreamRecordsAbove = 512;

}  // namespace

http::Response error_response(unsigned status, std::string_view message) {
  // The message is appended as a JSON string value, so the body keeps the shape {"error":"..."}
  // whatever text it carries.
  std::string body = "{\"error\":";
  util::append_json_string(body, message);
  body.push_back('}');
  return http::Response::json(status, std::move(body));
}

http::Response overloaded_response(const service::AppState& state, std::string_view message) {
  http::Response r = error_response(503, message);
  // A setting of 0 leaves the header out; a setting of 5 adds "Retry-After: 5".
  if (state.retry_after_secs > 0) {
    r.headers.emplace_back("Retry-After", std::to_string(state.retry_after_secs));
  }
  return r;
}

http::Response query_document(service::QueryOutcome&& outcome) {
  // Only a Records outcome with more than 512 records is streamed: 513 records go out as pieces,
  // while 512 records, or any other outcome, are formatted whole.
  if (const auto* recs = std::get_if<service::Records>(&outcome);
      recs != nullptr && recs->count > kStreamRecordsAbove) {
    http::Response r;
    r.status = 200;
    r.headers.emplace_back("Content-Type", "application/json");
    r.chunks = service::query_result_pieces(std::move(outcome));
    return r;
  }
  return http::Response::json(200, service::format_query_result(outcome));
}

std::string_view content_type_text(const http::RequestContext& ctx) {
  auto it = ctx.request.find(boost::beast::http::field::content_type);
  if (it == ctx.request.end()) return {};
  const std::string_view value = it->value();
  // A single byte outside printable ASCII or tab makes the whole value count as absent, so collect
  // treats it like a missing header.
  for (char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (!((c >= 0x20 && c <= 0x7E) || c == '\t')) return {};
  }
  return value;
}

util::Result<models::StatsPayload> validated_payload(std::string_view body,
                                                     const logging::SpanContext* spans) {
  // The parser accepts only valid UTF-8, so the body is checked for it (and the answer worded
  // for it) only once the parser has refused it.
  auto parsed = models::parse_stats_payload(body);
  if (parsed) return parsed;
  // An empty detail means the body is valid UTF-8, so the parser's own error is what gets
  // reported.
  if (std::string detail = json::utf8_error_detail(body); !detail.empty()) {
    LK_DEBUG_IN(spans, kTarget, "Rejecting payload: body is not valid UTF-8: " + detail);
    service::collect_rejected(service::CollectRejection::NotUtf8).inc();
    return util::Err{"request body is not valid UTF-8: " + detail};
  }
  LK_DEBUG_IN(spans, kTarget, "Rejecting payload: " + parsed.error());
  service::collect_rejected(service::CollectRejection::InvalidPayload).inc();
  return parsed;
}

util::Result<TypeParams> read_type_params(const http::Query& q) {
  auto type = http::query_text(q, "type");
  if (!type) return util::Err{type.error()};
  return TypeParams{std::move(type.value())};
}

util::Result<TagParams> read_tag_params(const http::Query& q) {
  auto tag = http::query_text(q, "tag");
  // The tag is read before the type, so a request that lacks both reports the tag.
  if (!tag) return util::Err{tag.error()};
  auto type = read_type_params(q);
  if (!type) return util::Err{type.error()};
  return TagParams{std::move(tag.value()), std::move(type->type)};
}

util::Result<service::StatsType> checked_type(const http::RequestContext& ctx,
                                              std::string_view error_line, std::string_view type,
                                              std::optional<std::uint64_t> limit) {
  auto checked = service::checked_stats_type(type, limit);
  // The route's error_line is logged only on a refusal; a valid type passes through silently.
  if (!checked) LK_DEBUG_IN(ctx.span_ptr(), kTarget, error_line, {"error", checked.error()});
  return checked;
}

}  // namespace larkspur::handlers
