#include "mcp_server/tools.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <variant>

#include "logging/log.hpp"
#include "mcp_server/mcp_metrics.hpp"
#include "models/stats.hpp"
#include "service/documents.hpp"
#include "service/query_service.hpp"
#include "service/service_metrics.hpp"
#include "service/window_bounds.hpp"
#include "util/time.hpp"

namespace larkspur::mcp_server {

namespace {

constexpr std::string_view kTarget = "larkspur::mcp_server";
constexpr std::string_view kBusyMessage = "server overloaded, try again later";
constexpr std::string_view kStorageErrorMessage = "internal storage error";
// Bytes of a query document produced at a time; escaped, about as many bytes of response text.
constexpr std::size_t kDocumentPieceBytes = 32 * 1024;

using boost::asio::awaitable;
using nlohmann::json;

// The `arguments` object of a call; every argument is absent when it is missing or not an object.
class Arguments {
 public:
  explicit Arguments(const json* object) : object_(object) {}

  // Present only when the member holds a JSON string (the empty string included).
  std::optional<std::string> text(const char* name) const {
    const json* v = member(name);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
  }

  // Present only when the member holds an integer from 0 to 2^64-1 written without fraction or
  // exponent (the reader keeps those as floating point).
  std::optional<std::uint64_t> integer(const char* name) const {
    const json* v = member(name);
    if (v == nullptr) return std::nullopt;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    if (v->is_number_integer() && v->get<std::int64_t>() >= 0) {
      return static_cast<std::uint64_t>(v->get<std::int64_t>());
    }
    return std::nullopt;
  }

  // True when the member exists and is not null: an optional argument given with a value that
  // text() or integer() does not take is then of the wrong type.
  bool given(const char* name) const {
    const json* v = member(name);
    return v != nullptr && !v->is_null();
  }

 private:
  const json* member(const char* name) const {
    if (object_ == nullptr || !object_->is_object()) return nullptr;
    auto it = object_->find(name);
    return it == object_->end() ? nullptr : &*it;
  }

