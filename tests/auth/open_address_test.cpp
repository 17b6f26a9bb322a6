// Addresses the platform names that the client hands to the desktop's browser: judged as the
// address of a transfer is, every address the host resolves to, in a home network of the test's
// own (the node, its router with a public address of its own, the network beyond).
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "auth/chosen_url.hpp"
#include "fakes/api_base_at.hpp"
#include "fakes/net_namespace.hpp"
#include "util/runtime.hpp"

namespace orvanta::auth::open_address_test {
namespace {

// The node (the test's namespace) on 192.168.77.2, its default route through the router at
// 192.168.77.1, which holds the public address 11.22.55.1 and reaches 11.22.66.0/24 beyond it.
struct HomeNetwork {
  testing::PeerNetNamespace router;

  HomeNetwork() {
    testing::ip({"link", "add", "lan0", "type", "veth", "peer", "name", "lan1"});
    testing::ip({"link", "set", "lan1", "netns", router.path()});
    testing::ip({"addr", "add", "192.168.77.2/24", "dev", "lan0"});
    testing::ip({"link", "set", "lan0", "up"});
    testing::ip({"route", "add", "default", "via", "192.168.77.1"});
    router.ip({"link", "add", "up1", "type", "veth", "peer", "name", "up2"});
    for (const char* link : {"lo", "lan1", "up1", "up2"}) router.ip({"link", "set", link, "up"});
    router.ip({"addr", "add", "192.168.77.1/24", "dev", "lan1"});
    router.ip({"addr", "add", "11.22.66.1/24", "dev", "up1"});
    router.ip({"addr", "add", "11.22.55.1/24", "dev", "up1"});
    router.sysctl("/proc/sys/net/ipv4/ip_forward", "1");
  }
};

struct Case {
  const char* url;
  std::optional<std::string_view> refusal;  // none: opened
};

void expect_judged(util::Runtime& rt, std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const Status<std::string> st = rt.block_on(judge_address_to_open(c.url));
    if (!c.refusal) {
      EXPECT_TRUE(st.ok()) << st.error();
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error(), *c.refusal);
    }
  }
}

TEST(AddressToOpen, OnlyOutwardAddressesAndTheApiBasesOwnAreOpened) {
  ORVANTA_IN_NET_NAMESPACE();
  testing::ip({"link", "set", "lo", "up"});
  testing::ApiBaseAt api("https://127.0.0.1:4567/orv");
  util::Runtime rt{2};
  // Before the network is up: a host that resolves nowhere, and hosts a browser may read
  // otherwise than the client does.
  expect_judged(rt, {
                        {"https://nowhere.invalid/", kOpenUnknownRefused},
                        {"https://user@11.22.66.9/", kOpenUnknownRefused},
                        {"http://192.168.1.1\\@11.22.66.9/", kOpenUnknownRefused},
                        {"ftp://11.22.66.9/", kOpenUnknownRefused},
                        {"mailto:help@example.com", std::nullopt},
                        {"tel:+8613800138000", std::nullopt},
                    });
  HomeNetwork net;
  expect_judged(rt, {
                        // this machine, its own addresses, its link and the router's own
                        {"http://127.0.0.2:8080/cgi-bin/reboot", kOpenInwardRefused},
                        {"http://localhost:4567/", kOpenInwardRefused},
                        {"http://[::1]:4567/", kOpenInwardRefused},
                        {"http://2130706433/", kOpenInwardRefused},
                        {"http://192.168.77.2/", kOpenInwardRefused},
                        {"http://192.168.77.1/apply.cgi?reboot=1", kOpenInwardRefused},
                        {"http://192.168.1.1/apply.cgi?reboot=1", kOpenInwardRefused},
                        {"http://11.22.55.1:18080/admin", kOpenInwardRefused},
                        // the API base's own address and port, and only those
                        {"https://127.0.0.1:4567/download", std::nullopt},
                        {"https://127.0.0.1:4568/download", kOpenInwardRefused},
                        // beyond the router
                        {"http://11.22.66.9:18080/s", std::nullopt},
                        {"https://11.22.66.9/connect/qrconnect?state=S#wechat_redirect", std::nullopt},
                    });
}

}  // namespace
}  // namespace orvanta::auth::open_address_test
