/*
 * Turns argv into Args with CLI11, or into an exit status once the parser has already answered
 * with help, version or a usage error. It also settles the worker-thread count from the option,
 * the environment and the default. Both the option and LARKSPUR_WORKER_THREADS are read as text
 * and go through parse_worker_threads, so they share one range check and one message.
 */
#include "cli/args.hpp"

#include <CLI/CLI.hpp>
#include <charconv>
#include <iostream>

#include "util/version.hpp"

namespace larkspur::cli {

namespace {

constexpr const char* kUsageLine = "Usage: larkspur [OPTIONS]";

std::string must_be_worker_count(std::string_view name) {
  return std::string(name) + " must be a number from " + std::to_string(kMinWorkerThreads) +
         " to " + std::to_string(kMaxWorkerThreads);
}

// Writes the message, the usage line and the help hint to err; 2 is the exit status for every
// usage error, whether from CLI11 or from the worker-count check.
int usage_error(std::ostream& err, std::string_view message) {
  err << "error: " << message << "\n\n"
      << kUsageLine << "\n\nFor more information, try '--help'.\n";
  return 2;
}

}  // namespace

std::optional<int> parse_worker_threads(std::string_view text) {
  int n = 0;
  // from_chars takes no plus sign or leading space and reports overflow through ec, and requiring
  // end to reach the text's end refuses trailing bytes, so "8" gives 8 while "8x", " 8", "0", "-3"
  // and "65" give nullopt.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size() ||
      n < kMinWorkerThreads || n > kMaxWorkerThreads) {
    return std::nullopt;
  }
  return n;
}

// The environment is parsed only when the option is absent, so a given option wins even over an
// unparsable variable; an unset or empty variable yields the default.
util::Result<int> worker_threads(const Args& args, const char* env) {
  if (args.worker_threads) return *args.worker_threads;
  if (env == nullptr || *env == '\0') return kDefaultWorkerThreads;
  if (auto n = parse_worker_threads(env)) return *n;
  return util::Err{must_be_worker_count("LARKSPUR_WORKER_THREADS")};
}

std::variant<Args, int> parse_args(int argc, const char* const* argv, std::ostream& out,
                                   std::ostream& err) {
  CLI::App app{"Larkspur statistics collector", "larkspur"};
  app.set_help_flag("-h,--help", "Print help");
  app.set_version_flag("-V,--version", "larkspur " + std::string(util::kVersionText),
                       "Print version");
  app.allow_extras(false);

  std::string config_value;
  // expected(0, 1) lets --config appear without a value; count() then tells "given with no value"
  // (config_value stays empty) apart from "not given".
  CLI::Option* config_opt =
      app.add_option("--config", config_value,
                     "Path to JSON config file (no arg = print template and exit)")
          ->expected(0, 1)
          ->type_name("[<CONFIG>]");

  std::string log_format = "pretty";
  app.add_option("--log-format", log_format,
                 "Log output format: \"pretty\" (human-readable) or \"json\" (structured)\n"
                 "[default: pretty]\n"
                 "Possible values:\n"
                 "  - pretty: Human-readable log output (default)\n"
                 "  - json:   Structured JSON log output for log aggregation systems")
      ->type_name("<LOG_FORMAT>")
      ->check(CLI::IsMember({"pretty", "json"}).description(""));

  std::string threads_value;
  // Kept as text rather than int so a bad value reaches parse_worker_threads and gets the shared
  // message and status 2 instead of CLI11's conversion error.
  CLI::Option* threads_opt =
      app.add_option("--worker-threads", threads_value,
                     "Worker threads of the runtime, 1 to 64; overrides the environment\n"
                     "variable LARKSPUR_WORKER_THREADS, which is used when this option is\n"
                     "not given [default: 1]")
          ->type_name("<N>");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    out << app.help();
    return 0;
  } catch (const CLI::CallForVersion& e) {
    out << e.what() << '\n';
    return 0;
  } catch (const CLI::ParseError& e) {
    // Unknown options, stray arguments (allow_extras(false)) and log formats other than pretty or
    // json all end here.
    return usage_error(err, e.what());
  }

  Args args;
  args.log_format = log_format == "json" ? LogFormat::Json : LogFormat::Pretty;
  if (config_opt->count() > 0) args.config = config_value;
  if (threads_opt->count() > 0) {
    args.worker_threads = parse_worker_threads(threads_value);
    if (!args.worker_threads) return usage_error(err, must_be_worker_count("--worker-threads"));
  }
  return args;
}

std::variant<Args, int> parse_args(int argc, const char* const* argv) {
  return parse_args(argc, argv, std::cout, std::cerr);
}

}  // namespace larkspur::cli
