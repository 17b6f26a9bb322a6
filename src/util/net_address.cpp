#include "util/net_address.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace orvanta::util {

namespace {

using V4 = std::array<std::uint8_t, 4>;
using V6 = std::array<std::uint8_t, 16>;

// A socket address of either family, read from its bytes; `family` is 0 for anything else.
struct Decoded {
  int family = 0;
  V4 v4{};
  V6 v6{};
  long port = 0;
};

Decoded decode(const sockaddr* sa, unsigned len) {
  Decoded d;
  if (!sa || len < sizeof(sa_family_t)) return d;
  if (sa->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
    sockaddr_in in;
    std::memcpy(&in, sa, sizeof in);
    std::memcpy(d.v4.data(), &in.sin_addr, 4);
    d.port = ntohs(in.sin_port);
    d.family = AF_INET;
  } else if (sa->sa_family == AF_INET6 && len >= sizeof(sockaddr_in6)) {
    sockaddr_in6 in6;
    std::memcpy(&in6, sa, sizeof in6);
    std::memcpy(d.v6.data(), &in6.sin6_addr, 16);
    d.port = ntohs(in6.sin6_port);
    d.family = AF_INET6;
  }
  return d;
}

bool zero(const V6& a, std::size_t from, std::size_t to) {
  return std::all_of(a.begin() + from, a.begin() + to, [](std::uint8_t b) { return b == 0; });
}

V4 v4_at(const V6& a, std::size_t at) { return {a[at], a[at + 1], a[at + 2], a[at + 3]}; }

bool on_link(const V6& a, const LocalAddresses::Link& link) {
  for (std::size_t i = 0; i < 16; ++i)
    if ((a[i] & link.mask[i]) != (link.address[i] & link.mask[i])) return false;
  return true;
}

bool is_local_v4(const V4& a, const LocalAddresses& local) {
  return std::find(local.ipv4.begin(), local.ipv4.end(), a) != local.ipv4.end();
}

bool is_local_v6(const V6& a, const LocalAddresses& local) {
  if (std::find(local.ipv6.begin(), local.ipv6.end(), a) != local.ipv6.end()) return true;
  if (std::any_of(local.ipv6_links.begin(), local.ipv6_links.end(), [&](const auto& l) { return on_link(a, l); }))
    return true;
  const auto inner = embedded_ipv4(a);
  return inner && is_local_v4(*inner, local);
}

// One interface's address (and, for IPv6, its link) into `out`.
void add_interface_address(const ifaddrs& ifa, LocalAddresses& out) {
  if (!ifa.ifa_addr) return;
  if (ifa.ifa_addr->sa_family == AF_INET) {
    out.ipv4.push_back(decode(ifa.ifa_addr, sizeof(sockaddr_in)).v4);
  } else if (ifa.ifa_addr->sa_family == AF_INET6) {
    const V6 a = decode(ifa.ifa_addr, sizeof(sockaddr_in6)).v6;
    out.ipv6.push_back(a);
    if (ifa.ifa_netmask && ifa.ifa_netmask->sa_family == AF_INET6)
      out.ipv6_links.push_back({a, decode(ifa.ifa_netmask, sizeof(sockaddr_in6)).v6});
  }
}

}  // namespace

bool is_public_ipv4(const std::array<std::uint8_t, 4>& a) {
  const std::uint8_t b0 = a[0], b1 = a[1];
  if (b0 == 0 || b0 == 10 || b0 == 127) return false;
  if (b0 == 100 && (b1 & 0xc0) == 64) return false;  // 100.64/10
  if (b0 == 169 && b1 == 254) return false;
  if (b0 == 172 && (b1 & 0xf0) == 16) return false;  // 172.16/12
  if (b0 == 192 && b1 == 168) return false;
  if (b0 == 192 && b1 == 0 && a[2] == 0) return false;  // 192.0.0/24
  if (b0 == 198 && (b1 & 0xfe) == 18) return false;     // 198.18/15
  if (b0 >= 224) return false;                          // 224/4 and 240/4
  return true;
}

std::optional<std::array<std::uint8_t, 4>> embedded_ipv4(const std::array<std::uint8_t, 16>& a) {
  if (zero(a, 0, 10) && a[10] == 0xff && a[11] == 0xff) return v4_at(a, 12);  // ::ffff:a.b.c.d
  if (zero(a, 0, 12)) return v4_at(a, 12);                                    // ::a.b.c.d, ::, ::1
  if (zero(a, 0, 8) && a[8] == 0xff && a[9] == 0xff && a[10] == 0 && a[11] == 0) return v4_at(a, 12);
  if (a[0] == 0x00 && a[1] == 0x64 && a[2] == 0xff && a[3] == 0x9b && zero(a, 4, 12)) return v4_at(a, 12);
  if (a[0] == 0x20 && a[1] == 0x02) return v4_at(a, 2);  // 2002::/16
  return std::nullopt;
}

bool is_public_ipv6(const std::array<std::uint8_t, 16>& a) {
  // ::, ::1 and the IPv4-compatible form ::a.b.c.d fall in 0/8 when they carry no address.
  if (const auto inner = embedded_ipv4(a)) return is_public_ipv4(*inner);
  if ((a[0] & 0xfe) == 0xfc) return false;                  // fc00::/7
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return false;  // fe80::/10
  if (a[0] == 0xfe && (a[1] & 0xc0) == 0xc0) return false;  // fec0::/10
  if (a[0] == 0xff) return false;                           // ff00::/8
  if (a[0] == 0x20 && a[1] == 0x01 && a[2] == 0 && a[3] == 0) return false;  // 2001::/32
  // 64:ff9b:1::/48: translated by a gateway of the local network, at a place of its choosing.
  if (a[0] == 0x00 && a[1] == 0x64 && a[2] == 0xff && a[3] == 0x9b && a[4] == 0 && a[5] == 0x01) return false;
  return true;
}

bool is_public_address(const sockaddr* sa, unsigned len) {
  const Decoded d = decode(sa, len);
  if (d.family == AF_INET) return is_public_ipv4(d.v4);
  if (d.family == AF_INET6) return is_public_ipv6(d.v6);
  return false;
}

std::optional<LocalAddresses> local_addresses() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  LocalAddresses out;
  for (const ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) add_interface_address(*ifa, out);
  ::freeifaddrs(list);
  return out;
}

bool is_outward_address(const sockaddr* sa, unsigned len, const LocalAddresses& local) {
  const Decoded d = decode(sa, len);
  if (d.family == AF_INET) return is_public_ipv4(d.v4) && !is_local_v4(d.v4, local);
  if (d.family == AF_INET6) return is_public_ipv6(d.v6) && !is_local_v6(d.v6, local);
  return false;
}

bool is_outward_address(const sockaddr* sa, unsigned len) {
  if (!is_public_address(sa, len)) return false;
  const auto local = local_addresses();
  return local && is_outward_address(sa, len, *local);
}

bool is_literal_endpoint(const sockaddr* sa, unsigned len, std::string_view host, long port) {
  const Decoded d = decode(sa, len);
  if (d.family == 0 || d.port != port) return false;
  if (d.family == AF_INET) {
    V4 want{};
    return ::inet_pton(AF_INET, std::string(host).c_str(), want.data()) == 1 && want == d.v4;
  }
  if (host.size() < 2 || host.front() != '[' || host.back() != ']') return false;
  V6 want{};
  const std::string inside(host.substr(1, host.size() - 2));
  return ::inet_pton(AF_INET6, inside.c_str(), want.data()) == 1 && want == d.v6;
}

}  // namespace orvanta::util
