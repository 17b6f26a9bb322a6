// Concurrency sizing of a llama instance, and the product kinds.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>

#include "gpu/detect.hpp"
#include "inference/concurrency.hpp"

namespace orvanta::inference::concurrency {
namespace {

// The value expected where a result too large for 32 bits is held at the maximum instead of
// wrapping.
constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();

// The defaults describe one machine and model, and each case changes only what it tests. The arch
// values are layers, embedding size, heads and key-value heads.
struct Case {
  const char* name;
  std::uint32_t available_mb = 24576;
  std::uint64_t model_bytes = 4'831'838'208;  // 4608 MiB
  ModelArch arch{32, 4096, 32, 8};
  std::uint32_t ctx = 2048;
  ConcurrencyMode mode = ConcurrencyMode::Idle;
  ProfileConfig profile{0.15, 16, 1.0};
  double seed = 40;
  double t_idle = 60;
  double t_full = 30;
  StartupConcurrency want;
};

// The first expected number is what memory allows, the second what speed allows, the third the
// first held to the mode's cap, and the fourth the smallest of them; none falls below 1. For
// "full", a request takes 256 MiB (2048 tokens of 128 KiB), and (24576 - 4608 - 1024) × 0.85 / 256
// gives 62, capped to 32. A seed of 150 over a tFull of 30 gives 5, and a gain of 2 doubles that
// to 10.
TEST(CalcStartup, WorkedExamples) {
  const ProfileConfig full{0.85, 32, 1.0};
  const Case cases[] = {
      {.name = "idle", .want = {11, 1, 11, 1}},
      {.name = "full", .mode = ConcurrencyMode::Full, .profile = full, .want = {62, 1, 32, 1}},
      {.name = "full, seed 150", .mode = ConcurrencyMode::Full, .profile = full, .seed = 150, .want = {62, 5, 32, 5}},
      {.name = "full, gain 2", .mode = ConcurrencyMode::Full, .profile = {0.85, 32, 2.0}, .seed = 150,
       .want = {62, 10, 32, 10}},
      {.name = "idle uses tIdle", .seed = 150, .t_idle = 25, .t_full = 1, .want = {11, 6, 11, 6}},
      {.name = "4000 MiB available", .available_mb = 4000, .want = {1, 1, 1, 1}},
      {.name = "model larger than the memory", .available_mb = 1000, .model_bytes = ~0ull, .want = {1, 1, 1, 1}},
      {.name = "ctxPerRequest 0", .ctx = 0, .mode = ConcurrencyMode::Full, .profile = full, .seed = 150,
       .want = {1, 5, 1, 1}},
      {.name = "modeCap 0", .mode = ConcurrencyMode::Full, .profile = {0.85, 0, 1.0}, .seed = 150, .want = {62, 5, 1, 1}},
      // The profile's zeros the platform may send: no memory for contexts, a seed that serves one.
      {.name = "vramRatio 0", .mode = ConcurrencyMode::Full, .profile = {0, 32, 1.0}, .seed = 150, .want = {1, 5, 1, 1}},
      {.name = "bandwidthGain 0", .mode = ConcurrencyMode::Full, .profile = {0.85, 32, 0}, .seed = 150,
       .want = {62, 1, 32, 1}},
      {.name = "tFull 0", .mode = ConcurrencyMode::Full, .profile = full, .t_full = 0, .want = {62, kMax, 32, 32}},
      {.name = "tFull 0, seed 0", .mode = ConcurrencyMode::Full, .profile = full, .seed = 0, .t_full = 0,
       .want = {62, 1, 32, 1}},
      {.name = "seed NaN", .seed = std::nan(""), .want = {11, 1, 11, 1}},
      {.name = "negative target", .t_idle = -5, .want = {11, 1, 11, 1}},
      {.name = "no heads", .arch = {32, 4096, 0, 8}, .want = {1, 1, 1, 1}},  // head dim 4096: 8 GiB a request
      {.name = "zero kv heads", .arch = {32, 4096, 32, 0}, .want = {1, 1, 1, 1}},
      {.name = "KV bytes per token wrap to 0", .arch = {1ull << 30, 1ull << 32, 1, 1}, .want = {1, 1, 1, 1}},
      {.name = "ratio NaN", .profile = {std::nan(""), 16, 1.0}, .want = {1, 1, 1, 1}},
      {.name = "budget saturates", .arch = {1, 1, 1, 1}, .ctx = 1, .profile = {1e300, 16, 1.0}, .seed = 1e12,
       .t_idle = 1, .want = {kMax, kMax, 16, 16}},
  };
  for (const auto& c : cases) {
    // Starts from the CPU record and sets only the available memory, so the expected numbers
    // cannot depend on the GPU of the machine running the test.
    gpu::GpuInfo g = gpu::cpu_only_info();
    g.vramAvailableMb = c.available_mb;
    ModelLaunchParams p;
    p.ctxPerRequest = c.ctx;
    p.tIdle = c.t_idle;
    p.tFull = c.t_full;
    EXPECT_EQ(calc_startup(p, c.arch, g, c.model_bytes, 1024, c.seed, c.mode, c.profile), c.want) << c.name;
  }
}

TEST(ProductKind, CodesAndValues) {
  // The numbers are checked beside the codes, so a kind put in the middle of the enum, which would
  // shift the later ones, fails here.
  const std::pair<const char*, int> codes[] = {{"translate", 0}, {"chat", 1},     {"stt", 2},     {"tts", 3},
                                               {"ocr", 4},       {"decision", 5}, {"meeting", 6}, {"image", 7}};
  for (auto [code, value] : codes) {
    auto k = product_kind_from_value(code);
    ASSERT_TRUE(k.has_value()) << code;
    EXPECT_EQ(static_cast<int>(*k), value);
    EXPECT_EQ(product_code(*k), code);
  }
  // The match is exact: capitals, surrounding blanks, an empty string and a longer word are all
  // refused, not trimmed or guessed at.
  for (const char* other : {"Chat", " chat", "", "chat ", "images"}) EXPECT_FALSE(product_kind_from_value(other)) << other;
  // Every kind of the table reads back from its own code, and no two share one.
  std::set<std::string_view> seen;
  for (ProductKind k : util::named_values<ProductKind, product_code>()) {
    EXPECT_EQ(product_kind_from_value(product_code(k)), k) << product_code(k);
    EXPECT_TRUE(seen.insert(product_code(k)).second) << product_code(k);
  }
  // The table above names every code: a new product is one more line there.
  EXPECT_EQ(seen.size(), std::size(codes)) << "a code of inference::product_code without its line in this test's table";
}

// The sizing cases above set their own 60, 30 and 2048, so a changed fallback would show only
// here.
TEST(ModelLaunchParams, FallbackValues) {
  ModelLaunchParams p;
  EXPECT_EQ(p.tIdle, 60.0);
  EXPECT_EQ(p.tFull, 30.0);
  EXPECT_EQ(p.ctxPerRequest, 2048u);
  for (std::int32_t v : {p.ubatchPerRequest, p.textChunkSize, p.rapidocrWorkers, p.perceptionMediaMaxMb,
                         p.inferenceTimeoutSec})
    EXPECT_EQ(v, -1);
  EXPECT_EQ(p.product, ProductKind::Translate);
}

}  // namespace
}  // namespace orvanta::inference::concurrency
