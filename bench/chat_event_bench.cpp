// One streamed chat event read for its pieces: the library's SAX scan next to the quick scan
// in front of it, on the events a llama-server sends per token (an ASCII token, a newline
// token, a token of CJK text, a reasoning token). Nothing here asserts on time.
#include "bench_main.hpp"

#include <string>

#include "engine/chat_event_scan.hpp"

namespace {

using orvanta::engine::ChatEventQuickScan;
using orvanta::engine::ChatEventScan;

std::string event_of(const std::string& delta) {
  return R"({"choices":[{"finish_reason":null,"index":0,"delta":)" + delta +
         R"(}],"created":1734000000,"id":"chatcmpl-Xq3lV9bHk2tW8sR1mN0pYc4dZ7aE6fGj","model":"qwen3-8b-q4_k_m","system_fingerprint":"b5945-a1b2c3d4","object":"chat.completion.chunk"})";
}

const std::string& event(int kind) {
  static const std::string events[] = {
      event_of(R"({"content":" token"})"),
      event_of(R"({"content":"\n\n"})"),
      event_of(R"({"content":"你好"})"),
      event_of(R"({"reasoning_content":" think"})"),
  };
  return events[kind];
}

void BM_LibraryScan(benchmark::State& state) {
  ChatEventScan scan;
  const std::string& payload = event(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto outcome = scan.scan(payload);
    benchmark::DoNotOptimize(outcome);
    benchmark::DoNotOptimize(scan.content());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}

void BM_QuickScan(benchmark::State& state) {
  ChatEventQuickScan scan;
  const std::string& payload = event(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto outcome = scan.scan(payload);
    if (!outcome) orvanta::bench::fail(state, "not settled");
    benchmark::DoNotOptimize(outcome);
    benchmark::DoNotOptimize(scan.content());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * payload.size()));
}

}  // namespace

// 0: ASCII token, 1: newline token, 2: CJK token, 3: reasoning token.
BENCHMARK(BM_LibraryScan)->DenseRange(0, 3);
BENCHMARK(BM_QuickScan)->DenseRange(0, 3);

ORVANTA_BENCHMARK_MAIN();
