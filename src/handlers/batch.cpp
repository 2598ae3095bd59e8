/*
 * Handles POST /api/v1/collect/batch. It checks the media type and then reads the body under
 * kBatchBodyLimit. It splits the body into non-empty lines and validates each line with
 * validated_payload, as single collect validates its body. All valid payloads go to one
 * insert_batch call, and payload_lines maps each outcome back to the line it came from. The reply
 * is one JSON document with a result per line, and each refusal is counted under its
 * CollectRejection reason.
 */
#include "handlers/batch.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/verb.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "handlers/replies.hpp"
#include "service/documents.hpp"
#include "service/query_service.hpp"
#include "service/service_metrics.hpp"
#include "util/json_text.hpp"
#include "util/strings.hpp"

namespace larkspur::handlers {

namespace {

using boost::asio::awaitable;
using http::Response;

// The non-empty lines of `body`, each without its "\n" and a "\r" before it; stops once there
// are more than `max_lines`.
std::vector<std::string_view> batch_lines(std::string_view body, std::size_t max_lines) {
  std::vector<std::string_view> lines;
  // Using `<=` lets one line past `max_lines` be collected, so the caller can tell "too many" from
  // "exactly the maximum". For example, with a maximum of 2, three lines come back and are
  // refused. Scanning also stops there instead of splitting the whole body.
  while (!body.empty() && lines.size() <= max_lines) {
    const auto end = body.find('\n');
    std::string_view line = body.substr(0, end);
    body = end == std::string_view::npos ? std::string_view{} : body.substr(end + 1);
    // Accepts CRLF endings. A line holding only "\r" becomes empty and is skipped, like a blank
    // line.
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

// One line's result: the collect answer's document for a stored record, else the error text.
struct LineResult {
  // When stored, `text` is an already formatted JSON document and is spliced in raw. Otherwise
  // `text` is an error message that batch_response quotes as a JSON string.
  bool stored = false;
  std::string text;
};

// The error text collect answers for `outcome` (not Inserted).
std::string insert_failure_text(const service::InsertOutcome& outcome) {
  // Only CapacityExceeded carries a tag for its wording. Busy reads as overload, and any other
  // outcome reads as a storage error.
  if (const auto* cap = std::get_if<service::CapacityExceeded>(&outcome)) {
    return service::storage_full_text(cap->tag);
  }
  if (std::holds_alternative<service::Busy>(outcome)) return std::string(kOverloadedText);
  return std::string(kStorageErrorText);
}

// {"accepted":a,"rejected":r,"results":[...]}; with Retry-After when a line met an answer collect
// gives as 503 (overload or the tag limit).
Response batch_response(const service::AppState& state, const std::vector<LineResult>& results,
                        bool unavailable) {
  std::size_t accepted = 0;
  // rejected is computed as total minus accepted, so it counts validation failures and insert
  // failures alike.
  for (const auto& r : results) accepted += r.stored ? 1 : 0;
  std::string body = "{\"accepted\":";
  util::append_uint(body, accepted);
  body += ",\"rejected\":";
  util::append_uint(body, results.size() - accepted);
  body += ",\"results\":[";
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (i > 0) body.push_back(',');
    if (results[i].stored) {
      body += results[i].text;
    } else {
      body += "{\"error\":";
      util::append_json_string(body, results[i].text);
      body.push_back('}');
    }
  }
  body += "]}";
  // The status is 200 even when every line failed; the per-line errors are in the body.
  Response r = Response::json(200, std::move(body));
  // Retry-After is sent only when some line met Busy or CapacityExceeded and a positive retry
  // delay is configured.
  if (unavailable && state.retry_after_secs > 0) {
    r.headers.emplace_back("Retry-After", std::to_string(state.retry_after_secs));
  }
  return r;
}

void rejected(service::CollectRejection reason) { service::collect_rejected(reason).inc(); }

// Whether `content_type` names the media type application/x-ndjson: compared whole and without
// regard to case, parameters ("; charset=utf-8") allowed.
bool is_ndjson(std::string_view content_type) {
  // When there is no ';', find gives npos and substr keeps the whole value. For example,
  // "Application/X-NDJSON ; charset=utf-8" trims to "Application/X-NDJSON", which matches.
  return boost::beast::iequals(util::trim_ows(content_type.substr(0, content_type.find(';'))),
                               "application/x-ndjson");
}

awaitable<Response> collect_batch(service::SharedAppState state, http::RequestContext& ctx) {
  const auto* spans = ctx.span_ptr();
  const std::string_view content_type = content_type_text(ctx);
  // The media type is checked before the body is read, so a wrong type is refused without reading
  // it.
  if (!is_ndjson(content_type)) {
    LK_DEBUG_IN(spans, kTarget, "Rejecting batch: Content-Type must be application/x-ndjson",
                {"content_type", content_type});
    rejected(service::CollectRejection::UnsupportedMediaType);
    co_return error_response(415, "Content-Type must be application/x-ndjson");
  }
  const bool complete = co_await ctx.read_body();
  if (!complete) {
    // An incomplete read that is not due to the limit gets body_unread_response rather than 413.
    if (!ctx.body_over_limit) co_return http::body_unread_response(ctx);
    LK_DEBUG_IN(spans, kTarget, "Rejecting batch: body over the limit");
    rejected(service::CollectRejection::BodyTooLarge);
    co_return error_response(413,
                             "batch body exceeds " + std::to_string(kBatchBodyLimit) + " bytes");
  }
  const std::string& body = ctx.request.body();
  const std::vector<std::string_view> lines = batch_lines(body, kBatchMaxLines);
  LK_DEBUG_IN(spans, kTarget,
              "Received request in collect batch handler, body size: " +
                  std::to_string(body.size()) + " bytes",
              {"lines", lines.size()});
  // batch_lines returns kBatchMaxLines + 1 lines when the body holds more, which lands here.
  if (lines.size() > kBatchMaxLines) {
    LK_DEBUG_IN(spans, kTarget, "Rejecting batch: too many lines");
    rejected(service::CollectRejection::BodyTooLarge);
    co_return error_response(413, "batch exceeds " + std::to_string(kBatchMaxLines) + " lines");
  }

  // Each line is checked as collect checks its body; the valid ones are inserted together.
  std::vector<LineResult> results(lines.size());
  std::vector<models::StatsPayload> payloads;
  std::vector<std::size_t> payload_lines;
  payloads.reserve(lines.size());
  payload_lines.reserve(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Each line keeps the single-collect body limit, and the text of that refusal becomes the
    // line's error.
    if (lines[i].size() > kApiBodyLimit) {
      rejected(service::CollectRejection::BodyTooLarge);
      results[i].text = http::body_limit_response().body;
      continue;
    }
    auto payload = validated_payload(lines[i], spans);
    if (!payload) {
      results[i].text = std::move(payload.error());
      continue;
    }
    payloads.push_back(std::move(payload.value()));
    // payload_lines[k] is the line index of payloads[k]; the loop below reads outcomes[k] as the
    // answer for that payload.
    payload_lines.push_back(i);
  }
  const std::vector<service::InsertOutcome> outcomes =
      co_await service::insert_batch(*state, std::move(payloads), spans);

  bool unavailable = false;
  for (std::size_t k = 0; k < outcomes.size(); ++k) {
    LineResult& r = results[payload_lines[k]];
    if (std::holds_alternative<service::Inserted>(outcomes[k])) {
      r.stored = true;
      r.text = service::format_collect_result(outcomes[k]);
      continue;
    }
    // Once set, `unavailable` stays set for the rest of the outcomes.
    unavailable = unavailable || std::holds_alternative<service::Busy>(outcomes[k]) ||
                  std::holds_alternative<service::CapacityExceeded>(outcomes[k]);
    r.text = insert_failure_text(outcomes[k]);
  }
  Response answer = batch_response(*state, results, unavailable);
  LK_DEBUG_IN(spans, kTarget, "Collect batch done", {"lines", results.size()});
  co_return answer;
}

}  // namespace

void add_batch_routes(http::Router& router, service::SharedAppState state) {
  // ByHandler leaves reading the body to collect_batch through ctx.read_body, capped at
  // kBatchBodyLimit. Timeouts on this route are counted under the Timeout rejection.
  router
      .route(
          boost::beast::http::verb::post, "/api/v1/collect/batch",
          [state](http::RequestContext& ctx) { return collect_batch(state, ctx); },
          http::BodyRead::ByHandler, kBatchBodyLimit)
      .count_timeouts(service::collect_rejected(service::CollectRejection::Timeout));
}

}  // namespace larkspur::handlers
