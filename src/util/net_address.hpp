#pragma once
// Which network addresses lie outside the machine and its local networks. Transfers to
// addresses that a remote party names (media of platform tasks) connect only to public ones.
#include <array>
#include <cstdint>

struct sockaddr;

namespace orvanta::util {

// False for the loopback (127/8), private (10/8, 172.16/12, 192.168/16), shared (100.64/10),
// link-local (169.254/16), multicast (224/4) and "this network" (0/8, which reaches this host)
// ranges; true for any other address.
bool is_public_ipv4(const std::array<std::uint8_t, 4>& a);
// False for ::1, ::, unique-local (fc00::/7), link-local (fe80::/10), site-local (fec0::/10),
// multicast (ff00::/8), and for IPv4-mapped (::ffff:a.b.c.d) and IPv4-compatible (::a.b.c.d)
// forms of a non-public IPv4 address; true for any other address.
bool is_public_ipv6(const std::array<std::uint8_t, 16>& a);
// An AF_INET or AF_INET6 socket address of `len` bytes; anything else (another family, a length
// too short for its family) is not public.
bool is_public_address(const sockaddr* sa, unsigned len);

}  // namespace orvanta::util
