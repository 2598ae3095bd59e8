#include "mcp_server/tools.hpp"

#include <array>
#include <cstdint>
#include <utility>
#include <variant>

#include "logging/log.hpp"
#include "mcp_server/mcp_metrics.hpp"
#include "models/stats.hpp"
#include "service/documents.hpp"
#include "service/query_service.hpp"
#include "service/service_metrics.hpp"
#include "service/window_bounds.hpp"

namespace larkspur::mcp_server {

namespace {

constexpr std::string_view kTarget = "larkspur::mcp_server";
constexpr std::string_view kBusyMessage = "server overloaded, try again later";
constexpr std::string_view kStorageErrorMessage = "internal storage error";
// Bytes of a query document produced at a time; escaped, about as many bytes of response text.
constexpr std::size_t kDocumentPieceBytes = 32 * 1024;

using nlohmann::json;

json type_enum() { return json::array({"client", "server"}); }

json tool(std::string_view name, std::string_view description, json properties, json required) {
  return {{"name", name},
          {"description", description},
          {"inputSchema",
           {{"type", "object"}, {"properties", std::move(properties)}, {"required", required}}}};
}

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

// The time-window tools, after the seven above.
void append_window_tools(json& tools) {
  const json tag = {{"type", "string"}, {"description", "Tag to query"}};
  const json type = {{"type", "string"}, {"enum", type_enum()}};
  tools.push_back(tool(
      "get_summary",
      "Summarise a tag over a time window instead of fetching its records: counter growth "
      "(sent, received, lost, ...; counted only while the agent's uptime rises), loss_ratio, "
      "RTT min/max/avg and p50/p95/p99 in nanoseconds, agent restarts and when the tag was last "
      "seen. Use from=\"-60s\" for the last minute. Answers {} when the tag or window is empty.",
      {{"tag", tag},
       {"type", type},
       {"from", window_bound_property("Start", "inclusive")},
       {"to", window_bound_property("End", "exclusive")}},
      json::array({"tag", "type"})));
  tools.push_back(tool(
      "get_range",
      "Get the records of a tag whose timestamps lie in a time window [from, to), oldest first, "
      "in the same document as dump_tag. Prefer get_summary when figures are enough.",
      {{"tag", tag},
       {"type", type},
       {"from", window_bound_property("Start", "inclusive")},
       {"to", window_bound_property("End", "exclusive")},
       {"limit",
        {{"type", "integer"},
         {"minimum", 0},
         {"description",
          "At most this many records, the oldest of the window first. Default: no limit."}}}},
      json::array({"tag", "type"})));
  tools.push_back(tool(
      "get_overview",
      "List every active tag of a type with its record count, sequence range, last timestamp, "
      "last seen time and a summary of its last 60 seconds (as get_summary with from=\"-60s\"): "
      "which tags are active and how they are doing, in one call.",
      {{"type",
        {{"type", "string"}, {"enum", type_enum()}, {"description", "Stats type to overview"}}}},
      json::array({"type"})));
}

json catalogue() {
  const json plain_tag = {{"type", "string"}};
  const json plain_type = {{"type", "string"}, {"enum", type_enum()}};
  json tools = json::array();
  tools.push_back(tool(
      "collect",
      "Ingest a pinewren stats payload (ClientStats or ServerStats). Requires allow_collect=true "
      "in config.",
      {{"payload",
        {{"type", "string"},
         {"description",
          "JSON string of the stats payload (must include tag, timestamp, event fields)"}}}},
      json::array({"payload"})));
  tools.push_back(tool("list_tags", "List all active tags for a given type.",
                       {{"type",
                         {{"type", "string"},
                          {"enum", type_enum()},
                          {"description", "Stats type to list tags for"}}}},
                       json::array({"type"})));
  tools.push_back(tool("get_latest", "Get the newest records for a tag.",
                       {{"tag", {{"type", "string"}, {"description", "Tag to query"}}},
                        {"type", plain_type},
                        {"limit", limit_property()}},
                       json::array({"tag", "type"})));
  tools.push_back(tool("get_oldest", "Get the oldest records still in buffer for a tag.",
                       {{"tag", plain_tag}, {"type", plain_type}, {"limit", limit_property()}},
                       json::array({"tag", "type"})));
  tools.push_back(tool("dump_tag", "Dump all records currently in buffer for a tag.",
                       {{"tag", plain_tag}, {"type", plain_type}}, json::array({"tag", "type"})));
  tools.push_back(tool("get_sequence", "Get records by sequence number with optional range.",
                       {{"tag", plain_tag},
                        {"type", plain_type},
                        {"seq", {{"type", "integer"}, {"description", "Anchor sequence number"}}},
                        {"limit", limit_property()},
                        {"direction",
                         {{"type", "string"},
                          {"enum", json::array({"forward", "backward"})},
                          {"default", "forward"}}}},
                       json::array({"tag", "type", "seq"})));
  tools.push_back(tool("get_status", "Get aggregated counter totals for a tag.",
                       {{"tag", plain_tag}, {"type", plain_type}}, json::array({"tag", "type"})));
  append_window_tools(tools);
  return tools;
}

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

// ---- Tools. Each reads its arguments and runs its checks in order, then one service call. A
// service call picked by a condition is awaited afterwards: GCC 12 miscompiles co_await inside a
// conditional expression. ----

boost::asio::awaitable<JsonRpcResponse> run_collect(ToolContext context, Arguments args,
                                                    JsonRpcId id) {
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

boost::asio::awaitable<JsonRpcResponse> run_list_tags(ToolContext context, Arguments args,
                                                      JsonRpcId id) {
  auto type_text = args.text("type");
  if (!type_text) co_return tool_error(std::move(id), missing("type"));
  const auto type = service::checked_stats_type(*type_text);
  if (!type) co_return tool_error(std::move(id), type.error());
  auto outcome = co_await service::query_tags(*context.app, type.value());
  if (auto message = failure_message(outcome)) co_return tool_error(std::move(id), *message);
  co_return tool_success(std::move(id), service::format_tags_result(
                                            std::get<service::Tags>(outcome).tags, *type_text));
}

enum class EndQuery { Latest, Oldest };

boost::asio::awaitable<JsonRpcResponse> run_end_query(ToolContext context, Arguments args,
                                                      JsonRpcId id, EndQuery which) {
  auto tag = args.text("tag");
  if (!tag) co_return tool_error(std::move(id), missing("tag"));
  auto type_text = args.text("type");
  if (!type_text) co_return tool_error(std::move(id), missing("type"));
  const std::uint64_t limit = args.integer("limit").value_or(1);
  const auto type = service::checked_stats_type(*type_text, limit);
  if (!type) co_return tool_error(std::move(id), type.error());
  auto query = which == EndQuery::Latest
                   ? service::query_latest(*context.app, type.value(), *tag, limit)
                   : service::query_oldest(*context.app, type.value(), *tag, limit);
  auto outcome = co_await std::move(query);
  co_return query_answer(std::move(id), std::move(outcome));
}

boost::asio::awaitable<JsonRpcResponse> run_dump(ToolContext context, Arguments args,
                                                 JsonRpcId id) {
  auto tag = args.text("tag");
  if (!tag) co_return tool_error(std::move(id), missing("tag"));
  auto type_text = args.text("type");
  if (!type_text) co_return tool_error(std::move(id), missing("type"));
  const auto type = service::checked_stats_type(*type_text);
  if (!type) co_return tool_error(std::move(id), type.error());
  auto outcome = co_await service::query_dump(*context.app, type.value(), *tag);
  co_return query_answer(std::move(id), std::move(outcome));
}

boost::asio::awaitable<JsonRpcResponse> run_sequence(ToolContext context, Arguments args,
                                                     JsonRpcId id) {
  auto tag = args.text("tag");
  if (!tag) co_return tool_error(std::move(id), missing("tag"));
  auto type_text = args.text("type");
  if (!type_text) co_return tool_error(std::move(id), missing("type"));
  auto seq = args.integer("seq");
  if (!seq) co_return tool_error(std::move(id), missing("seq"));
  auto direction = service::parse_direction(args.text("direction").value_or("forward"));
  if (!direction) co_return tool_error(std::move(id), direction.error());
  const service::SequenceRange range{*seq, args.integer("limit").value_or(1), direction.value()};
  const auto type = service::checked_stats_type(*type_text, range.limit);
  if (!type) co_return tool_error(std::move(id), type.error());
  auto outcome = co_await service::query_sequence(*context.app, type.value(), *tag, range);
  co_return query_answer(std::move(id), std::move(outcome));
}

boost::asio::awaitable<JsonRpcResponse> run_status(ToolContext context, Arguments args,
                                                   JsonRpcId id) {
  auto tag = args.text("tag");
  if (!tag) co_return tool_error(std::move(id), missing("tag"));
  auto type_text = args.text("type");
  if (!type_text) co_return tool_error(std::move(id), missing("type"));
  const auto type = service::checked_stats_type(*type_text);
  if (!type) co_return tool_error(std::move(id), type.error());
  auto outcome = co_await service::query_status(*context.app, type.value(), *tag);
  if (auto message = failure_message(outcome)) co_return tool_error(std::move(id), *message);
  co_return tool_success(std::move(id), service::format_status_result(outcome, *tag, *type_text));
}

// get_range and get_summary: tag, type, from, to, limit (get_range), then the type's value. Unlike
// the seven tools above, which read a wrongly typed optional argument as absent, these refuse
// one: a limit of "5" or -1 read as "no limit" would answer a whole ring. A null member is absent.
struct WindowArguments {
  std::string tag;
  service::StatsType type;
  storage::Window window;
  std::uint64_t limit = UINT64_MAX;  // absent: no limit
};
enum class TakesLimit : bool { No, Yes };
util::Result<WindowArguments> window_arguments(const Arguments& args, TakesLimit takes_limit) {
  auto tag = args.text("tag");
  if (!tag) return util::Err{missing("tag")};
  auto type_text = args.text("type");
  if (!type_text) return util::Err{missing("type")};
  auto from = args.text("from");
  if (!from && args.given("from")) return util::Err{"from must be a string"};
  auto to = args.text("to");
  if (!to && args.given("to")) return util::Err{"to must be a string"};
  auto window = service::parse_window(from, to);
  if (!window) return util::Err{window.error()};
  auto limit = takes_limit == TakesLimit::Yes ? args.integer("limit") : std::nullopt;
  if (takes_limit == TakesLimit::Yes && !limit && args.given("limit")) {
    return util::Err{"limit must be a non-negative 64-bit integer"};
  }
  const auto type = service::checked_stats_type(*type_text);
  if (!type) return util::Err{type.error()};
  return WindowArguments{std::move(*tag), type.value(), window.value(), limit.value_or(UINT64_MAX)};
}

boost::asio::awaitable<JsonRpcResponse> run_range(ToolContext context, Arguments args,
                                                  JsonRpcId id) {
  auto checked = window_arguments(args, TakesLimit::Yes);
  if (!checked) co_return tool_error(std::move(id), checked.error());
  WindowArguments& a = checked.value();
  auto outcome =
      co_await service::query_range(*context.app, a.type, std::move(a.tag), a.window, a.limit);
  co_return query_answer(std::move(id), std::move(outcome));
}

boost::asio::awaitable<JsonRpcResponse> run_summary(ToolContext context, Arguments args,
                                                    JsonRpcId id) {
  auto checked = window_arguments(args, TakesLimit::No);
  if (!checked) co_return tool_error(std::move(id), checked.error());
  WindowArguments& a = checked.value();
  auto outcome = co_await service::query_summary(*context.app, a.type, std::move(a.tag), a.window);
  if (auto message = failure_message(outcome)) co_return tool_error(std::move(id), *message);
  co_return tool_success(std::move(id), service::format_summary_result(outcome));
}

boost::asio::awaitable<JsonRpcResponse> run_overview(ToolContext context, Arguments args,
                                                     JsonRpcId id) {
  auto type_text = args.text("type");
  if (!type_text) co_return tool_error(std::move(id), missing("type"));
  const auto type = service::checked_stats_type(*type_text);
  if (!type) co_return tool_error(std::move(id), type.error());
  auto outcome = co_await service::query_overview(*context.app, type.value());
  if (auto message = failure_message(outcome)) co_return tool_error(std::move(id), *message);
  co_return tool_success(std::move(id), service::format_overview_result(outcome, *type_text));
}

json tool_result(std::string text, bool is_error) {
  return {{"content", json::array({{{"text", std::move(text)}, {"type", "text"}}})},
          {"isError", is_error}};
}

}  // namespace

JsonRpcResponse list_tools(JsonRpcId id) {
  return JsonRpcResponse::success(std::move(id), {{"tools", catalogue()}});
}

JsonRpcResponse tool_success(JsonRpcId id, std::string document) {
  return JsonRpcResponse::success(std::move(id), tool_result(std::move(document), false));
}

JsonRpcResponse tool_error(JsonRpcId id, std::string_view message) {
  return JsonRpcResponse::success(std::move(id),
                                  tool_result("Error: " + std::string(message), true));
}

namespace {
boost::asio::awaitable<JsonRpcResponse> run_named_tool(ToolContext context, const std::string& name,
                                                       const Arguments args, JsonRpcId id);
}  // namespace

boost::asio::awaitable<JsonRpcResponse> call_tool(ToolContext context, std::optional<json> params,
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
  JsonRpcResponse response =
      co_await run_named_tool(std::move(context), name, Arguments(arguments), std::move(id));
  const bool ok = !response.err && (response.streamed() || !response.result ||
                                    !response.result->value("isError", false));
  count_tool_call(name, ok);
  co_return response;
}

namespace {

boost::asio::awaitable<JsonRpcResponse> run_named_tool(ToolContext context, const std::string& name,
                                                       const Arguments args, JsonRpcId id) {
  if (name == "collect") co_return co_await run_collect(std::move(context), args, std::move(id));
  if (name == "list_tags") {
    co_return co_await run_list_tags(std::move(context), args, std::move(id));
  }
  if (name == "get_latest") {
    co_return co_await run_end_query(std::move(context), args, std::move(id), EndQuery::Latest);
  }
  if (name == "get_oldest") {
    co_return co_await run_end_query(std::move(context), args, std::move(id), EndQuery::Oldest);
  }
  if (name == "dump_tag") co_return co_await run_dump(std::move(context), args, std::move(id));
  if (name == "get_sequence") {
    co_return co_await run_sequence(std::move(context), args, std::move(id));
  }
  if (name == "get_status") co_return co_await run_status(std::move(context), args, std::move(id));
  if (name == "get_summary") {
    co_return co_await run_summary(std::move(context), args, std::move(id));
  }
  if (name == "get_range") co_return co_await run_range(std::move(context), args, std::move(id));
  if (name == "get_overview") {
    co_return co_await run_overview(std::move(context), args, std::move(id));
  }
  co_return JsonRpcResponse::error(std::move(id), kMethodNotFound, "Unknown tool: " + name);
}

}  // namespace

}  // namespace larkspur::mcp_server
