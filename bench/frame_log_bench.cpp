// What logging one frame costs on the link's thread: the compact text the link writes of an
// "error" frame (and the task entry of a task frame without a string id), for a frame of 230,000
// distinct keys, 2.6 MB, whose tree is within the frame's bound. Reported: the time of one text
// and the bytes it holds (what a log line keeps).
#include "bench_main.hpp"

#include <string>
#include <utility>

#include "util/json.hpp"
#include "ws/dispatch.hpp"

namespace {

orvanta::json::Value make_frame(long keys) {
  std::string text = R"({"type":"error")";
  for (long i = 0; i < keys; ++i) text += ",\"k" + std::to_string(i) + "\":" + std::to_string(i);
  text += "}";
  auto v = orvanta::json::parse(text);
  return v.ok() ? std::move(v).value() : orvanta::json::Value();
}

void BM_CompactFrame(benchmark::State& state) {
  const orvanta::json::Value frame = make_frame(state.range(0));
  if (!frame.is_object()) orvanta::bench::fail(state, "frame not read");
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string text = orvanta::ws::compact(frame);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["logged_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_CompactFrame)->Arg(230'000)->Unit(benchmark::kMicrosecond);

}  // namespace

ORVANTA_BENCHMARK_MAIN();
