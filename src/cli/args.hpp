// Command-line options of larkspur: --config [<CONFIG>], --log-format <LOG_FORMAT>,
// --worker-threads <N>, -h, -V, and the worker-thread count they settle with the environment.
// parse_args() is a pure function of argv plus the two output streams it may write help,
// version or usage errors to; safe to call from any thread.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "util/result.hpp"

namespace larkspur::cli {

enum class LogFormat { Pretty, Json };

struct Args {
  // Absent: --config not given (run on defaults). Empty: --config without a value or with
  // the empty string (print the template and exit). Otherwise the path of the file to load.
  std::optional<std::string> config;
  // Default: LogFormat::Pretty.
  LogFormat log_format = LogFormat::Pretty;
  // --worker-threads, checked to lie in [kMinWorkerThreads, kMaxWorkerThreads]; absent when not
  // given.
  std::optional<int> worker_threads;
};

inline constexpr int kMinWorkerThreads = 1;
inline constexpr int kMaxWorkerThreads = 64;
// One worker serves the most requests on a small machine (README, Performance).
inline constexpr int kDefaultWorkerThreads = 1;

// A worker-thread count written as a decimal number from kMinWorkerThreads to kMaxWorkerThreads;
// nullopt for anything else.
std::optional<int> parse_worker_threads(std::string_view text);

// The runtime's worker threads: --worker-threads when given, else LARKSPUR_WORKER_THREADS
// (`env`, null or empty when unset), else kDefaultWorkerThreads. The error, for an environment
// value out of range, is "LARKSPUR_WORKER_THREADS must be a number from 1 to 64".
util::Result<int> worker_threads(const Args& args, const char* env);

// Parses the command line. Yields Args, or the exit status after the parser has written its
// output: 0 for help (to `out`) and version (to `out`), 2 for a usage error (error and usage
// line to `err`). argv[0] is the program path and is not interpreted.
std::variant<Args, int> parse_args(int argc, const char* const* argv, std::ostream& out,
                                   std::ostream& err);

// The same, writing to std::cout and std::cerr.
std::variant<Args, int> parse_args(int argc, const char* const* argv);

}  // namespace larkspur::cli
