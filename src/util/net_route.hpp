#pragma once
// The route this machine's kernel takes to a destination, asked of the kernel (rtnetlink
// RTM_GETROUTE) at each call, so a route or address added since counts.
#include <array>
#include <cstdint>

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
  // The kernel has no route there (no default route, say), or could not be asked.
  NoRoute,
};

RouteKind kernel_route(const std::array<std::uint8_t, 4>& a);
RouteKind kernel_route(const std::array<std::uint8_t, 16>& a);

}  // namespace orvanta::util
