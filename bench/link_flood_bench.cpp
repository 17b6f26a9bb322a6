// The client's resident memory before, during and after a flood over the platform link, against
// the fake platform on loopback (a plain connection), with a memory budget of its own:
//   1. task frames whose "inferenceId" is of `id_mib` MiB each, sent one after the other while
//      the platform reads nothing, then read by it: each fails to read and is answered;
//   2. large frames of the client's own (1 MiB each, as a chat's long results would be) while the
//      platform reads nothing, then read by it: what waits passes the link's high mark, the reader
//      pauses, and once it has all gone the client gives its free heap back.
// For each: RSS at idle, the highest RSS seen while it runs (sampled every 20 ms; the fake
// platform lives in the same process, so its own copy of a frame counts too, and it keeps every
// frame it gets: part 2's 1 MiB frames stay in it), RSS a few seconds after the platform has
// taken everything, and the floor: RSS once the bench itself has trimmed the whole heap. The
// client gives its free heap back at most once per 5 s, the next time it writes after that (a
// heartbeat, in the program); the bench writes nothing after a part, so a part's last give-back
// may not have come. Nothing here asserts on time or memory.
// Usage: bench_link_flood_bench [frames] [id MiB] [budget MiB] [own MiB]
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "rss.hpp"
#include "app/wiring.hpp"
#include "core/state.hpp"
#include "fakes/engine_mediator.hpp"
#include "fakes/fake_node_ws.hpp"
#include "fakes/fake_platform.hpp"
#include "fakes/recording_shell.hpp"
#include "inference/memory_budget.hpp"
#include "node/model_control_fns.hpp"
#include "util/log.hpp"
#include "ws/link.hpp"
#include "ws/messages.hpp"

using namespace orvanta;
using Clock = std::chrono::steady_clock;

namespace {

using bench::rss_kib;

template <class Pred>
bool wait_until(Pred pred, std::chrono::seconds limit) {
  auto end = Clock::now() + limit;
  while (!pred()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The highest RSS while it lives.
class PeakRss {
 public:
  PeakRss() : t_([this] {
      while (!stop_) {
        peak_ = std::max(peak_.load(), rss_kib());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }) {}
  ~PeakRss() { stop(); }
  long stop() {
    if (!stop_.exchange(true)) t_.join();
    return peak_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_{0};
  std::thread t_;
};

// RSS once the client has had `settle` to give back what it no longer holds.
long settled_rss(std::chrono::seconds settle) {
  std::this_thread::sleep_for(settle);
  return rss_kib();
}

int fail(const char* what) {
  std::fprintf(stderr, "link_flood_bench: %s\n", what);
  return 1;
}

std::size_t count(const log::Capture& cap, std::string_view needle) {
  std::size_t n = 0;
  for (const auto& m : cap.messages())
    if (m.find(needle) != std::string::npos) ++n;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t frames = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 205;
  const std::size_t id_mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 8;
  const std::uint64_t budget_mib = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 256;
  const std::size_t own_mib = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 64;
  const auto settle = std::chrono::seconds(argc > 5 ? std::strtoul(argv[5], nullptr, 10) : 6);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  log::set_stdout(false);
  log::Capture cap;

  testing::FakePlatform platform{testing::FakePlatformOptions{.tls = false}};
  testing::FakeNodeWs node_ws{platform.http()};
  platform.accept_access_token("jwt");
  platform.protected_route("POST", "/auth/supplier/node-token", testing::envelope_response(0, json::json{{"nodeToken", "nt"}}));
  platform.protected_route("GET", "/supplier-client/config", testing::envelope_response(0, json::json::object()));
  testing::AppFixture fx;
  core::AppHandle app = fx.handle();
  fx.state.access_token.set("jwt");
  fx.state.memory_budget.set(std::make_shared<inference::MemoryBudget>(budget_mib << 20));
  app::install_frame_routes(fx.state);
  orvanta::testing::set_mediator(fx.state);
  node::test::set_model_control(fx.state);
  ws::start(app);
  if (!node_ws.wait_for_frames(1, std::chrono::seconds(30))) return fail("the link did not come up");
  const auto marks = ws::read_marks(budget_mib << 20);
  std::printf("budget %llu MiB: read marks %llu / %llu MiB\n", static_cast<unsigned long long>(budget_mib),
              static_cast<unsigned long long>(marks.high >> 20), static_cast<unsigned long long>(marks.low >> 20));

  // 1. Task frames with an id of id_mib MiB, one after the other, the platform reading nothing.
  std::size_t have = node_ws.frames().size();
  long idle = settled_rss(std::chrono::seconds(1));
  node_ws.pause_reading(true);
  {
    PeakRss peak;
    const std::string id(id_mib << 20, 'i');
    for (std::size_t i = 0; i < frames; ++i) {
      if (!node_ws.send(testing::WsOut::text(R"({"type":"task","inferenceMode":"autoregressive","inferenceId":")" + id + "\"}")))
        return fail("the link went away");
      if (!wait_until([&] { return count(cap, "TASK_RESULT sent: ") >= i + 1; }, std::chrono::seconds(60)))
        return fail("a task frame was not answered");
    }
    node_ws.pause_reading(false);
    if (!node_ws.wait_for_frames(have + frames, std::chrono::seconds(120))) return fail("the answers did not all arrive");
    have += frames;
    const long top = peak.stop();
    std::size_t answer_bytes = 0;
    for (const auto& f : node_ws.frames_from(have - frames)) answer_bytes = std::max(answer_bytes, f.payload.size());
    const long after = settled_rss(settle);
    // The floor: what a trim of the whole heap, the fake platform's included, leaves.
    (void)::malloc_trim(0);
    std::printf("ids of %zu MiB: %zu frames; RSS idle %ld MiB, peak %ld MiB, %lld s after %ld MiB (floor %ld MiB); largest "
                "answer %zu bytes\n",
                id_mib, frames, idle >> 10, top >> 10, static_cast<long long>(settle.count()), after >> 10, rss_kib() >> 10,
                answer_bytes);
  }

  // 2. Frames of the client's own, 1 MiB each, the platform reading nothing, then all of it.
  idle = rss_kib();
  node_ws.pause_reading(true);
  {
    PeakRss peak;
    const std::string big = R"({"type":"pad","pad":")" + std::string(1 << 20, 'p') + "\"}";
    for (std::size_t i = 0; i < own_mib; ++i) ws::send(app, big);
    if (own_mib > 0 && !wait_until([&] { return count(cap, "WS reading paused: ") >= 1; }, std::chrono::seconds(60)))
      return fail("the reader never paused");
    node_ws.pause_reading(false);
    if (!node_ws.wait_for_frames(have + own_mib, std::chrono::seconds(120))) return fail("the frames did not all arrive");
    have += own_mib;
    const long top = peak.stop();
    const long after = settled_rss(settle);
    (void)::malloc_trim(0);
    std::printf("own frames of 1 MiB: %zu; RSS before %ld MiB, peak %ld MiB, %lld s after %ld MiB (floor %ld MiB); pauses "
                "%zu\n",
                own_mib, idle >> 10, top >> 10, static_cast<long long>(settle.count()), after >> 10, rss_kib() >> 10,
                count(cap, "WS reading paused: "));
  }
  ws::stop(app);
  return 0;
}