  const json* object_;
};

std::string missing(std::string_view name) {
  return "missing required argument: " + std::string(name);
}

// ---- What every tool reads first. ----

// The arguments a tool opens with, each required, in this order: `tag` (tools about one tag),
// then `type` (every tool but collect). The type is checked (service::checked_stats_type) only
// once the tool has read its own arguments.
enum class Takes : std::uint8_t { Nothing, Type, TagAndType };
struct Subject {
  std::string tag;   // empty unless the tool takes TagAndType
  std::string type;  // as given; empty when the tool takes Nothing
};

util::Result<Subject> read_subject(const Arguments& args, Takes takes) {
  Subject s;
  if (takes == Takes::TagAndType) {
    auto tag = args.text("tag");
    if (!tag) return util::Err{missing("tag")};
    s.tag = std::move(*tag);
  }
  if (takes != Takes::Nothing) {
    auto type = args.text("type");
    if (!type) return util::Err{missing("type")};
    s.type = std::move(*type);
  }
  return s;
}

// The message for an outcome the tools do not turn into a document, or nullopt.
template <class Outcome>
std::optional<std::string_view> failure_message(const Outcome& outcome) {
  if (std::holds_alternative<service::Busy>(outcome)) return kBusyMessage;
  if (std::holds_alternative<service::StorageError>(outcome)) return kStorageErrorMessage;
  return std::nullopt;
}

// Query documents can hold a whole buffer of records: they are written while they are sent,
// from the records the outcome holds, rather than built first.
JsonRpcResponse query_answer(JsonRpcId id, service::QueryOutcome outcome) {
  if (auto message = failure_message(outcome)) return tool_error(std::move(id), *message);
  return JsonRpcResponse::streamed_tool_success(
      std::move(id), service::query_result_pieces(std::move(outcome), kDocumentPieceBytes));
}

// ---- Tools. Each reads its own arguments and runs its checks in order, then one service call.
// A service call picked by a condition is awaited afterwards: GCC 12 miscompiles co_await inside
// a conditional expression. ----

awaitable<JsonRpcResponse> run_collect(ToolContext context, Arguments args, Subject, JsonRpcId id) {
  if (!context.allow_collect) {
    co_return tool_error(
        std::move(id),
        "collect is disabled via configuration (set mcp.allow_collect=true to enable)");
  }
  auto payload_text = args.text("payload");
  if (!payload_text) co_return tool_error(std::move(id), missing("payload"));
  auto payload = models::parse_stats_payload(*payload_text);
  if (!payload) {
    service::collect_rejected(service::CollectRejection::InvalidPayload).inc();
    co_return tool_error(std::move(id), payload.error());
  }
  auto outcome = co_await service::insert_record(*context.app, std::move(payload).value());
  if (auto* full = std::get_if<service::CapacityExceeded>(&outcome)) {
    co_return tool_error(std::move(id), service::storage_full_text(full->tag));
  }
  if (auto message = failure_message(outcome)) co_return tool_error(std::move(id), *message);
  co_return tool_success(std::move(id), service::format_collect_result(outcome));
}

awaitable<JsonRpcResponse> run_list_tags(ToolContext context, Arguments, Subject s, JsonRpcId id) {
  const auto type = service::checked_stats_type(s.type);
  if (!type) co_return tool_error(std::move(id), type.error());
  auto outcome = co_await service::query_tags(*context.app, type.value());
  if (auto message = failure_message(outcome)) co_return tool_error(std::move(id), *message);
  co_return tool_success(
      std::move(id), service::format_tags_result(std::get<service::Tags>(outcome).tags, s.type));
}

// get_latest and get_oldest: the service's query_latest or query_oldest.
template <auto Query>
awaitable<JsonRpcResponse> run_end_query(ToolContext context, Arguments args, Subject s,
                                         JsonRpcId id) {
  const std::uint64_t limit = args.integer("limit").value_or(1);
  const auto type = service::checked_stats_type(s.type, limit);
  if (!type) co_return tool_error(std::move(id), type.error());
  auto outcome = co_await Query(*context.app, type.value(), std::move(s.tag), limit, nullptr);
  co_return query_answer(std::move(id), std::move(outcome));
}

awaitable<JsonRpcResponse> run_dump(ToolContext context, Arguments, Subject s, JsonRpcId id) {
  const auto type = service::checked_stats_type(s.type);
  if (!type) co_return tool_error(std::move(id), type.error());
  auto outcome = co_await service::query_dump(*context.app, type.value(), std::move(s.tag));
  co_return query_answer(std::move(id), std::move(outcome));
}

awaitable<JsonRpcResponse> run_sequence(ToolContext context, Arguments args, Subject s,
                                        JsonRpcId id) {
  auto seq = args.integer("seq");
  if (!seq) co_return tool_error(std::move(id), missing("seq"));
  auto direction = service::parse_direction(args.text("direction").value_or("forward"));
  if (!direction) co_return tool_error(std::move(id), direction.error());
  const service::SequenceRange range{*seq, args.integer("limit").value_or(1), direction.value()};
  const auto type = service::checked_stats_type(s.type, range.limit);
  if (!type) co_return tool_error(std::move(id), type.error());
  auto outcome =
      co_await service::query_sequence(*context.app, type.value(), std::move(s.tag), range);
  co_return query_answer(std::move(id), std::move(outcome));
}

awaitable<JsonRpcResponse> run_status(ToolContext context, Arguments, Subject s, JsonRpcId id) {
  const auto type = service::checked_stats_type(s.type);
  if (!type) co_return tool_error(std::move(id), type.error());
  auto outcome = co_await service::query_status(*context.app, type.value(), s.tag);
  if (auto message = failure_message(outcome)) co_return tool_error(std::move(id), *message);
  co_return tool_success(std::move(id), service::format_status_result(outcome, s.tag, s.type));
}

// get_range and get_summary: from, to, limit (get_range), then the type's value. Unlike the
// record tools, which read a wrongly typed optional argument as absent, these refuse one: a limit
// of "5" or -1 read as "no limit" would answer a whole ring. A null member is absent.
struct WindowArguments {
  service::StatsType type;
  storage::Window window;
  std::uint64_t limit = UINT64_MAX;  // absent: no limit
};
enum class TakesLimit : bool { No, Yes };
util::Result<WindowArguments> window_arguments(const Arguments& args, const Subject& s,
                                               TakesLimit takes_limit) {
  auto from = args.text("from");
  if (!from && args.given("from")) return util::Err{"from must be a string"};
  auto to = args.text("to");
  if (!to && args.given("to")) return util::Err{"to must be a string"};
  auto anchor = args.text("anchor");
  if (!anchor && args.given("anchor")) return util::Err{"anchor must be a string"};
  auto window = service::parse_window(from, to, anchor, util::wall_clock_nanos());
  if (!window) return util::Err{window.error()};
  auto limit = takes_limit == TakesLimit::Yes ? args.integer("limit") : std::nullopt;
  if (takes_limit == TakesLimit::Yes && !limit && args.given("limit")) {
    return util::Err{"limit must be a non-negative 64-bit integer"};
  }
  const auto type = service::checked_stats_type(s.type);
  if (!type) return util::Err{type.error()};
  return WindowArguments{type.value(), window.value(), limit.value_or(UINT64_MAX)};
}

awaitable<JsonRpcResponse> run_range(ToolContext context, Arguments args, Subject s, JsonRpcId id) {
  auto checked = window_arguments(args, s, TakesLimit::Yes);
  if (!checked) co_return tool_error(std::move(id), checked.error());
  const WindowArguments& a = checked.value();
  auto outcome =
      co_await service::query_range(*context.app, a.type, std::move(s.tag), a.window, a.limit);
  co_return query_answer(std::move(id), std::move(outcome));
}

awaitable<JsonRpcResponse> run_summary(ToolContext context, Arguments args, Subject s,
                                       JsonRpcId id) {
  auto checked = window_arguments(args, s, TakesLimit::No);
  if (!checked) co_return tool_error(std::move(id), checked.error());
  const WindowArguments& a = checked.value();
  auto outcome = co_await service::query_summary(*context.app, a.type, std::move(s.tag), a.window);
  if (auto message = failure_message(outcome)) co_return tool_error(std::move(id), *message);
  co_return tool_success(std::move(id),
                         service::format_summary_result(outcome, util::wall_clock_nanos()));
}

awaitable<JsonRpcResponse> run_overview(ToolContext context, Arguments args, Subject s,
                                        JsonRpcId id) {
  auto checked = window_arguments(args, s, TakesLimit::No);
  if (!checked) co_return tool_error(std::move(id), checked.error());
  const auto silent_after = args.integer("silent_after");
  if (!silent_after && args.given("silent_after")) {
    co_return tool_error(std::move(id), "silent_after must be a non-negative 64-bit integer");
  }
  const WindowArguments& a = checked.value();
  auto outcome = co_await service::query_overview(*context.app, a.type, a.window);
  if (auto message = failure_message(outcome)) co_return tool_error(std::move(id), *message);
  co_return tool_success(
      std::move(id),
      service::format_overview_result(outcome, s.type,
                                      silent_after.value_or(service::kDefaultSilentAfterSeconds),
                                      util::wall_clock_nanos()));
}

awaitable<JsonRpcResponse> run_series(ToolContext context, Arguments args, Subject s,
                                      JsonRpcId id) {
  auto checked = window_arguments(args, s, TakesLimit::No);
  if (!checked) co_return tool_error(std::move(id), checked.error());
  // A points of the wrong type is refused as one out of range.
  const auto points = args.integer("points");
  const std::uint64_t asked =
      args.given("points") ? points.value_or(0) : service::kDefaultSeriesPoints;
  if (auto refused = service::check_series_points(asked)) {
    co_return tool_error(std::move(id), *refused);
  }
  const WindowArguments& a = checked.value();
  auto outcome = co_await service::query_series(*context.app, a.type, std::move(s.tag), a.window,
                                                static_cast<std::uint32_t>(asked));
  if (auto message = failure_message(outcome)) co_return tool_error(std::move(id), *message);
  co_return tool_success(std::move(id),
                         service::format_series_result(outcome, util::wall_clock_nanos()));
}

// ---- The schemas of the tools' own arguments. ----

json limit_property() { return {{"type", "integer"}, {"minimum", 1}, {"default", 1}}; }

// A window bound's schema: `edge` is "Start" or "End".
json window_bound_property(std::string_view edge, std::string_view inclusion) {
  return {{"type", "string"},
          {"description",
           std::string(edge) + " of the time window (" + std::string(inclusion) +
               "), matched against record timestamps: an RFC 3339 timestamp such as "
               "\"2024-01-01T12:00:00Z\", or a duration back from the tag's newest record: "
               "-<n><unit> with unit s, m, h or d, such as \"-60s\" or \"-15m\". Default: " +
               (edge == "Start" ? "the oldest record held."
                                : "up to and including the newest record; with a relative from, "
                                  "the window ends at the newest record's timestamp "
                                  "(inclusive).")}};
}

json window_properties() {
  return {{"from", window_bound_property("Start", "inclusive")},
          {"to", window_bound_property("End", "exclusive")},
          {"anchor",
           {{"type", "string"},
            {"enum", {"newest", "now"}},
            {"description",
             "What relative bounds count back from: \"newest\" (default), each tag's newest "
             "record; \"now\", the service's clock, so that a probe that went silent shows "
             "an empty window rather than its last minute alive."}}}};
}

// ---- The tool table. ----

using Run = awaitable<JsonRpcResponse> (*)(ToolContext, Arguments, Subject, JsonRpcId);

// One tool. Its schema is the subject's arguments (`tag` and `type`, required, with the
// descriptions given here) and the tool's own (`own_properties`, of which `own_required` are
// required, after the subject's). `run` gets the subject read; it reads the rest.
struct Tool {
  std::string_view name;  // also the `tool` label of its call counters
  std::string_view description;
  Takes takes;
  std::string_view tag_description;   // the `tag` argument's description; empty: none
  std::string_view type_description;  // the `type` argument's description; empty: none
  json (*own_properties)();           // null: the subject's arguments only
  std::span<const std::string_view> own_required;
  Run run;
};

constexpr std::string_view kPayload[] = {"payload"};
constexpr std::string_view kSeq[] = {"seq"};
constexpr std::string_view kTagToQuery = "Tag to query";

// The catalogue, in tools/list order: the seven record tools, then the time-window tools.
constexpr std::array<Tool, 11> kTools{{
    {"collect",
     "Ingest a pinewren stats payload (ClientStats or ServerStats). Requires allow_collect=true "
     "in config.",
     Takes::Nothing, "", "",
     [] {
       return json{{"payload",
                    {{"type", "string"},
                     {"description",
                      "JSON string of the stats payload (must include tag, "
                      "timestamp, event fields)"}}}};
     },
     kPayload, run_collect},
    {"list_tags",
     "List all active tags for a given type.",
     Takes::Type,
     "",
     "Stats type to list tags for",
     nullptr,
     {},
     run_list_tags},
    {"get_latest",
     "Get the newest records for a tag.",
     Takes::TagAndType,
     kTagToQuery,
     "",
     [] {
       return json{{"limit", limit_property()}};
     },
     {},
     run_end_query<service::query_latest>},
    {"get_oldest",
     "Get the oldest records still in buffer for a tag.",
     Takes::TagAndType,
     "",
     "",
     [] {
       return json{{"limit", limit_property()}};
     },
     {},
     run_end_query<service::query_oldest>},
    {"dump_tag",
     "Dump all records currently in buffer for a tag.",
     Takes::TagAndType,
     "",
     "",
     nullptr,
     {},
     run_dump},
    {"get_sequence", "Get records by sequence number with optional range.", Takes::TagAndType, "",
     "",
     [] {
       return json{{"seq", {{"type", "integer"}, {"description", "Anchor sequence number"}}},
                   {"limit", limit_property()},
                   {"direction",
                    {{"type", "string"},
                     {"enum", json::array({"forward", "backward"})},
                     {"default", "forward"}}}};
     },
     kSeq, run_sequence},
    {"get_status",
     "Get aggregated counter totals for a tag.",
     Takes::TagAndType,
     "",
     "",
     nullptr,
     {},
     run_status},
    {"get_summary",
     "Summarise a tag over a time window instead of fetching its records: counter growth "
     "(sent, received, lost, ...; counted only while the agent's uptime rises), loss_ratio, "
     "RTT min/max/avg and p50/p95/p99 in nanoseconds, agent restarts and when the tag was last "
     "seen. Use from=\"-60s\" for the last minute. Answers {} when the tag or window is empty.",
     Takes::TagAndType,
     kTagToQuery,
     "",
     window_properties,
     {},
     run_summary},
    {"get_range",
     "Get the records of a tag whose timestamps lie in a time window [from, to), oldest first, "
     "in the same document as dump_tag. Prefer get_summary when figures are enough.",
     Takes::TagAndType,
     kTagToQuery,
     "",
     [] {
       json properties = window_properties();
       properties["limit"] = {
           {"type", "integer"},
           {"minimum", 0},
           {"description",
            "At most this many records, the oldest of the window first. Default: no limit."}};
       return properties;
     },
     {},
     run_range},
    {"get_overview",
     "List every active tag of a type with its record count, sequence range, last timestamp, "
     "last seen time, silent_seconds (since its last record, by the service's clock) and "
     "silent (beyond silent_after), and a summary of a window: by default its last 60 seconds "
     "(as get_summary with from=\"-60s\"). Which tags are active and how they are doing, in "
     "one call; e.g. the worst loss over 5 minutes with from=\"-5m\".",
     Takes::Type,
     "",
     "Stats type to overview",
     [] {
       json properties = window_properties();
       properties["silent_after"] = {
           {"type", "integer"},
           {"minimum", 0},
           {"description", "Seconds without a record after which a tag is silent. Default: 60."}};
       return properties;
     },
     {},
     run_overview},
    {"get_series",
     "Cut a tag's time window into equal buckets (points, default 600, at most 5000) and "
     "summarise each: records, counter growth, loss_ratio, restarts and, for client tags, RTT "
     "min/max/avg and p10/p25/p50/p75/p90 in nanoseconds. A consecutive pair of records counts "
     "in the bucket of its later record, so the buckets add up to get_summary's figures. "
     "Empty buckets have records 0. For when and how loss and latency changed over a window.",
     Takes::TagAndType,
     kTagToQuery,
     "",
     [] {
       json properties = window_properties();
       properties["points"] = {{"type", "integer"},
                               {"minimum", 1},
                               {"maximum", 5000},
                               {"default", 600},
                               {"description", "How many equal time buckets."}};
       return properties;
     },
     {},
     run_series},
}};

// An argument of the subject: {"type":"string"} with the description, if any, and `more`.
json subject_property(std::string_view description, json more = json::object()) {
  more["type"] = "string";
  if (!description.empty()) more["description"] = description;
  return more;
}

// The tool's tools/list entry.
json catalogue_entry(const Tool& tool) {
  json properties = tool.own_properties ? tool.own_properties() : json::object();
  json required = json::array();
  if (tool.takes == Takes::TagAndType) {
    properties["tag"] = subject_property(tool.tag_description);
    required.push_back("tag");
  }
  if (tool.takes != Takes::Nothing) {
    properties["type"] =
        subject_property(tool.type_description, {{"enum", json::array({"client", "server"})}});
    required.push_back("type");
  }
  for (std::string_view name : tool.own_required) required.push_back(name);
  return {{"name", tool.name},
          {"description", tool.description},
          {"inputSchema",
           {{"type", "object"}, {"properties", std::move(properties)}, {"required", required}}}};
}

// The call counters of kTools[i] at i, then those of names outside the catalogue ("unknown").
const std::array<ToolCalls, kTools.size() + 1>& call_counters() {
  static const auto counters = [] {
    std::array<ToolCalls, kTools.size() + 1> out;
    for (std::size_t i = 0; i < kTools.size(); ++i) out[i] = tool_calls(kTools[i].name);
    out.back() = tool_calls("unknown");
    return out;
  }();
  return counters;
}

json tool_result(std::string text, bool is_error) {
  return {{"content", json::array({{{"text", std::move(text)}, {"type", "text"}}})},
          {"isError", is_error}};
}

}  // namespace

JsonRpcResponse list_tools(JsonRpcId id) {
  json tools = json::array();
  for (const Tool& tool : kTools) tools.push_back(catalogue_entry(tool));
  return JsonRpcResponse::success(std::move(id), {{"tools", std::move(tools)}});
}

JsonRpcResponse tool_success(JsonRpcId id, std::string document) {
  return JsonRpcResponse::success(std::move(id), tool_result(std::move(document), false));
}

JsonRpcResponse tool_error(JsonRpcId id, std::string_view message) {
  return JsonRpcResponse::success(std::move(id),
                                  tool_result("Error: " + std::string(message), true));
}

awaitable<JsonRpcResponse> call_tool(ToolContext context, std::optional<json> params,
                                     JsonRpcId id) {
  std::string name;
  const json* arguments = nullptr;
  if (params && params->is_object()) {
    auto n = params->find("name");
    if (n != params->end() && n->is_string()) name = n->get<std::string>();
    auto a = params->find("arguments");
    if (a != params->end()) arguments = &*a;
  }
  LK_DEBUG(kTarget, "MCP tools/call dispatch", {"tool", name});
  const auto row = std::find_if(kTools.begin(), kTools.end(),
                                [&](const Tool& tool) { return tool.name == name; });
  const Arguments args(arguments);
  JsonRpcResponse response;
  if (row == kTools.end()) {
    response = JsonRpcResponse::error(std::move(id), kMethodNotFound, "Unknown tool: " + name);
  } else if (auto subject = read_subject(args, row->takes); !subject) {
    response = tool_error(std::move(id), subject.error());
  } else {
    response =
        co_await row->run(std::move(context), args, std::move(subject).value(), std::move(id));
  }
  const bool ok = !response.err && (response.streamed() || !response.result ||
                                    !response.result->value("isError", false));
  call_counters()[static_cast<std::size_t>(row - kTools.begin())].count(ok);
  co_return response;
}

void register_tool_metrics() { call_counters(); }

}  // namespace larkspur::mcp_server
