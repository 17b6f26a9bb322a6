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

#include "util/http.hpp"
#include "util/net_address.hpp"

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
           Case{"1.1.1.1", true}, Case{"203.0.113.7", true},
           // IPv6: loopback, unspecified, unique-local, link-local, site-local, multicast.
           Case{"::1", false}, Case{"::", false}, Case{"fc00::1", false}, Case{"fdff:ffff::1", false},
           Case{"fe80::1", false}, Case{"febf::1", false}, Case{"fec0::1", false}, Case{"ff02::1", false},
           Case{"2001:4860:4860::8888", true}, Case{"2606:4700::1111", true}, Case{"fbff::1", true},
           // IPv4-mapped and IPv4-compatible forms follow the IPv4 address.
           Case{"::ffff:127.0.0.1", false}, Case{"::ffff:10.1.2.3", false}, Case{"::ffff:192.168.0.10", false},
           Case{"::ffff:169.254.169.254", false}, Case{"::ffff:100.100.0.1", false}, Case{"::ffff:0.0.0.0", false},
           Case{"::ffff:8.8.8.8", true}, Case{"::127.0.0.1", false}, Case{"::10.0.0.1", false},
           Case{"::8.8.8.8", true}}) {
    EXPECT_EQ(public_text(c.address), c.is_public) << c.address;
  }
}

// Reserved IPv4 ranges are refused; the IPv6 forms a translator or tunnel turns into an IPv4
// address follow that address, and the prefixes whose translation the local network chooses
// (Teredo, local-use NAT64) are refused whole.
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
           // 6to4 2002::/16: the site's IPv4 address in bits 16 to 47 decides.
           Case{"2002:a00:1::1", false}, Case{"2002:7f00:1::", false}, Case{"2002:c0a8:101:5::9", false},
           Case{"2002:808:808::1", true}, Case{"2002:f000:1::1", false},
           // Teredo 2001::/32; its neighbours are ordinary addresses.
           Case{"2001::1", false}, Case{"2001:0:4136:e378:8000:63bf:3fff:fdd2", false}, Case{"2001:1::1", true},
           Case{"2001:db8::1", true},
           // IPv4-translated ::ffff:0:a.b.c.d, and the mapped form of the new ranges.
           Case{"::ffff:0:a00:1", false}, Case{"::ffff:0:808:808", true}, Case{"::ffff:198.18.0.1", false},
           Case{"::ffff:255.255.255.255", false}}) {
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
  local.ipv4 = {{203, 0, 113, 5}, {127, 0, 0, 1}};
  local.ipv6 = {v6("2a01:db8:1::5"), v6("2a01:db8:9::1")};
  local.ipv6_links = {{v6("2a01:db8:1::5"), v6("ffff:ffff:ffff:ffff::")},
                      {v6("2a01:db8:9::1"), v6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff")}};
  struct Case {
    const char* address;
    bool outward;
  };
  for (const Case& c : {
           Case{"203.0.113.5", false}, Case{"203.0.113.6", true}, Case{"8.8.8.8", true}, Case{"10.0.0.1", false},
           Case{"::ffff:203.0.113.5", false}, Case{"64:ff9b::cb00:7105", false}, Case{"2002:cb00:7105::1", false},
           Case{"2002:cb00:7106::1", true},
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

}  // namespace
}  // namespace orvanta::util
