// Fuzz target: arbitrary bytes as a stats payload. parse_stats_payload must never crash or throw;
// a rejected text payload gets a text (UTF-8) message, nesting is refused exactly when the text
// goes deeper than util::kMaxJsonDepth, and an accepted payload must survive its record document:
// the document is valid JSON, and the document less "sequence" parses back to the very same
// payload. The JSON reader (simdjson with an exact pass) must refuse exactly the texts the exact
// syntax check refuses, in the same words.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

#include "json/object_reader.hpp"
#include "json/syntax.hpp"
#include "models/stats.hpp"
#include "util/json_text.hpp"

namespace {

using larkspur::models::ClientPayload;
using larkspur::models::ServerPayload;
using larkspur::models::StatsPayload;

template <class Payload>
void check_round_trip(const Payload& p, std::uint64_t sequence) {
  std::string doc;
  larkspur::models::append_record_document(doc, p.stats, p.tag, sequence);

  nlohmann::json parsed = nlohmann::json::parse(doc, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) std::abort();
  if (parsed.value("sequence", std::uint64_t{0}) != sequence) std::abort();
  // nlohmann writes members sorted, as the document must be: a byte-identical dump.
  if (parsed.dump() != doc) std::abort();

  parsed.erase("sequence");
  auto again = larkspur::models::parse_stats_payload(parsed.dump());
  if (!again.ok()) std::abort();
  const auto* same = std::get_if<Payload>(&again.value());
  if (same == nullptr || same->tag != p.tag || !(same->stats == p.stats)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  {
    static larkspur::json::ObjectReader reader;
    const auto read = reader.read(text);
    const auto fault = larkspur::json::find_object_syntax_error(text);
    if (read.ok() == fault.has_value()) std::abort();
    if (!read.ok() && read.error() != *fault) std::abort();
  }
  auto parsed = larkspur::models::parse_stats_payload(text);
  if (!parsed.ok()) {
    // The message goes back to the sender inside JSON text (an HTTP error document, an MCP tool
    // result), so a payload that is text must give a message that is text.
    if (parsed.error().empty()) std::abort();
    // The reader accepted everything before the bracket it refused, so the text must really nest
    // that deep there.
    if (parsed.error().starts_with("payload is not valid JSON: nesting deeper than ") &&
        !larkspur::util::json_bracket_at_depth(text, larkspur::util::kMaxJsonDepth + 1)) {
      std::abort();
    }
    if (larkspur::util::is_valid_utf8(text) && !larkspur::util::is_valid_utf8(parsed.error())) {
      std::abort();
    }
    return 0;
  }
  const std::uint64_t sequence = size * 0x9E3779B97F4A7C15ull;
  std::visit([&](const auto& p) { check_round_trip(p, sequence); }, parsed.value());
  return 0;
}
