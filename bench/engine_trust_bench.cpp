// The start check of an engine over an engine folder the size of a Python environment: every
// entry under the engine's own folder is judged (owner and mode, by descriptor, links not
// followed). Beside it, the bare floor of the same walk: std::filesystem's recursive iterator
// taking each entry's symlink_status. Both run on a warm cache, as a start after the first does;
// nothing here asserts on time.
// Usage: bench_engine_trust_bench [benchmark flags]; ORVANTA_BENCH_FILES sets the file count
// (10,000 by default, in folders of 100).
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_main.hpp"
#include "engine/exe_trust.hpp"
#include "fakes/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

struct Tree {
  orvanta::testing::TempDir tmp;
  fs::path root = tmp.path() / "engines";
  fs::path exe = root / "rapidocr" / "python" / "bin" / "python3";
  std::size_t files = 0;

  explicit Tree(std::size_t count) {
    fs::create_directories(exe.parent_path());
    std::ofstream(exe) << "#!/bin/sh\n";
    fs::permissions(exe, fs::perms(0755));
    for (std::size_t i = 0; i < count; ++i) {
      const fs::path dir = root / "rapidocr" / "python" / "lib" / ("pkg" + std::to_string(i / 100));
      if (i % 100 == 0) fs::create_directories(dir);
      std::ofstream(dir / ("m" + std::to_string(i) + ".py")) << "x = 1\n";
      ++files;
    }
  }
};

std::size_t file_count() {
  const char* v = std::getenv("ORVANTA_BENCH_FILES");
  return v ? std::strtoul(v, nullptr, 10) : 10000;
}

Tree& tree() {
  static Tree t(file_count());
  return t;
}

void BM_StartCheck(benchmark::State& state) {
  Tree& t = tree();
  for (auto _ : state) {
    auto r = orvanta::engine::check_engine_executable(t.exe, t.root);
    if (!r.ok()) {
      orvanta::bench::fail(state, r.error());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
  state.counters["files"] = static_cast<double>(t.files);
}
BENCHMARK(BM_StartCheck)->Unit(benchmark::kMillisecond);

void BM_BareWalk(benchmark::State& state) {
  Tree& t = tree();
  for (auto _ : state) {
    std::size_t n = 0;
    for (const auto& e : fs::recursive_directory_iterator(t.root / "rapidocr")) {
      benchmark::DoNotOptimize(e.symlink_status());
      ++n;
    }
    benchmark::DoNotOptimize(n);
  }
  state.counters["files"] = static_cast<double>(t.files);
}
BENCHMARK(BM_BareWalk)->Unit(benchmark::kMillisecond);

}  // namespace

ORVANTA_BENCHMARK_MAIN();
