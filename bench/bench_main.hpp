#pragma once
// The main of the programs here built on Google Benchmark: BENCHMARK_MAIN's, except that a
// benchmark that could not do its work (bench::fail) makes the program end with status 1, so
// that the smoke runs of bench/CMakeLists.txt catch a benchmark the code has outgrown.
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>

namespace orvanta::bench {

inline std::atomic<int> g_failures{0};

// Ends the benchmark's run with `why` and marks the program as failed.
inline void fail(benchmark::State& state, const std::string& why) {
  g_failures.fetch_add(1);
  state.SkipWithError(why.c_str());
}

inline int run_benchmarks(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const std::size_t ran = benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return g_failures.load() == 0 && ran > 0 ? 0 : 1;
}

}  // namespace orvanta::bench

// Written as BENCHMARK_MAIN is, with a semicolon after it.
#define ORVANTA_BENCHMARK_MAIN()                                                           \
  int main(int argc, char** argv) { return orvanta::bench::run_benchmarks(argc, argv); } \
  int main(int, char**)
