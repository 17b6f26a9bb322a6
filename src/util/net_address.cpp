#include "util/net_address.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace orvanta::util {

bool is_public_ipv4(const std::array<std::uint8_t, 4>& a) {
  const std::uint8_t b0 = a[0], b1 = a[1];
  if (b0 == 0 || b0 == 10 || b0 == 127) return false;
  if (b0 == 100 && (b1 & 0xc0) == 64) return false;  // 100.64/10
  if (b0 == 169 && b1 == 254) return false;
  if (b0 == 172 && (b1 & 0xf0) == 16) return false;  // 172.16/12
  if (b0 == 192 && b1 == 168) return false;
  if ((b0 & 0xf0) == 224) return false;  // 224/4
  return true;
}

bool is_public_ipv6(const std::array<std::uint8_t, 16>& a) {
  const auto zero_until = [&](std::size_t n) { return std::all_of(a.begin(), a.begin() + n, [](std::uint8_t b) { return b == 0; }); };
  const std::array<std::uint8_t, 4> tail{a[12], a[13], a[14], a[15]};
  if (zero_until(10) && a[10] == 0xff && a[11] == 0xff) return is_public_ipv4(tail);  // ::ffff:a.b.c.d
  // ::, ::1 and the IPv4-compatible form ::a.b.c.d: the first two fall in 0/8.
  if (zero_until(12)) return is_public_ipv4(tail);
  if ((a[0] & 0xfe) == 0xfc) return false;                  // fc00::/7
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return false;  // fe80::/10
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0xc0) return false;  // fec0::/10
  if (a[0] == 0xff) return false;                           // ff00::/8
  return true;
}

bool is_public_address(const sockaddr* sa, unsigned len) {
  if (!sa || len < sizeof(sa_family_t)) return false;
  if (sa->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
    sockaddr_in in;
    std::memcpy(&in, sa, sizeof in);
    std::array<std::uint8_t, 4> a;
    std::memcpy(a.data(), &in.sin_addr, 4);
    return is_public_ipv4(a);
  }
  if (sa->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    sockaddr_in6 in6;
    std::memcpy(&in6, sa, sizeof in6);
    std::array<std::uint8_t, 16> a;
    std::memcpy(a.data(), &in6.sin6_addr, 16);
    return is_public_ipv6(a);
  }
  return false;
}

}  // namespace orvanta::util
