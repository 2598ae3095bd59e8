// A Prometheus server under test: starting one, and asking it over its HTTP API on loopback.
#pragma once

#include <cctype>
#include <cstdio>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/service_process.hpp"

namespace larkspur::testing {

// Percent-encodes a query-string value.
inline std::string encoded(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '_' || c == '-' || c == '.') {
      out.push_back(static_cast<char>(c));
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

// The value of the one sample `query` selects in Prometheus now; nullopt if not exactly one.
inline std::optional<std::string> queried(int port, const std::string& query) {
  const auto r = http_request(port, "GET", "/api/v1/query?query=" + encoded(query));
  if (!r || r->status != 200) return std::nullopt;
  const auto doc = nlohmann::json::parse(r->body, nullptr, false);
  if (doc.is_discarded() || doc.value("status", "") != "success") return std::nullopt;
  const auto& result = doc["data"]["result"];
  if (!result.is_array() || result.size() != 1) return std::nullopt;
  return result[0]["value"][1].get<std::string>();
}

// Starts Debian's prometheus on `port` with `config` (a prometheus.yml) written into `dir`, its
// database there too.
inline std::unique_ptr<ServiceProcess> start_prometheus(const std::string& dir, int port,
                                                        const std::string& config) {
  std::ofstream(dir + "/prometheus.yml") << config;
  return std::make_unique<ServiceProcess>(
      PROMETHEUS_BINARY, "",
      std::vector<std::string>{"--config.file=" + dir + "/prometheus.yml",
                               "--storage.tsdb.path=" + dir + "/data",
                               "--web.listen-address=127.0.0.1:" + std::to_string(port)},
      std::vector<std::string>{});
}

}  // namespace larkspur::testing
