// Which addresses count as public, in both families and the forms that carry an IPv4 address,
// which are outward (none of the machine's own), and how a URL's host and port are read for
// comparison.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "fakes/net_namespace.hpp"
#include "util/http.hpp"
#include "util/net_address.hpp"
#include "util/net_route.hpp"

namespace orvanta::util {
namespace {

// The verdict on a textual address, through the socket address a connection is opened with.
bool public_text(const std::string& text) {
  sockaddr_in in{};
  if (::inet_pton(AF_INET, text.c_str(), &in.sin_addr) == 1) {
    in.sin_family = AF_INET;
    return is_public_address(reinterpret_cast<const sockaddr*>(&in), sizeof in);
  }
  sockaddr_in6 in6{};
  if (::inet_pton(AF_INET6, text.c_str(), &in6.sin6_addr) == 1) {
    in6.sin6_family = AF_INET6;
    return is_public_address(reinterpret_cast<const sockaddr*>(&in6), sizeof in6);
  }
  ADD_FAILURE() << "not an address: " << text;
  return true;
}

TEST(NetAddress, PublicOnlyOutsideTheLocalRanges) {
  struct Case {
    const char* address;
    bool is_public;
  };
  for (const Case& c : {
           // IPv4: loopback, private, shared, link-local, multicast, this network.
           Case{"127.0.0.1", false}, Case{"127.255.255.254", false}, Case{"10.0.0.1", false},
           Case{"10.255.255.255", false}, Case{"172.16.0.1", false}, Case{"172.31.255.255", false},
           Case{"172.15.255.255", true}, Case{"172.32.0.0", true}, Case{"192.168.1.1", false},
           Case{"192.169.0.1", true}, Case{"100.64.0.1", false}, Case{"100.127.255.255", false},
           Case{"100.63.255.255", true}, Case{"100.128.0.0", true}, Case{"169.254.169.254", false},
           Case{"169.253.0.1", true}, Case{"224.0.0.1", false}, Case{"239.255.255.255", false},
           Case{"223.255.255.255", true}, Case{"0.0.0.0", false}, Case{"0.1.2.3", false}, Case{"8.8.8.8", true},
           Case{"1.1.1.1", true}, Case{"203.0.113.7", false},
           // IPv6: loopback, unspecified, unique-local, link-local, site-local, multicast.
           Case{"::1", false}, Case{"::", false}, Case{"fc00::1", false}, Case{"fdff:ffff::1", false},
           Case{"fe80::1", false}, Case{"febf::1", false}, Case{"fec0::1", false}, Case{"ff02::1", false},
           Case{"2001:4860:4860::8888", true}, Case{"2606:4700::1111", true}, Case{"fbff::1", true},
           // IPv4-mapped addresses are refused whole (the registry's ::ffff:0:0/96); IPv4-compatible
           // ones follow the IPv4 address.
           Case{"::ffff:127.0.0.1", false}, Case{"::ffff:10.1.2.3", false}, Case{"::ffff:192.168.0.10", false},
           Case{"::ffff:169.254.169.254", false}, Case{"::ffff:100.100.0.1", false}, Case{"::ffff:0.0.0.0", false},
           Case{"::ffff:8.8.8.8", false}, Case{"::127.0.0.1", false}, Case{"::10.0.0.1", false},
           Case{"::8.8.8.8", true}}) {
    EXPECT_EQ(public_text(c.address), c.is_public) << c.address;
  }
}

// Reserved IPv4 ranges are refused; the IPv6 forms a translator turns into an IPv4 address
// follow that address, and the prefixes whose translation the local network or a relay chooses
// (Teredo, 6to4, local-use NAT64) are refused whole.
TEST(NetAddress, ReservedRangesAndTranslatedFormsAreJudged) {
  struct Case {
    const char* address;
    bool is_public;
  };
  for (const Case& c : {
           // IPv4: protocol assignments, benchmarking, reserved and broadcast, with their edges.
           Case{"192.0.0.8", false}, Case{"192.0.0.170", false}, Case{"192.0.0.255", false},
           Case{"192.0.1.0", true}, Case{"191.255.255.255", true}, Case{"198.18.0.1", false},
           Case{"198.19.255.255", false}, Case{"198.17.255.255", true}, Case{"198.20.0.0", true},
           Case{"240.0.0.1", false}, Case{"254.1.2.3", false}, Case{"255.255.255.255", false},
           // NAT64 well-known prefix 64:ff9b::/96: the embedded address decides.
           Case{"64:ff9b::a00:1", false}, Case{"64:ff9b::7f00:1", false}, Case{"64:ff9b::c0a8:101", false},
           Case{"64:ff9b::808:808", true}, Case{"64:ff9b::c612:1", false},
           // Local-use NAT64 64:ff9b:1::/48, whatever it embeds.
           Case{"64:ff9b:1::808:808", false}, Case{"64:ff9b:1:ffff::1", false}, Case{"64:ff9b:2::808:808", true},
           // 6to4 2002::/16, whatever site it names.
           Case{"2002:a00:1::1", false}, Case{"2002:7f00:1::", false}, Case{"2002:c0a8:101:5::9", false},
           Case{"2002:808:808::1", false}, Case{"2002:f000:1::1", false},
           // Teredo 2001::/32; of its neighbours, those the registry calls reachable are.
           Case{"2001::1", false}, Case{"2001:0:4136:e378:8000:63bf:3fff:fdd2", false}, Case{"2001:1::1", true},
           Case{"2001:db8::1", false},
           // IPv4-translated ::ffff:0:a.b.c.d, and the mapped form of the new ranges.
           Case{"::ffff:0:a00:1", false}, Case{"::ffff:0:808:808", true}, Case{"::ffff:198.18.0.1", false},
           Case{"::ffff:255.255.255.255", false}}) {
    EXPECT_EQ(public_text(c.address), c.is_public) << c.address;
  }
}

// Every block of the IANA special-purpose registries that is not globally reachable is refused,
// at both its edges; the reachable blocks they hold, and their neighbours outside, are not.
TEST(NetAddress, TheSpecialPurposeRegistriesDecide) {
  struct Case {
    const char* address;
    bool is_public;
  };
  for (const Case& c : {
           // IPv4: documentation and the deprecated 6to4 relay block, with their edges.
           Case{"192.0.2.0", false}, Case{"192.0.2.255", false}, Case{"192.0.3.0", true}, Case{"198.51.100.0", false},
           Case{"198.51.100.255", false}, Case{"198.51.99.255", true}, Case{"198.51.101.0", true},
           Case{"203.0.113.0", false}, Case{"203.0.113.255", false}, Case{"203.0.112.255", true},
           Case{"203.0.114.0", true}, Case{"192.88.99.1", false}, Case{"192.88.99.2", false},
           Case{"192.88.98.255", true}, Case{"192.88.100.0", true},
           // IETF protocol assignments 192.0.0.0/24 and the two anycast addresses it holds.
           Case{"192.0.0.0", false}, Case{"192.0.0.7", false}, Case{"192.0.0.9", true}, Case{"192.0.0.10", true},
           Case{"192.0.0.11", false}, Case{"192.0.0.171", false},
           // Reachable entries of the registry.
           Case{"192.31.196.1", true}, Case{"192.52.193.1", true}, Case{"192.175.48.1", true},
           // IPv6: discard-only, the dummy prefix, benchmarking, ORCHID, documentation, SRv6.
           Case{"100::", false}, Case{"100::ffff:ffff:ffff:ffff", false}, Case{"100:0:0:1::1", false},
           Case{"100:0:0:2::", true}, Case{"100:1::1", true}, Case{"2001:2::1", false},
           Case{"2001:2:0:ffff::1", false}, Case{"2001:2:1::1", false}, Case{"2001:10::1", false},
           Case{"2001:1f:ffff::1", false}, Case{"2001:db8::", false}, Case{"2001:db8:ffff::1", false},
           Case{"2001:db9::1", true}, Case{"2001:db7::1", true}, Case{"3fff::", false}, Case{"3fff:fff:ffff::1", false},
           Case{"3fff:1000::1", true}, Case{"3ffe:ffff::1", true}, Case{"5f00::1", false},
           Case{"5f00:ffff:ffff::1", false}, Case{"5f01::1", true}, Case{"5eff::1", true},
           // 2001::/23 and the reachable blocks it holds (AMT, AS112-v6, ORCHIDv2, DETs, anycast).
           Case{"2001:1::1", true}, Case{"2001:1::2", true}, Case{"2001:1::3", true}, Case{"2001:1::4", false},
           Case{"2001:3::1", true}, Case{"2001:3:ffff::1", true}, Case{"2001:4:112::1", true},
           Case{"2001:4:113::1", false}, Case{"2001:20::1", true}, Case{"2001:2f:ffff::1", true},
           Case{"2001:30::1", true}, Case{"2001:40::1", false}, Case{"2001:1ff:ffff::1", false},
           Case{"2001:200::1", true}, Case{"2620:4f:8000::1", true}, Case{"2620:4f:8001::1", true},
           Case{"64:ff9b::808:808", true}, Case{"64:ff9b:1::1", false}}) {
    EXPECT_EQ(public_text(c.address), c.is_public) << c.address;
  }
}

// A socket address for a textual IPv4 or IPv6 address and a port.
struct SockAddr {
  sockaddr_storage storage{};
  unsigned len = 0;
  explicit SockAddr(const std::string& text, std::uint16_t port = 0) {
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    if (::inet_pton(AF_INET, text.c_str(), &in->sin_addr) == 1) {
      in->sin_family = AF_INET;
      in->sin_port = htons(port);
      len = sizeof(sockaddr_in);
    } else if (::inet_pton(AF_INET6, text.c_str(), &in6->sin6_addr) == 1) {
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(port);
      len = sizeof(sockaddr_in6);
    } else {
      ADD_FAILURE() << "not an address: " << text;
    }
  }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

std::array<std::uint8_t, 16> v6(const char* text) {
  std::array<std::uint8_t, 16> a{};
  EXPECT_EQ(::inet_pton(AF_INET6, text, a.data()), 1) << text;
  return a;
}

// An address of the machine's own interfaces is delivered here whatever its range, and so is
// the IPv4 address a translated form stands for; for IPv6 the interfaces' links are the LAN's
// other hosts.
TEST(NetAddress, OutwardExcludesTheMachinesOwnAddressesAndLinks) {
  LocalAddresses local;
  local.ipv4 = {{93, 184, 216, 5}, {127, 0, 0, 1}};
  local.ipv6 = {v6("2a01:db8:1::5"), v6("2a01:db8:9::1")};
  local.ipv6_links = {{v6("2a01:db8:1::5"), v6("ffff:ffff:ffff:ffff::")},
                      {v6("2a01:db8:9::1"), v6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff")}};
  struct Case {
    const char* address;
    bool outward;
  };
  for (const Case& c : {
           Case{"93.184.216.5", false}, Case{"93.184.216.6", true}, Case{"8.8.8.8", true}, Case{"10.0.0.1", false},
           Case{"::ffff:93.184.216.5", false}, Case{"64:ff9b::5db8:d805", false}, Case{"64:ff9b::5db8:d806", true},
           Case{"::93.184.216.5", false}, Case{"::ffff:0:5db8:d805", false}, Case{"::ffff:0:5db8:d806", true},
           // The /64 link of 2a01:db8:1::5 and the single address of a /128.
           Case{"2a01:db8:1::5", false}, Case{"2a01:db8:1::99", false}, Case{"2a01:db8:1:0:ffff:ffff:ffff:ffff", false},
           Case{"2a01:db8:1:1::5", true}, Case{"2a01:db8:9::1", false}, Case{"2a01:db8:9::2", true},
           Case{"2606:4700::1111", true}, Case{"fd00::2", false}}) {
    const SockAddr sa(c.address, 443);
    EXPECT_EQ(is_outward_address(sa.get(), sa.len, local), c.outward) << c.address;
    // Without interfaces of its own the verdict is the range's.
    EXPECT_EQ(is_outward_address(sa.get(), sa.len, LocalAddresses{}), is_public_address(sa.get(), sa.len))
        << c.address;
  }
}

// The machine's interfaces as read now hold its loopback address, and every address they hold
// is refused when judged against them.
TEST(NetAddress, TheMachinesInterfacesAreReadAndRefused) {
  const auto local = local_addresses();
  ASSERT_TRUE(local.has_value());
  const std::array<std::uint8_t, 4> loopback{127, 0, 0, 1};
  EXPECT_NE(std::find(local->ipv4.begin(), local->ipv4.end(), loopback), local->ipv4.end());
  for (const auto& a : local->ipv4) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, a.data(), text, sizeof text);
    const SockAddr sa(text, 80);
    EXPECT_FALSE(is_outward_address(sa.get(), sa.len)) << text;
  }
  for (const auto& a : local->ipv6) {
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET6, a.data(), text, sizeof text);
    const SockAddr sa(text, 80);
    EXPECT_FALSE(is_outward_address(sa.get(), sa.len)) << text;
  }
}

// The exempt address is an address as the URL gives it, at its port; a name is none.
TEST(NetAddress, LiteralEndpointMatchesOnlyThatAddressAndPort) {
  struct Case {
    const char* address;
    const char* host;
    long port;
    bool same;
  };
  for (const Case& c : {Case{"127.0.0.1", "127.0.0.1", 8080, true}, Case{"127.0.0.1", "127.0.0.1", 8081, false},
                        Case{"127.0.0.2", "127.0.0.1", 8080, false}, Case{"127.0.0.1", "localhost", 8080, false},
                        Case{"::1", "[::1]", 8080, true}, Case{"::1", "::1", 8080, false},
                        Case{"::1", "[::2]", 8080, false}, Case{"127.0.0.1", "[::ffff:127.0.0.1]", 8080, false},
                        Case{"::ffff:127.0.0.1", "127.0.0.1", 8080, false}, Case{"127.0.0.1", "", 8080, false},
                        Case{"::1", "[]", 8080, false}, Case{"10.0.0.1", "api.example.com", 8080, false}}) {
    const SockAddr sa(c.address, 8080);
    EXPECT_EQ(is_literal_endpoint(sa.get(), sa.len, c.host, c.port), c.same) << c.address << " " << c.host;
  }
  EXPECT_FALSE(is_literal_endpoint(nullptr, 0, "127.0.0.1", 8080));
}

TEST(NetAddress, OtherFamiliesAndShortAddressesAreNotPublic) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  ASSERT_EQ(::inet_pton(AF_INET, "8.8.8.8", &in.sin_addr), 1);
  const auto* sa = reinterpret_cast<const sockaddr*>(&in);
  EXPECT_TRUE(is_public_address(sa, sizeof in));
  EXPECT_FALSE(is_public_address(sa, sizeof in - 1));
  EXPECT_FALSE(is_public_address(nullptr, 0));
  sockaddr un{};
  un.sa_family = AF_UNIX;
  EXPECT_FALSE(is_public_address(&un, sizeof un));
}

TEST(UrlHostPort, ReadsTheHostInLowerCaseAndTheSchemesPort) {
  struct Case {
    const char* url;
    std::optional<HostPort> want;
  };
  for (const Case& c : {Case{"https://API.Example.com/orv", HostPort{"api.example.com", 443}},
                        Case{"http://127.0.0.1:8080/orv", HostPort{"127.0.0.1", 8080}},
                        Case{"http://h", HostPort{"h", 80}}, Case{"http://[::1]:9/x", HostPort{"[::1]", 9}},
                        Case{"https://u:p@h:444/x?y#z", HostPort{"h", 444}}, Case{"ftp://h/x", std::nullopt},
                        Case{"not a url", std::nullopt}, Case{"", std::nullopt}}) {
    const auto got = url_host_port(c.url);
    EXPECT_EQ(got.has_value(), c.want.has_value()) << c.url;
    if (got && c.want) {
      EXPECT_EQ(got->host, c.want->host) << c.url;
      EXPECT_EQ(got->port, c.want->port) << c.url;
    }
  }
}

// --- the kernel's routes, in a network namespace of the test's own ----------------------------

// The address of `text` as the kernel's routes judge it.
RouteKind route_of(const std::string& text) {
  std::array<std::uint8_t, 4> a4{};
  if (::inet_pton(AF_INET, text.c_str(), a4.data()) == 1) return kernel_route(a4);
  return kernel_route(v6(text.c_str()));
}

// A link of the namespace with its far end up (a veth pair), so its routes are used.
void add_link(const char* name, const char* peer) {
  testing::ip({"link", "add", name, "type", "veth", "peer", "name", peer});
  testing::ip({"link", "set", name, "up"});
  testing::ip({"link", "set", peer, "up"});
}

// Hosts on the machine's own links are inward however the machine's address and prefixes are
// laid out, and so are addresses of `local` and `broadcast` routes no interface lists and those
// a route stops; a public address through a router is outward. The routes are read at each
// judgement: one added or removed since counts.
TEST(NetAddressRoutes, TheKernelsRouteDecides) {
  ORVANTA_IN_NET_NAMESPACE();
  testing::ip({"link", "set", "lo", "up"});
  add_link("lan0", "lan1");
  // No route at all: nothing public can be reached, and nothing is outward.
  for (const char* text : {"8.8.8.8", "2606:4700::1111"}) {
    EXPECT_EQ(route_of(text), RouteKind::NoRoute) << text;
    EXPECT_FALSE(is_outward_address(SockAddr(text, 80).get(), SockAddr(text, 80).len)) << text;
  }
  // The usual DHCPv6 layout: the machine's address a /128, the link's /64 from the router's
  // advertisement; a public IPv4 /24 on the same link; default routes through its router.
  testing::ip({"-6", "addr", "add", "2a01:4f8:7::5/128", "dev", "lan0", "nodad"});
  testing::ip({"-6", "route", "add", "2a01:4f8:7::/64", "dev", "lan0"});
  testing::ip({"addr", "add", "93.184.216.5/24", "dev", "lan0"});
  testing::ip({"route", "add", "default", "via", "93.184.216.1", "dev", "lan0"});
  testing::ip({"-6", "route", "add", "default", "via", "2a01:4f8:7::1", "dev", "lan0"});
  testing::ip({"route", "add", "local", "85.10.5.0/24", "dev", "lo"});
  testing::ip({"-6", "route", "add", "local", "2a01:4f8:5::/64", "dev", "lo"});
  for (const char* type : {"unreachable", "blackhole", "prohibit"}) {
    const std::string n = type == std::string("unreachable") ? "6" : type == std::string("blackhole") ? "7" : "8";
    testing::ip({"route", "add", type, "85.10." + n + ".0/24"});
    testing::ip({"-6", "route", "add", type, "2a01:4f9:" + n + "::/48"});
  }
  // A link without neighbours of its own (address resolution off, as on a tunnel or PPP): what
  // it carries goes to its far end and beyond.
  add_link("tun0", "tun1");
  testing::ip({"link", "set", "tun0", "arp", "off"});
  testing::ip({"route", "add", "85.10.9.0/24", "dev", "tun0"});
  struct Case {
    const char* address;
    RouteKind route;
  };
  for (const Case& c : {
           Case{"8.8.8.8", RouteKind::Beyond}, Case{"2606:4700::1111", RouteKind::Beyond},
           Case{"85.10.9.1", RouteKind::Beyond}, Case{"64:ff9b::808:808", RouteKind::Beyond},
           // Hosts of the link, its broadcast address, the machine's own addresses.
           Case{"2a01:4f8:7::9", RouteKind::Inward}, Case{"2a01:4f8:7::5", RouteKind::Inward},
           Case{"93.184.216.9", RouteKind::Inward}, Case{"93.184.216.255", RouteKind::Inward},
           Case{"93.184.216.5", RouteKind::Inward}, Case{"2a01:4f8:7:0:1::1", RouteKind::Inward},
           // `local` routes no interface lists.
           Case{"85.10.5.9", RouteKind::Inward}, Case{"2a01:4f8:5::9", RouteKind::Inward},
           // Routes that stop the packet.
           Case{"85.10.6.1", RouteKind::NoRoute}, Case{"85.10.7.1", RouteKind::NoRoute},
           Case{"85.10.8.1", RouteKind::NoRoute}, Case{"2a01:4f9:6::1", RouteKind::NoRoute},
           Case{"2a01:4f9:7::1", RouteKind::NoRoute}, Case{"2a01:4f9:8::1", RouteKind::NoRoute}}) {
    const SockAddr sa(c.address, 80);
    EXPECT_EQ(route_of(c.address), c.route) << c.address;
    EXPECT_EQ(is_outward_address(sa.get(), sa.len), c.route == RouteKind::Beyond) << c.address;
  }
  // A translator reached through the router hands the address on to a host of this link.
  const SockAddr translated("64:ff9b::5db8:d809", 80);
  EXPECT_FALSE(is_outward_address(translated.get(), translated.len));
  // Routes changed since the last judgement count at the next.
  testing::ip({"route", "add", "8.8.8.0/24", "dev", "lan0"});
  const SockAddr moved("8.8.8.8", 80);
  EXPECT_EQ(route_of("8.8.8.8"), RouteKind::Inward);
  EXPECT_FALSE(is_outward_address(moved.get(), moved.len));
  testing::ip({"-6", "route", "del", "default"});
  EXPECT_EQ(route_of("2606:4700::1111"), RouteKind::NoRoute);
}

// The policy database routes on a connection's source address, protocol and ports: the route is
// asked of the connection as it is made. Before it exists, as connect() asks: with the source
// the kernel chooses, the protocol and the destination port (its own port is not chosen yet);
// once it exists, with its own end as well.
TEST(NetAddressRoutes, TheConnectionsOwnFieldsChooseItsRoute) {
  ORVANTA_IN_NET_NAMESPACE();
  testing::ip({"link", "set", "lo", "up"});
  add_link("lan0", "lan1");
  testing::ip({"addr", "add", "192.168.77.2/24", "dev", "lan0"});
  testing::ip({"route", "add", "default", "via", "192.168.77.1", "dev", "lan0"});
  for (const auto& [prefix, table] : {std::pair{"11.22.33.0/24", "100"}, std::pair{"11.22.44.0/24", "101"},
                                      std::pair{"11.22.66.0/24", "102"}})
    testing::ip({"route", "add", prefix, "dev", "lan0", "table", table});
  testing::ip({"rule", "add", "from", "192.168.77.2", "lookup", "100"});
  testing::ip({"rule", "add", "ipproto", "tcp", "dport", "18080", "lookup", "101"});
  testing::ip({"rule", "add", "ipproto", "tcp", "sport", "32768-60999", "lookup", "102"});
  struct Case {
    const char* peer;
    std::uint16_t port;
    bool connected;  // asked with the connection's own end, 192.168.77.2:40000
    bool outward;
  };
  for (const Case& c : {
           Case{"11.22.33.9", 18080, false, false}, Case{"11.22.33.9", 443, true, false},
           Case{"11.22.44.9", 18080, false, false}, Case{"11.22.44.9", 18080, true, false},
           Case{"11.22.44.9", 443, true, true},
           // Its own port is known only once it exists.
           Case{"11.22.66.9", 443, false, true}, Case{"11.22.66.9", 443, true, false},
           Case{"8.8.8.8", 443, false, true}, Case{"8.8.8.8", 443, true, true}}) {
    SCOPED_TRACE(std::string(c.peer) + ":" + std::to_string(c.port) + (c.connected ? " connected" : ""));
    const SockAddr peer(c.peer, c.port), local("192.168.77.2", 40000);
    const auto j = c.connected ? judge_connection(peer.get(), peer.len, local.get(), local.len)
                               : judge_connection(peer.get(), peer.len);
    EXPECT_EQ(j.outward, c.outward);
    if (!c.outward) continue;
    // Through the router, from the address the connection leaves with.
    EXPECT_TRUE(j.through_gateway);
    ASSERT_TRUE(j.source);
    EXPECT_EQ(j.source->family, AF_INET);
    EXPECT_EQ((std::array<std::uint8_t, 4>{j.source->address[0], j.source->address[1], j.source->address[2],
                                           j.source->address[3]}),
              (std::array<std::uint8_t, 4>{192, 168, 77, 2}));
  }
}

// The rules of each family are read: the defaults alone, until a rule of any kind is added.
TEST(NetAddressRoutes, RulesBeyondTheDefaultsAreSeen) {
  ORVANTA_IN_NET_NAMESPACE();
  EXPECT_EQ(only_default_rules(AF_INET), true);
  EXPECT_EQ(only_default_rules(AF_INET6), true);
  const std::initializer_list<std::string_view> rules[] = {
      {"rule", "add", "from", "192.168.77.2", "lookup", "100"},
      {"rule", "add", "ipproto", "tcp", "dport", "18080", "lookup", "101"},
      {"rule", "add", "uidrange", "0-0", "lookup", "102"},
      {"rule", "add", "priority", "100", "lookup", "main"},
      {"rule", "add", "fwmark", "7", "lookup", "local"},
  };
  for (const auto& rule : rules) {
    testing::ip(rule);
    EXPECT_EQ(only_default_rules(AF_INET), false) << *(rule.begin() + 2);
    EXPECT_EQ(only_default_rules(AF_INET6), true);
    testing::ip({"rule", "flush"});
    // Flushing keeps the defaults, bar the table of last resort, which goes back by hand.
    testing::ip({"rule", "add", "priority", "32766", "lookup", "main"});
    testing::ip({"rule", "add", "priority", "32767", "lookup", "default"});
    EXPECT_EQ(only_default_rules(AF_INET), true) << *(rule.begin() + 2);
  }
  testing::ip({"-6", "rule", "add", "from", "2001:db8::/32", "lookup", "100"});
  EXPECT_EQ(only_default_rules(AF_INET6), false);
  EXPECT_EQ(only_default_rules(AF_INET), true);
}

}  // namespace
}  // namespace orvanta::util
