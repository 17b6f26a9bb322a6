#pragma once
// Whether the router a route goes through itself answers for an address. A home router reached
// from its own network answers for its public address (hairpin): the platform may see that
// address as the node's own and name it, and the route says only "through the router". One
// probe tells: a connection attempt to the address and port with a hop limit of 1 (IP_TTL,
// IPV6_UNICAST_HOPS), from the connection's own source address. What the router itself answers
// (its SYN-ACK, a reset, a refusal) arrives; an address beyond it gets no further than the router,
// which at most reports the time exceeded. Answers are remembered for a short while per address,
// port and source, so a destination costs one probe, bounded by kFirstHopProbeLimit.
#include <chrono>
#include <optional>

#include "util/net_route.hpp"
#include "util/runtime.hpp"

namespace orvanta::util {

enum class FirstHop {
  Unknown,  // not probed lately
  Itself,   // the first hop answered for the address: the router's own
  Beyond,   // nothing answered from the first hop (time exceeded, unreachable, or silence)
};

inline constexpr std::chrono::milliseconds kFirstHopProbeLimit{1000};
inline constexpr std::chrono::seconds kFirstHopMemory{60};

// What the last probe of `to` (address and port) from `from` (its address) said, while it is
// remembered.
FirstHop known_first_hop(const IpEndpoint& to, const std::optional<IpEndpoint>& from);

// Probes `to` from `from` (unset: the source the kernel chooses), within kFirstHopProbeLimit,
// and remembers the answer. A probe that cannot be made counts as the router's own address.
Task<FirstHop> probe_first_hop(IpEndpoint to, std::optional<IpEndpoint> from);

}  // namespace orvanta::util
