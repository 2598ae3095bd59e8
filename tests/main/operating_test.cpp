// End to end: the worker-thread count from --worker-threads and LARKSPUR_WORKER_THREADS, and the
// start-up lines an operator reads: the rings' memory ceiling and the WARN lines of a service
// open to the network or keeping a template secret.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/service_process.hpp"

namespace larkspur::testing {
namespace {

// Each constant is a prefix of a log line that the tests look for with find. The leading space
// keeps the level word apart from whatever comes before it.
constexpr char kCeilingWarn[] =
    " WARN larkspur: Storage memory ceiling exceeds the machine's memory";
constexpr char kOpenApiWarn[] = " WARN larkspur: HTTP API open to the network";
constexpr char kOpenMcpWarn[] = " WARN larkspur: MCP server open to the network";
// This is only the start of the placeholder warning, so one constant matches the line for any
// secret. The loop further down counts one match per template secret.
constexpr char kPlaceholderWarn[] = " WARN larkspur: Secret auth.";

std::string config_on(const std::string& address, int port, const std::string& extra = "") {
  return R"({"network":{"listen_address":")" + address + R"(","port":)" + std::to_string(port) +
         "}" + extra + "}";
}

TEST(Operating, WorkerThreadsFlagWinsOverEnvironment) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    const char* logged;
  };
  // The last case sets the environment to 0, which is out of range. The service still starts,
  // because the flag takes precedence over the environment.
  const Case cases[] = {
      {"default", {}, {}, "worker_threads=1"},
      {"environment", {}, {"LARKSPUR_WORKER_THREADS=3"}, "worker_threads=3"},
      {"flag over environment",
       {"--worker-threads", "2"},
       {"LARKSPUR_WORKER_THREADS=3"},
       "worker_threads=2"},
      {"flag over a refused environment value",
       {"--worker-threads=4"},
       {"LARKSPUR_WORKER_THREADS=0"},
       "worker_threads=4"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const int port = free_port();
    std::vector<std::string> env = tc.env;
    // NO_COLOR=1 keeps the log free of colour codes, so the expected text matches literally.
    env.push_back("NO_COLOR=1");
    ServiceProcess proc(LARKSPUR_BINARY, config_on("127.0.0.1", port), tc.args, env);
    ASSERT_TRUE(proc.wait_ready(port)) << proc.err();
    const std::string out = proc.out();
    EXPECT_NE(out.find(std::string(" INFO larkspur: Runtime configuration loaded ") + tc.logged),
              std::string::npos)
        << out;
    EXPECT_EQ(proc.stop(), 0);
  }

  // 65 is one above the allowed range of 1 to 64, so the process must exit with status 2 without
  // starting.
  ServiceProcess refused(LARKSPUR_BINARY, "", {"--worker-threads", "65"});
  EXPECT_EQ(refused.wait_exit(), 2);
  // rfind with position 0 returns 0 only when stderr begins with the message, which makes this a
  // prefix check.
  EXPECT_EQ(refused.err().rfind("error: --worker-threads must be a number from 1 to 64\n", 0), 0u)
      << refused.err();
}

// A ceiling beyond any machine here: 100 000 tags of 691 200 records.
TEST(Operating, StartupWarnsWhenTheCeilingExceedsTheMachine) {
  const int port = free_port();
  ServiceProcess proc(LARKSPUR_BINARY,
                      config_on("127.0.0.1", port, R"(,"storage":{"client":{"count":100000}})"), {},
                      {"NO_COLOR=1"});
  ASSERT_TRUE(proc.wait_ready(port)) << proc.err();
  const std::string out = proc.out();
  const auto at = out.find(kCeilingWarn);
  ASSERT_NE(at, std::string::npos) << out;
  // If no newline follows, find returns npos. npos minus at is then a length that substr clamps to
  // the end of the output.
  const std::string line = out.substr(at, out.find('\n', at) - at);
  EXPECT_NE(line.find(": 9.6 TiB with every ring full of records that do not compress, "),
            std::string::npos)
      << line;
  // The client part is 100000 × 691200 × 152 = 10506240000000. The default server part is 5 ×
  // 691200 × 80 = 276480000. Their sum is 10506516480000, about 9.6 TiB.
  EXPECT_NE(line.find(" max_bytes=10506516480000 "), std::string::npos) << line;
  EXPECT_NE(line.find(" machine_bytes="), std::string::npos) << line;
  EXPECT_EQ(proc.stop(), 0);
}

TEST(Operating, StartupNamesMemoryCeilingAndExposure) {
  struct Case {
    const char* name;
    const char* address;   // network.listen_address
    std::string sections;  // more top-level members, each after a comma
    bool open_api;
    bool open_mcp;
    std::size_t placeholders;
  };
  // Only the last case uses this port. It is taken once, before the loop.
  const int mcp_port = free_port();
  const std::string mcp_open = R"(,"mcp":{"enabled":true,"listen_address":"0.0.0.0","port":)" +
                               std::to_string(mcp_port) + "}";
  const Case cases[] = {
      {"loopback, no secrets", "127.0.0.1", "", false, false, 0},
      {"any address, no secrets", "0.0.0.0", "", true, false, 0},
      {"any address, own secrets", "0.0.0.0",
       R"(,"auth":{"pinewren_secret":"a7","mossgate_secret":"b8"})", false, false, 0},
      {"loopback, template secrets", "127.0.0.1",
       R"(,"auth":{"pinewren_secret":"pinewrenpass","mossgate_secret":"mossgatepw",)"
       R"("mcp_secret":"mcpwhorls"})",
       false, false, 3},
      {"mcp on any address without its secret", "127.0.0.1", mcp_open, false, true, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const int port = free_port();
    ServiceProcess proc(LARKSPUR_BINARY, config_on(tc.address, port, tc.sections), {},
                        {"NO_COLOR=1"});
    ASSERT_TRUE(proc.wait_ready(port)) << proc.err();
    const std::string out = proc.out();
    // Defaults: 25 x 691200 client records of 152 bytes, 5 x 691200 server records of 80.
    EXPECT_NE(out.find(" INFO larkspur: Storage memory ceiling: 2.7 GiB with every ring full "
                       "max_bytes=2903040000 client_max_bytes=2626560000 "
                       "server_max_bytes=276480000 client_record_bytes=152 "
                       "server_record_bytes=80"),
              std::string::npos)
        << out;
    // The default ceiling of 2.7 GiB must stay below the machine's memory, so no ceiling warning
    // is expected.
    EXPECT_EQ(out.find(kCeilingWarn), std::string::npos) << out;
    EXPECT_EQ(out.find(kOpenApiWarn) != std::string::npos, tc.open_api) << out;
    EXPECT_EQ(out.find(kOpenMcpWarn) != std::string::npos, tc.open_mcp) << out;
    std::size_t placeholders = 0;
    // The search resumes one byte after each match, so every warning line is counted once.
    for (auto at = out.find(kPlaceholderWarn); at != std::string::npos;
         at = out.find(kPlaceholderWarn, at + 1)) {
      ++placeholders;
    }
    EXPECT_EQ(placeholders, tc.placeholders) << out;
    // A stop after the checks must still end with exit status 0.
    EXPECT_EQ(proc.stop(), 0);
  }
}

}  // namespace
}  // namespace larkspur::testing
