/*
 * Writes Prometheus text exposition into a string the Writer points at but does not own. family
 * emits the HELP and TYPE header lines, and series emits a metric name, an optional suffix and a
 * braced label set. Each sample overload adds one value after a series line. histogram calls
 * series once per bucket, then once for _sum and once for _count, turning per-bucket counts into
 * running totals as it goes. Every label value is escaped, including the generated "le" bound.
 */
#include "metrics/exposition.hpp"

#include <fmt/format.h>

#include <cmath>

namespace larkspur::metrics {

namespace {

// Backslash and newline are always escaped. A double quote is escaped only when quote is true
// (label values); in HELP text it falls through and is copied unchanged.
void append_escaped(std::string& out, std::string_view text, bool quote) {
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '"':
        if (quote) {
          out += "\\\"";
          break;
        }
        [[fallthrough]];
      default:
        out.push_back(c);
    }
  }
}

std::string_view type_name(Type t) {
  switch (t) {
    case Type::Counter:
      return "counter";
    case Type::Gauge:
      return "gauge";
    case Type::Histogram:
      return "histogram";
  }
  // Reached only when t holds a value outside the three enumerators.
  return "untyped";
}

}  // namespace

void append_value(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
  } else if (std::isinf(value)) {
    out += value > 0 ? "+Inf" : "-Inf";
  } else {
    // fmt's default double format gives the shortest text that reads back to the same value, so
    // 0.005 is written as "0.005".
    fmt::format_to(std::back_inserter(out), "{}", value);
  }
}

void Writer::family(std::string_view name, std::string_view help, Type type) {
  std::string& out = *out_;
  out += "# HELP ";
  out += name;
  out.push_back(' ');
  append_escaped(out, help, false);
  out += "\n# TYPE ";
  out += name;
  out.push_back(' ');
  out += type_name(type);
  out.push_back('\n');
}

void Writer::series(std::string_view name, std::string_view suffix, std::span<const Label> labels,
                    const Label* extra) {
  std::string& out = *out_;
  out += name;
  out += suffix;
  // With no labels and no extra label, no braces are written, so the line is just the name and
  // suffix, e.g. "up 1".
  if (labels.empty() && extra == nullptr) return;
  out.push_back('{');
  bool first = true;
  auto add = [&](const Label& l) {
    if (!first) out.push_back(',');
    first = false;
    out += l.name;
    out += "=\"";
    append_escaped(out, l.value, true);
    out.push_back('"');
  };
  for (const Label& l : labels) add(l);
  if (extra != nullptr) add(*extra);
  out.push_back('}');
}

void Writer::sample(std::string_view name, std::span<const Label> labels, std::uint64_t value) {
  series(name, {}, labels, nullptr);
  fmt::format_to(std::back_inserter(*out_), " {}\n", value);
}

void Writer::sample(std::string_view name, std::span<const Label> labels, double value) {
  series(name, {}, labels, nullptr);
  out_->push_back(' ');
  append_value(*out_, value);
  out_->push_back('\n');
}

void Writer::histogram(std::string_view name, std::span<const Label> labels,
                       std::span<const double> bounds, std::span<const std::uint64_t> counts,
                       double sum) {
  std::uint64_t cumulative = 0;
  std::string le;
  // The loop runs bounds.size() + 1 times, and the last pass is the "+Inf" bucket. Missing counts
  // count as 0. With bounds {0.1, 1} and counts {2, 3, 1}, the buckets read 2, 5 and 6, and _count
  // is 6.
  for (std::size_t i = 0; i <= bounds.size(); ++i) {
    cumulative += i < counts.size() ? counts[i] : 0;
    le.clear();
    if (i < bounds.size()) {
      append_value(le, bounds[i]);
    } else {
      le = "+Inf";
    }
    // bound views le, which is cleared on the next pass, so it is used only by the series call
    // just below.
    const Label bound{"le", le};
    series(name, "_bucket", labels, &bound);
    fmt::format_to(std::back_inserter(*out_), " {}\n", cumulative);
  }
  series(name, "_sum", labels, nullptr);
  out_->push_back(' ');
  append_value(*out_, sum);
  out_->push_back('\n');
  series(name, "_count", labels, nullptr);
  fmt::format_to(std::back_inserter(*out_), " {}\n", cumulative);
}

}  // namespace larkspur::metrics
