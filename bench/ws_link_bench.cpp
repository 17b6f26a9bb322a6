// The link's send path: texts queued with ws::send reach the fake platform's node WebSocket over
// TLS on loopback. Prints frames per second for a burst of token-sized frames, the per-frame
// latency (send to arrival) one frame at a time, and the memory the outgoing queue holds while
// nothing drains it (a stalled socket). Nothing here asserts on time.
// Usage: bench_ws_link_bench [burst_frames] [latency_frames]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/state.hpp"
#include "fakes/fake_node_ws.hpp"
#include "fakes/fake_platform.hpp"
#include "fakes/recording_shell.hpp"
#include "util/log.hpp"
#include "ws/link.hpp"
#include "ws/messages.hpp"

using namespace orvanta;
using Clock = std::chrono::steady_clock;

namespace {

std::string token_frame(std::size_t i) {
  return R"({"index":)" + std::to_string(i) + R"(,"inferenceId":"inf-0001","isLast":false,"token":" word","type":"token_stream"})";
}

long rss_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t burst = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20000;
  std::size_t lat_n = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 500;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  log::set_stdout(false);

  testing::FakePlatform platform{testing::FakePlatformOptions{.tls = true}};
  testing::FakeNodeWs node_ws{platform.http()};
  platform.accept_access_token("jwt");
  platform.protected_route("POST", "/auth/supplier/node-token", testing::envelope_response(0, json::json{{"nodeToken", "nt"}}));
  platform.protected_route("GET", "/supplier-client/config", testing::envelope_response(0, json::json::object()));
  testing::AppFixture fx;
  core::AppHandle app = fx.handle();
  fx.state.access_token.set("jwt");
  ws::start(app);
  if (!node_ws.wait_for_frames(1, std::chrono::seconds(30))) {
    std::fprintf(stderr, "link did not come up\n");
    return 1;
  }

  // Burst.
  auto t0 = Clock::now();
  for (std::size_t i = 0; i < burst; ++i) ws::send(app, token_frame(i));
  node_ws.wait_for_frames(1 + burst, std::chrono::seconds(120));
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("burst: %zu frames of %zu bytes in %.3f s = %.0f frames/s\n", burst, token_frame(0).size(), secs,
              burst / secs);

  // One at a time.
  std::vector<double> lat;
  std::size_t have = 1 + burst;
  for (std::size_t i = 0; i < lat_n; ++i) {
    auto s = Clock::now();
    ws::send(app, token_frame(i));
    node_ws.wait_for_frames(++have, std::chrono::seconds(10));
    lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - s).count());
  }
  std::sort(lat.begin(), lat.end());
  if (!lat.empty())
    std::printf("latency send->arrival: p50 %.0f us, p90 %.0f us, p99 %.0f us, max %.0f us (%zu frames)\n",
                lat[lat.size() / 2], lat[lat.size() * 9 / 10], lat[lat.size() * 99 / 100], lat.back(), lat.size());
  ws::stop(app);

  // A stalled socket: a queue that nothing drains.
  auto q = std::make_shared<util::UnboundedQueue<std::string>>();
  fx.state.ws_sender.set(q);
  for (std::size_t n : {10000u, 100000u, 500000u}) {
    while (q->try_pop()) {
    }
    long before = rss_kib();
    for (std::size_t i = 0; i < n; ++i) ws::send(app, token_frame(i));
    long after = rss_kib();
    std::printf("stalled queue: %zu frames held, RSS +%ld KiB (%.0f bytes per frame)\n", q->size(), after - before,
                (after - before) * 1024.0 / static_cast<double>(n));
  }
  fx.state.ws_sender.set(std::nullopt);
  return 0;
}
