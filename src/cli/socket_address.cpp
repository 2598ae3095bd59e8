/*
 * Parses socket addresses in two shapes: text starting with '[' is read as "[IPv6]:port", anything
 * else is split at its last colon as "IPv4:port". The port must be all decimal digits up to 65535.
 * The host goes through inet_pton and back through inet_ntop, so the stored `ip` is canonical
 * text; for example "[0:0:0:0:0:0:0:1]:80" is stored as "::1". to_string adds the brackets back
 * for IPv6. is_loopback parses `ip` again to test its bytes.
 */
#include "cli/socket_address.hpp"

#include <arpa/inet.h>

#include <charconv>

namespace larkspur::cli {

std::string SocketAddress::to_string() const {
  std::string out = is_v6 ? "[" + ip + "]" : ip;
  out.push_back(':');
  out += std::to_string(port);
  return out;
}

util::Result<SocketAddress> parse_socket_address(std::string_view text) {
  const util::Err bad{"invalid socket address syntax"};
  std::string host;
  std::string_view port_text;
  SocketAddress addr;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    // The bracket must be closed and followed at once by ':', so "[::1]" and "[::1]3000" are both
    // refused.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return bad;
    }
    host = std::string(text.substr(1, close - 1));
    port_text = text.substr(close + 2);
    addr.is_v6 = true;
  } else {
    // Splitting at the last colon means unbracketed IPv6 such as "::1:80" yields host "::1". That
    // host then fails the AF_INET parse below, so the text is refused.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return bad;
    host = std::string(text.substr(0, colon));
    port_text = text.substr(colon + 1);
  }
  // inet_pton reads `host` through c_str(), which ends at the first NUL, so anything after an
  // embedded NUL would be silently ignored; such hosts are refused instead.
  if (host.find('\0') != std::string::npos) return bad;

  unsigned port = 0;
  // from_chars takes no sign or whitespace. An empty port, trailing text ("80x") and values past
  // 65535 or past `unsigned` (out_of_range) are all refused.
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || ec != std::errc() || end != port_text.data() + port_text.size() ||
      port > 65535) {
    return bad;
  }
  addr.port = static_cast<std::uint16_t>(port);

  const int family = addr.is_v6 ? AF_INET6 : AF_INET;
  // Sized for in6_addr, so the same buffer holds either family's binary address.
  unsigned char raw[sizeof(in6_addr)];
  if (::inet_pton(family, host.c_str(), raw) != 1) return bad;
  char canonical[INET6_ADDRSTRLEN];
  if (::inet_ntop(family, raw, canonical, sizeof canonical) == nullptr) return bad;
  addr.ip = canonical;
  return addr;
}

bool is_loopback(const SocketAddress& address) {
  if (!address.is_v6) {
    in_addr v4{};
    // s_addr is in network order; after ntohl the top byte is the first octet, so 127.x.y.z
    // matches.
    return ::inet_pton(AF_INET, address.ip.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, address.ip.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  // In ::ffff:a.b.c.d the IPv4 address sits in bytes 12 to 15, so byte 12 is its first octet.
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

}  // namespace larkspur::cli
