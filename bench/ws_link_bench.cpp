// The link's send path: texts queued with ws::send reach the fake platform's node WebSocket over
// TLS on loopback. Prints frames per second for a burst of token-sized frames, the per-frame
// latency (send to arrival) one frame at a time, and what the outgoing queue holds while the
// platform reads nothing (a slow socket: the kernel's buffers fill, then texts pile up in the
// queue). Nothing here asserts on time; every wait has a limit, so a stalled link ends the run
// with a message instead of hanging.
// Usage: bench_ws_link_bench [burst_frames] [latency_frames] [slow_frames]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "rss.hpp"
#include "app/wiring.hpp"
#include "core/state.hpp"
#include "fakes/fake_node_ws.hpp"
#include "fakes/engine_mediator.hpp"
#include "fakes/fake_platform.hpp"
#include "fakes/recording_shell.hpp"
#include "node/messages.hpp"
#include "node/model_control_fns.hpp"
#include "util/log.hpp"
#include "ws/link.hpp"
#include "ws/messages.hpp"

using namespace orvanta;
using Clock = std::chrono::steady_clock;

namespace {

std::string token_frame(std::size_t i) {
  return R"({"index":)" + std::to_string(i) + R"(,"inferenceId":"inf-0001","isLast":false,"token":" word","type":"token_stream"})";
}

using bench::rss_kib;

std::size_t queued(core::AppState& s) {
  auto q = s.ws_sender.get();
  return q && *q ? (*q)->size() : 0;
}

// Waits until pred holds, checking every millisecond; false after `limit`.
template <class Pred>
bool wait_until(Pred pred, std::chrono::seconds limit) {
  auto end = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

int fail(const char* what) {
  std::fprintf(stderr, "ws_link_bench: %s\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t burst = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20000;
  std::size_t lat_n = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 500;
  std::size_t slow_n = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 200000;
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
  app::install_frame_routes(fx.state);
  // The layers above the engine runtime and the node, stood in for as the node tests do.
  orvanta::testing::set_mediator(fx.state);
  node::test::set_model_control(fx.state);
  ws::start(app);
  if (!node_ws.wait_for_frames(1, std::chrono::seconds(30))) return fail("the link did not come up");
  std::size_t have = 1;  // "register"
  const std::size_t frame_bytes = token_frame(0).size();

  // Burst: every frame queued at once, timed until the last one has arrived.
  auto t0 = Clock::now();
  for (std::size_t i = 0; i < burst; ++i) ws::send(app, token_frame(i));
  if (!node_ws.wait_for_frames(have + burst, std::chrono::seconds(300))) return fail("burst frames did not all arrive");
  have += burst;
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf("burst: %zu frames of %zu bytes in %.3f s = %.0f frames/s (%.1f MB/s of payload)\n", burst, frame_bytes,
              secs, burst / secs, burst * frame_bytes / secs / 1e6);

  // One at a time: from ws::send until the platform has the frame.
  std::vector<double> lat;
  for (std::size_t i = 0; i < lat_n; ++i) {
    auto s = Clock::now();
    ws::send(app, token_frame(i));
    if (!node_ws.wait_for_frames(++have, std::chrono::seconds(30))) return fail("a latency frame did not arrive");
    lat.push_back(std::chrono::duration<double, std::micro>(Clock::now() - s).count());
  }
  std::sort(lat.begin(), lat.end());
  if (!lat.empty())
    std::printf("latency ws::send -> platform: p50 %.0f us, p90 %.0f us, p99 %.0f us, max %.0f us (%zu frames)\n",
                lat[lat.size() / 2], lat[lat.size() * 9 / 10], lat[lat.size() * 99 / 100], lat.back(), lat.size());

  // A slow platform: it stops reading. The socket buffers take what they can, the writer then
  // waits on the socket, and the rest stays in the outgoing queue.
  node_ws.pause_reading(true);
  long rss_before = rss_kib();
  auto s0 = Clock::now();
  for (std::size_t i = 0; i < slow_n; ++i) ws::send(app, token_frame(i));
  double send_us = std::chrono::duration<double, std::micro>(Clock::now() - s0).count();
  // Let the writer push what the socket takes, until the queue stops shrinking.
  std::size_t held = queued(fx.state);
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::size_t now = queued(fx.state);
    if (now == held) break;
    held = now;
  }
  long rss_after = rss_kib();
  std::printf("slow socket: %zu frames sent in %.0f us (%.2f us each, ws::send never waits); %zu held in the queue, "
              "%zu taken by the socket; RSS +%ld KiB = %.0f bytes per queued frame (%zu bytes of text)\n",
              slow_n, send_us, send_us / static_cast<double>(std::max<std::size_t>(slow_n, 1)), held, slow_n - held,
              rss_after - rss_before,
              held ? (rss_after - rss_before) * 1024.0 / static_cast<double>(held) : 0.0, frame_bytes);
  node_ws.pause_reading(false);
  auto d0 = Clock::now();
  if (!node_ws.wait_for_frames(have + slow_n, std::chrono::seconds(300))) return fail("the slow frames did not drain");
  have += slow_n;
  double drain = std::chrono::duration<double>(Clock::now() - d0).count();
  std::printf("slow socket: reading again, the queue drained in %.3f s (%.0f frames/s)\n", drain, slow_n / drain);

  // Going offline: the link sends what is queued, then a Close frame.
  fx.state.node_id.set(1);
  node::send_deregister(app);
  ws::stop(app);
  if (!node_ws.wait_for([](const testing::WsFrame& f) { return f.op == testing::WsFrame::Op::Close; },
                        std::chrono::seconds(30)))
    return fail("no Close frame after ws::stop");
  std::printf("stop: deregister and Close delivered\n");
  return 0;
}
