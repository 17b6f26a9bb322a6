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

#include <condition_variable>
#include <deque>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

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

// A further network namespace beside the test's own (a router, a host beyond it), made from
// inside the test's namespace: one thread of the test program unshares it and runs there what
// the test hands it, so what it starts (an `ip` command, a server's listening socket and
// threads) belongs to that namespace. A link goes there with
// `ip link set NAME netns <path()>`. It lasts as long as the object.
//
//   testing::PeerNetNamespace router;
//   testing::ip({"link", "set", "lan1", "netns", router.path()});
//   router.ip({"addr", "add", "192.168.77.1/24", "dev", "lan1"});
//   router.run([&] { admin = std::make_unique<HttpServer>(...); });
class PeerNetNamespace {
 public:
  PeerNetNamespace();  // a test failure when it cannot be made
  ~PeerNetNamespace();
  PeerNetNamespace(const PeerNetNamespace&) = delete;
  PeerNetNamespace& operator=(const PeerNetNamespace&) = delete;

  // A path naming the namespace, for `ip ... netns`.
  std::string path() const { return path_; }
  // Runs `f` in the namespace and waits for it.
  void run(std::function<void()> f);
  // testing::ip there.
  bool ip(std::initializer_list<std::string_view> args);
  // Writes a sysctl of the namespace (a path under /proc/sys/net).
  bool sysctl(const std::string& path, const std::string& value);

 private:
  void loop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool ready_ = false;
  bool stop_ = false;
  std::string path_;
  std::string error_;
  std::thread thread_;
};

}  // namespace orvanta::testing

#define ORVANTA_IN_NET_NAMESPACE()                                       \
  do {                                                                   \
    const auto orvanta_ns_ = ::orvanta::testing::enter_net_namespace(); \
    if (!orvanta_ns_.skip.empty()) GTEST_SKIP() << orvanta_ns_.skip;     \
    if (!orvanta_ns_.inside) return;                                     \
  } while (0)
