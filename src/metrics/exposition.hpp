// Writer: the Prometheus text exposition format, version 0.0.4. Writes each family's "# HELP"
// and "# TYPE" lines, then its samples, escaping HELP texts (backslash, newline) and label values
// (backslash, double quote, newline); any other byte, UTF-8 included, is written as it is.
// A Writer appends to a string it does not own; one Writer belongs to one task.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace larkspur::metrics {

enum class Type { Counter, Gauge, Histogram };

struct Label {
  std::string_view name;  // a valid label name (the caller's constant)
  std::string_view value;
};

// The value as the format writes it: integers without a fraction, "+Inf", "-Inf", "NaN".
void append_value(std::string& out, double value);

class Writer {
 public:
  explicit Writer(std::string& out) : out_(&out) {}

  // "# HELP <name> <help>" and "# TYPE <name> <type>". Every sample of a family follows its
  // header before the next family starts.
  void family(std::string_view name, std::string_view help, Type type);

  void sample(std::string_view name, std::span<const Label> labels, std::uint64_t value);
  void sample(std::string_view name, std::span<const Label> labels, double value);
  void sample(std::string_view name, std::initializer_list<Label> labels, std::uint64_t value) {
    sample(name, std::span<const Label>(labels.begin(), labels.size()), value);
  }
  void sample(std::string_view name, std::initializer_list<Label> labels, double value) {
    sample(name, std::span<const Label>(labels.begin(), labels.size()), value);
  }

  // One histogram's series: <name>_bucket{...,le="b"} for each upper bound and "+Inf", counts
  // made cumulative here, then <name>_sum and <name>_count. `counts` holds one count per bound
  // plus the count above the last bound (bounds.size() + 1 values), each of its own bucket.
  void histogram(std::string_view name, std::span<const Label> labels,
                 std::span<const double> bounds, std::span<const std::uint64_t> counts, double sum);

 private:
  void series(std::string_view name, std::string_view suffix, std::span<const Label> labels,
              const Label* extra);

  std::string* out_;
};

}  // namespace larkspur::metrics
