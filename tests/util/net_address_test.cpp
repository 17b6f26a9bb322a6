// Which addresses count as public, in both families and the IPv4-mapped form, and how a URL's
// host and port are read for comparison.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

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
