// Filter: which levels pass for which targets, from directives such as "info" or
// "larkspur=debug,larkspur::storage=warn". Immutable after construction; safe to share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace larkspur::logging {

// Most to least severe. Off passes nothing.
enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);  // "ERROR", "WARN", ...

class Filter {
 public:
  // The default: INFO and above for every target.
  Filter();

  // Parses a comma-separated directive list; nullopt when any directive is invalid.
  // A directive is a level (off, error, warn, info, debug, trace; case-insensitive) or
  // target=level, which applies to that target and every module path below it.
  static std::optional<Filter> parse(std::string_view directives);

  // From the environment variable's value: absent or invalid means the default.
  static Filter from_env(const char* value);

  bool enabled(Level level, std::string_view target) const;

  // The most verbose level any directive enables; events above it fail fast.
  Level max_level() const { return max_; }

 private:
  struct Directive {
    std::string target;  // empty: every target
    Level level;
  };
  std::vector<Directive> directives_;  // most specific (longest target) first
  Level max_;
};

}  // namespace larkspur::logging
