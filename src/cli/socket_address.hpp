// Socket addresses as the configuration gives them to the listeners: parsing "{ipv4}:{port}" and
// "[{ipv6}]:{port}" into canonical form, and telling loopback addresses from the others. Plain
// values and pure functions; safe to use from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace larkspur::cli {

// An IP address and port, as the listeners bind them. `ip` is the address in canonical text
// form without brackets ("127.0.0.1", "::1").
struct SocketAddress {
  std::string ip;
  std::uint16_t port = 0;
  bool is_v6 = false;

  // "127.0.0.1:3000" or "[::1]:3000".
  std::string to_string() const;
};

// Parses "{ipv4}:{port}" or "[{ipv6}]:{port}"; host names are not looked up. The error is
// "invalid socket address syntax".
util::Result<SocketAddress> parse_socket_address(std::string_view text);

// True for addresses that only this host reaches: 127.0.0.0/8 and ::1 (also 127.x.y.z written as
// an IPv4-mapped IPv6 address). The unspecified addresses (0.0.0.0, ::) are not loopback.
bool is_loopback(const SocketAddress& address);

}  // namespace larkspur::cli
