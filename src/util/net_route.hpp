#pragma once
// The route this machine's kernel takes to a destination, asked of the kernel (rtnetlink
// RTM_GETROUTE) at each call, so a route, address or rule added since counts.
#include <array>
#include <cstdint>
#include <optional>

struct sockaddr;

namespace orvanta::util {

enum class RouteKind {
  // A unicast route through a router, or over a link that has no neighbours of its own (a
  // point-to-point link or one without address resolution: PPP, WireGuard, a tun device): the
  // destination lies beyond the machine's links.
  Beyond,
  // Delivered here (a `local`, `broadcast`, `anycast` route, anything over loopback), to a host
  // on one of the machine's links (a unicast route without a router: directly connected), or
  // stopped by a route (`unreachable`, `blackhole`, `prohibit`, `throw`, any other type).
  Inward,
  // The kernel has no route there (no default route, say), could not be asked, or could not be
  // asked the whole question while rules beyond the defaults might route on what it left out.
  NoRoute,
};

// An IPv4 or IPv6 address with a port.
struct IpEndpoint {
  int family = 0;                          // AF_INET or AF_INET6; 0: none
  std::array<std::uint8_t, 16> address{};  // an IPv4 address in the first four bytes
  std::uint16_t port = 0;
  bool operator==(const IpEndpoint&) const = default;
  std::size_t address_size() const;
  // An AF_INET or AF_INET6 socket address of `len` bytes; none for anything else.
  static std::optional<IpEndpoint> from(const sockaddr* sa, unsigned len);
};

// A TCP connection of this process, as the policy database may route it: where it goes and,
// once it exists, its own end (getsockname). Before that the kernel is asked as connect() asks
// it: without a source, then again with the source address it chose.
struct RouteQuery {
  IpEndpoint destination;
  std::optional<IpEndpoint> source;
};

struct Route {
  RouteKind kind = RouteKind::NoRoute;
  bool gateway = false;  // Beyond through a router named by the route (not a point-to-point link)
  std::optional<IpEndpoint> source;  // the connection's own address on that route (port 0 before it exists)
};

// The route of such a connection: the destination, its port, the source address and port, TCP
// and this process's uid all go into the question. Where the kernel cannot take them (no strict
// checking of route requests, before Linux 4.20), the destination alone is asked, and only while
// the policy database holds its default rules alone: with any other rule, NoRoute.
Route kernel_route(const RouteQuery& q);

// The route to a destination alone.
RouteKind kernel_route(const std::array<std::uint8_t, 4>& a);
RouteKind kernel_route(const std::array<std::uint8_t, 16>& a);

// Whether the policy database of this family (AF_INET, AF_INET6) holds its default rules and no
// other: for IPv4 `lookup local` at 0, `lookup main` at 32766 and `lookup default` at 32767, for
// IPv6 the first two, each without selectors. None when the rules cannot be read.
std::optional<bool> only_default_rules(int family);

}  // namespace orvanta::util
