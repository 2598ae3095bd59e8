// Command-line options of larkspur: --config [<CONFIG>], --log-format <LOG_FORMAT>, -h, -V.
// parse_args() is a pure function of argv plus the two output streams it may write help,
// version or usage errors to; safe to call from any thread.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <variant>

namespace larkspur::cli {

enum class LogFormat { Pretty, Json };

struct Args {
  // Absent: --config not given (run on defaults). Empty: --config without a value or with
  // the empty string (print the template and exit). Otherwise the path of the file to load.
  std::optional<std::string> config;
  // Default: LogFormat::Pretty.
  LogFormat log_format = LogFormat::Pretty;
};

// Parses the command line. Yields Args, or the exit status after the parser has written its
// output: 0 for help (to `out`) and version (to `out`), 2 for a usage error (error and usage
// line to `err`). argv[0] is the program path and is not interpreted.
std::variant<Args, int> parse_args(int argc, const char* const* argv, std::ostream& out,
                                   std::ostream& err);

// The same, writing to std::cout and std::cerr.
std::variant<Args, int> parse_args(int argc, const char* const* argv);

}  // namespace larkspur::cli
