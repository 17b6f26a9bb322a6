#pragma once
// Runs a test in a network namespace of its own, where it may add links, addresses and routes
// with `ip` without touching the machine's:
//
//   TEST(Routes, Something) {
//     ORVANTA_IN_NET_NAMESPACE();
//     testing::ip({"link", "set", "lo", "up"});
//     ...
//   }
//
// The test's first run starts the same test program again under `unshare --user
// --map-root-user --net` (a new user namespace in which it is root, and a new network namespace
// holding only a loopback link that is down) for this one test, waits for it to end and takes
// its outcome as its own: a failure inside fails the test with the inner run's output, a skip
// inside skips it. Where no such namespace can be made (user namespaces forbidden, no
// `unshare`), the test is skipped with the reason.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>

namespace orvanta::testing {

struct NetNamespace {
  bool inside = false;  // this is the run inside the namespace: go on with the test
  std::string skip;     // outside, non-empty: no namespace here, for this reason
};

// Inside the namespace: says so. Outside: runs the current test inside one and reports.
NetNamespace enter_net_namespace();

// Runs `ip` with these arguments; false (and a test failure naming the command and its output)
// when it fails.
bool ip(std::initializer_list<std::string_view> args);

}  // namespace orvanta::testing

#define ORVANTA_IN_NET_NAMESPACE()                                       \
  do {                                                                   \
    const auto orvanta_ns_ = ::orvanta::testing::enter_net_namespace(); \
    if (!orvanta_ns_.skip.empty()) GTEST_SKIP() << orvanta_ns_.skip;     \
    if (!orvanta_ns_.inside) return;                                     \
  } while (0)
