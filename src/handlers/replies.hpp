// What every API route handler shares: JSON error answers, the answers to overload and storage
// failures, query documents (streamed when large), the collect payload's validation, and the
// query-parameter structs with their readers. Pure functions apart from DEBUG log lines (target
// larkspur::handlers); safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "http/query.hpp"
#include "http/request_context.hpp"
#include "models/stats.hpp"
#include "service/app_state.hpp"
#include "service/outcomes.hpp"
#include "service/query_service.hpp"
#include "util/result.hpp"

namespace larkspur::handlers {

inline constexpr std::string_view kTarget = "larkspur::handlers";

// The body limit of the API routes (a collect payload, or one line of a batch): the router's.
inline constexpr std::size_t kApiBodyLimit = 1024;

// The texts of the failures every insert and query may meet.
inline constexpr std::string_view kOverloadedText = "server overloaded";
inline constexpr std::string_view kStorageErrorText = "internal storage error";

// {"error":"<message>"} with `status`.
http::Response error_response(unsigned status, std::string_view message);

// 503 {"error":"<message>"}, with Retry-After when the configuration advises one.
http::Response overloaded_response(const service::AppState& state, std::string_view message);

// Busy (503 "server overloaded") and StorageError (500 "internal storage error") are answered
// here; nullopt means the outcome goes to its formatter.
template <class Outcome>
std::optional<http::Response> storage_failure(const service::AppState& state, const Outcome& o) {
  if (std::holds_alternative<service::Busy>(o)) {
    return overloaded_response(state, kOverloadedText);
  }
  if (std::holds_alternative<service::StorageError>(o)) {
    return error_response(500, kStorageErrorText);
  }
  return std::nullopt;
}

// 200 with the query document; more than 512 records are written while they are sent.
// REQUIRES: not Busy or StorageError.
http::Response query_document(service::QueryOutcome&& outcome);

// The Content-Type header's value, or empty when it is absent or not visible text.
std::string_view content_type_text(const http::RequestContext& ctx);

// One stats payload as collect validates a body: the payload, or the 400 answer's text (logged
// at DEBUG "Rejecting payload: ..."). A text that is not valid UTF-8 is answered
// "request body is not valid UTF-8: <detail>".
util::Result<models::StatsPayload> validated_payload(std::string_view body,
                                                     const logging::SpanContext* spans);

// ---- Query parameters: one struct per shape of route, read in the order their errors are
// reported; a failure is the description for http::query_error_response. ----

struct TypeParams {
  std::string type;
};
struct TagParams {
  std::string tag, type;
};

util::Result<TypeParams> read_type_params(const http::Query& q);
util::Result<TagParams> read_tag_params(const http::Query& q);

// Reads a route's parameters with `read`; on failure, the framework's 400 answer.
template <class Read>
auto read_params(const http::RequestContext& ctx, Read read)
    -> std::variant<typename std::invoke_result_t<Read, const http::Query&>::value_type,
                    http::Response> {
  auto params = read(http::Query::parse(ctx.query()));
  if (!params) return http::query_error_response(params.error());
  return std::move(params).value();
}

// The stats type of a request whose values pass the checks (service::checked_stats_type); a
// failure is logged as the route's `error_line` with the field `error`.
util::Result<service::StatsType> checked_type(const http::RequestContext& ctx,
                                              std::string_view error_line, std::string_view type,
                                              std::optional<std::uint64_t> limit = std::nullopt);

}  // namespace larkspur::handlers
