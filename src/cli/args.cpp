#include "cli/args.hpp"

#include <CLI/CLI.hpp>
#include <iostream>

#include "util/version.hpp"

namespace larkspur::cli {

namespace {

constexpr const char* kUsageLine = "Usage: larkspur [OPTIONS]";

}  // namespace

std::variant<Args, int> parse_args(int argc, const char* const* argv, std::ostream& out,
                                   std::ostream& err) {
  CLI::App app{"Larkspur statistics collector", "larkspur"};
  app.set_help_flag("-h,--help", "Print help");
  app.set_version_flag("-V,--version", "larkspur " + std::string(util::kVersionText),
                       "Print version");
  app.allow_extras(false);

  std::string config_value;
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

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    out << app.help();
    return 0;
  } catch (const CLI::CallForVersion& e) {
    out << e.what() << '\n';
    return 0;
  } catch (const CLI::ParseError& e) {
    err << "error: " << e.what() << "\n\n"
        << kUsageLine << "\n\nFor more information, try '--help'.\n";
    return 2;
  }

  Args args;
  args.log_format = log_format == "json" ? LogFormat::Json : LogFormat::Pretty;
  if (config_opt->count() > 0) args.config = config_value;
  return args;
}

std::variant<Args, int> parse_args(int argc, const char* const* argv) {
  return parse_args(argc, argv, std::cout, std::cerr);
}

}  // namespace larkspur::cli
