/*
 * Parses a comma-separated list of level directives into a Filter and answers whether an event at
 * a level for a target passes. parse() builds the directive vector, keeps only the last directive
 * for each target, sorts it longest target first and records the most verbose level in max_.
 * enabled() rejects events above max_ at once, then uses the first directive whose target covers
 * the event's target, which is the most specific one. A target that no directive covers passes
 * nothing.
 */
#include "logging/filter.hpp"

#include <algorithm>

#include "util/strings.hpp"

namespace larkspur::logging {

namespace {

using util::trim;

// Lowercasing first makes "INFO", "Info" and "info" all match; anything else, the empty string
// included, yields nullopt.
std::optional<Level> parse_level(std::string_view s) {
  const std::string lower = util::ascii_lower(s);
  if (lower == "off") return Level::Off;
  if (lower == "error") return Level::Error;
  if (lower == "warn") return Level::Warn;
  if (lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  return std::nullopt;
}

// An empty target is refused, so "=debug" fails instead of acting like a bare level.
bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-';
  });
}

// True when `target` is `prefix` or a module path below it.
bool covers(std::string_view prefix, std::string_view target) {
  // The empty prefix belongs to a bare-level directive and covers every target.
  if (prefix.empty()) return true;
  if (target.substr(0, prefix.size()) != prefix) return false;
  // Matches whole path segments only: "larkspur" covers "larkspur" and "larkspur::storage" but not
  // "larkspurx".
  return target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::";
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Off:
      return "OFF";
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "";
}

Filter::Filter() : directives_{{"", Level::Info}}, max_(Level::Info) {}

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter f;
  // The default's catch-all INFO directive is dropped so only the parsed directives remain; max_
  // starts at Off and is raised once parsing ends.
  f.directives_.clear();
  f.max_ = Level::Off;
  std::size_t start = 0;
  bool any = false;
  // The bound is <= so the last piece, after the final comma or with no comma at all, is read;
  // start then passes size() and the loop ends. Empty pieces such as those in "info,,debug" are
  // skipped.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view d = trim(text.substr(start, comma - start));
    start = comma + 1;
    if (d.empty()) continue;
    Directive dir;
    if (auto eq = d.find('='); eq != std::string_view::npos) {
      std::string_view target = trim(d.substr(0, eq));
      auto level = parse_level(trim(d.substr(eq + 1)));
      if (!level || !valid_target(target)) return std::nullopt;
      dir = {std::string(target), *level};
    } else {
      auto level = parse_level(d);
      if (!level) return std::nullopt;
      dir = {"", *level};
    }
    // A later directive for the same target replaces an earlier one.
    std::erase_if(f.directives_, [&](const Directive& x) { return x.target == dir.target; });
    f.directives_.push_back(std::move(dir));
    any = true;
  }
  // A text holding only blanks and commas has no directive and is refused like an invalid one.
  if (!any) return std::nullopt;
  // The sort is stable, but the targets are already unique, so only length decides the order:
  // "larkspur::storage" is checked before "larkspur", and the empty target comes last.
  std::stable_sort(
      f.directives_.begin(), f.directives_.end(),
      [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  for (const auto& d : f.directives_) f.max_ = std::max(f.max_, d.level);
  return f;
}

Filter Filter::from_env(const char* value) {
  if (value == nullptr) return Filter();
  auto f = parse(value);
  return f ? std::move(*f) : Filter();
}

bool Filter::enabled(Level level, std::string_view target) const {
  // An event above every directive's level is refused without walking the list; Off is never a
  // level an event can pass at.
  if (level > max_ || level == Level::Off) return false;
  for (const auto& d : directives_) {
    if (covers(d.target, target)) return level <= d.level;
  }
  // Reached when no directive covers the target, e.g. the list "larkspur=debug" and the target
  // "other".
  return false;
}

}  // namespace larkspur::logging
