// The configuration template printed by `--config` without a value: the defaults of
// Config::apply_defaults plus placeholder secrets, in the key order of the sections; and the
// check that finds those placeholders in a configuration.
#include <algorithm>
#include <array>
#include <iostream>
#include <string>

#include "cli/config.hpp"

namespace larkspur::cli {

namespace {

constexpr std::string_view kPinewrenPlaceholder = "pinewrenpass";
constexpr std::string_view kMossgatePlaceholder = "mossgatepw";
constexpr std::string_view kMcpPlaceholder = "mcpwhorls";
constexpr std::array kPlaceholders{kPinewrenPlaceholder, kMossgatePlaceholder, kMcpPlaceholder};

std::string str(std::string_view s) {
  std::string out;
  out.push_back('"');
  out += s;
  out.push_back('"');
  return out;
}
std::string num(std::uint64_t n) { return std::to_string(n); }
std::string boolean(bool b) { return b ? "true" : "false"; }

}  // namespace

std::string config_template() {
  using namespace defaults;
  std::string t;
  auto line = [&t](int indent, std::string_view text) {
    t.append(static_cast<std::size_t>(indent), ' ');
    t += text;
    t.push_back('\n');
  };
  line(0, "{");
  line(2, "\"network\": {");
  line(4, "\"listen_address\": " + str(kListenAddress) + ",");
  line(4, "\"port\": " + num(kPort) + ",");
  line(4, "\"request_timeout_secs\": " + num(kRequestTimeoutSecs));
  line(2, "},");
  line(2, "\"auth\": {");
  line(4, "\"pinewren_secret\": " + str(kPinewrenPlaceholder) + ",");
  line(4, "\"mossgate_secret\": " + str(kMossgatePlaceholder) + ",");
  line(4, "\"mcp_secret\": " + str(kMcpPlaceholder));
  line(2, "},");
  line(2, "\"storage\": {");
  line(4, "\"client\": {");
  line(6, "\"count\": " + num(kClientCount) + ",");
  line(6, "\"buffer_length\": " + num(kClientBufferLength) + ",");
  line(6, "\"idle_timeout\": " + num(kClientIdleTimeout));
  line(4, "},");
  line(4, "\"server\": {");
  line(6, "\"count\": " + num(kServerCount) + ",");
  line(6, "\"buffer_length\": " + num(kServerBufferLength) + ",");
  line(6, "\"idle_timeout\": " + num(kServerIdleTimeout));
  line(4, "}");
  line(2, "},");
  line(2, "\"mcp\": {");
  line(4, "\"enabled\": " + boolean(kMcpEnabled) + ",");
  line(4, "\"listen_address\": " + str(kMcpListenAddress) + ",");
  line(4, "\"port\": " + num(kMcpPort) + ",");
  line(4, "\"allow_collect\": " + boolean(kMcpAllowCollect));
  line(2, "},");
  line(2, "\"backpressure\": {");
  line(4, "\"handler_channel_size\": " + num(kHandlerChannelSize) + ",");
  line(4, "\"actor_channel_size\": " + num(kActorChannelSize) + ",");
  line(4, "\"retry_after_secs\": " + num(kRetryAfterSecs));
  line(2, "}");
  line(0, "}");
  return t;
}

std::vector<std::string_view> placeholder_secrets(const ResolvedConfig& config) {
  const std::pair<std::string_view, const std::optional<std::string>*> secrets[] = {
      {"auth.pinewren_secret", &config.pinewren_secret},
      {"auth.mossgate_secret", &config.mossgate_secret},
      {"auth.mcp_secret", &config.mcp_secret},
  };
  std::vector<std::string_view> keys;
  for (const auto& [key, secret] : secrets) {
    if (*secret &&
        std::find(kPlaceholders.begin(), kPlaceholders.end(), **secret) != kPlaceholders.end()) {
      keys.push_back(key);
    }
  }
  return keys;
}

void print_config_template() { std::cout << config_template() << std::flush; }

}  // namespace larkspur::cli
