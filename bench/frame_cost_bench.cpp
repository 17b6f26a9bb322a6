// What one frame from the platform costs the client: its resident memory before, at its peak
// while the link's dispatch reads one frame of 16 MiB (the largest the link takes) and acts on
// it, with the link's routes installed and a memory budget of its own, for each shape of frame:
//   one string       a task frame that is one long string
//   small numbers    an array of one-digit numbers
//   small members    an object of "a":1 members
//   chat task        a valid chat task carrying an array of small numbers
//   deep nesting     chains of arrays nested as deep as a frame may go, side by side
//   repeated keys    a task frame whose "type" member comes a million times before its last
//   white space      a task frame of one member and white space
//   long integer     a task frame carrying one integer as long as the frame
//   tabs, bad byte   a task frame with tabs where a value should be, then a byte no value starts
//                    with (no JSON: no answer is owed); the same with newlines and with spaces
// RSS is sampled every 20 ms as bench_link_flood_bench samples it; the heap is trimmed before
// each frame, so each starts from the same floor. The frame goes straight to ws::dispatch_text
// (no socket: the text is already in memory, as the link holds it once read). Nothing here
// asserts on time or memory.
// Usage: bench_frame_cost_bench [frame MiB] [budget MiB] [rounds]
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rss.hpp"
#include "app/wiring.hpp"
#include "core/state.hpp"
#include "fakes/engine_mediator.hpp"
#include "fakes/recording_shell.hpp"
#include "harness/repeated_text.hpp"
#include "inference/memory_budget.hpp"
#include "node/model_control_fns.hpp"
#include "util/log.hpp"
#include "ws/dispatch.hpp"

using namespace orvanta;
using Clock = std::chrono::steady_clock;

namespace {

using bench::rss_kib;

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
    return std::max(peak_.load(), rss_kib());
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> peak_{0};
  std::thread t_;
};

constexpr auto fill = orvanta::testing::repeated_text;

struct Shape {
  const char* name;
  std::string text;
};

std::vector<Shape> shapes(std::size_t n) {
  const std::string chain = std::string(126, '[') + "1" + std::string(126, ']');  // 128 deep in the frame
  return {
      {"one string", fill(R"({"type":"task","inferenceId":"s1","s":")", "x", "", R"("})", n)},
      {"small numbers", fill(R"({"type":"task","inferenceId":"n1","a":[)", "1", ",", "]}", n)},
      {"small members", fill(R"({"type":"task","inferenceId":"m1",)", R"("a":1)", ",", "}", n)},
      {"chat task", fill(R"({"type":"task","inferenceId":"c1","model":"m","inferenceMode":"autoregressive",)"
                         R"("messages":[{"role":"user","content":"hi"}],"maxTokens":16,"stop":[)",
                         "7", ",", "]}", n)},
      {"deep nesting", fill(R"({"type":"task","inferenceId":"d1","a":[)", chain, ",", "]}", n)},
      {"repeated keys", fill("{", R"("type":0)", ",", R"(,"type":"task","inferenceId":"r1"})", n)},
      {"white space", fill(R"({"type":"task","inferenceId":"w1","a":)", " ", "", "1}", n)},
      {"long integer", fill(R"({"type":"task","inferenceId":"i1","a":)", "7", "", "}", n)},
      {"tabs, bad byte", fill(R"({"type":"task","inferenceId":"x","model":"m","a":)", "\t", "", "x}", n)},
      {"lines, bad byte", fill(R"({"type":"task","inferenceId":"x","model":"m","a":)", "\n", "", "x}", n)},
      {"spaces, bad byte", fill(R"({"type":"task","inferenceId":"x","model":"m","a":)", " ", "", "x}", n)},
  };
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t frame_mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 16;
  const std::uint64_t budget_mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 96;
  const std::size_t rounds = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 3;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  log::set_stdout(false);
  log::Capture cap;

  testing::AppFixture fx;
  core::AppHandle app = fx.handle();
  auto budget = std::make_shared<inference::MemoryBudget>(budget_mib << 20);
  fx.state.memory_budget.set(budget);
  app::install_frame_routes(fx.state);
  orvanta::testing::set_mediator(fx.state);
  node::test::set_model_control(fx.state);
  std::printf("frames of %zu MiB, budget %llu MiB, %zu rounds each\n", frame_mib,
              static_cast<unsigned long long>(budget_mib), rounds);
  for (auto& shape : shapes(frame_mib << 20)) {
    long growth = 0;
    double seconds = 0;
    for (std::size_t i = 0; i < rounds; ++i) {
      std::string text = shape.text;
      (void)::malloc_trim(0);
      const long before = rss_kib();
      PeakRss peak;
      const auto t0 = Clock::now();
      fx.runtime.block_on(ws::dispatch_text(app, std::move(text)));
      seconds = std::max(seconds, std::chrono::duration<double>(Clock::now() - t0).count());
      growth = std::max(growth, peak.stop() - before);
    }
    std::printf("%-16s peak RSS +%ld MiB over the frame's own (%.0f%% of the budget), %.2f s; budget held after: %llu\n",
                shape.name, growth >> 10, 100.0 * static_cast<double>(growth << 10) / static_cast<double>(budget_mib << 20),
                seconds, static_cast<unsigned long long>(budget->held()));
  }
  return 0;
}
