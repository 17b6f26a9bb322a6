// The admission gate under contention: 64 tasks on an 8-thread runtime take and give back
// permits as fast as they can, with a limit that makes most of them wait (4) and one that
// lets all of them in (64). Reports acquire/release pairs per second. Nothing here asserts on
// time.
// Usage: bench_gate_bench [benchmark flags]
#include "bench_main.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "inference/gate.hpp"
#include "util/runtime.hpp"

namespace {

using namespace orvanta;

constexpr int kTasks = 64;
constexpr int kPairsPerTask = 2000;

void BM_GateContention(benchmark::State& state) {
  util::Runtime rt{8, 1};
  const auto limit = static_cast<std::uint32_t>(state.range(0));
  for (auto _ : state) {
    auto gate = inference::ConcurrencyGate::create(limit);
    std::mutex mu;
    std::condition_variable cv;
    int done = 0;
    for (int i = 0; i < kTasks; ++i)
      util::spawn_detached(rt.executor(), [](std::shared_ptr<inference::ConcurrencyGate> g, std::mutex* mu,
                                              std::condition_variable* cv, int* done) -> util::Task<void> {
        for (int k = 0; k < kPairsPerTask; ++k) {
          auto op = inference::ConcurrencyGate::acquire(g);
          auto permit = co_await std::move(op);
          benchmark::DoNotOptimize(permit);
        }
        std::lock_guard l(*mu);
        ++*done;
        cv->notify_one();
      }(gate, &mu, &cv, &done));
    std::unique_lock l(mu);
    cv.wait(l, [&] { return done == kTasks; });
  }
  state.SetItemsProcessed(state.iterations() * kTasks * kPairsPerTask);
  state.counters["pairs_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kTasks * kPairsPerTask, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GateContention)->Arg(4)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

ORVANTA_BENCHMARK_MAIN();
