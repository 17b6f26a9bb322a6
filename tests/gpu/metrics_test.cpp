// Machine metrics: the /proc sampler over fixture files, the NVIDIA library sample through the
// fake library, the two JSON forms and the get_machine_metrics command.
#include <gtest/gtest.h>
#include <dlfcn.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <future>
#include <limits>

#include "core/ipc.hpp"
#include "core/state.hpp"
#include "fakes/gpu_tools.hpp"
#include "fakes/recording_shell.hpp"
#include "gpu/commands.hpp"
#include "gpu/detect.hpp"
#include "gpu/metrics.hpp"

namespace orvanta::gpu::metrics {
namespace {

using namespace nvml;

namespace fs = std::filesystem;

// The temporary stream is flushed and closed at the end of the statement, so a refresh on the next
// line reads the whole text. Truncating keeps nothing of a longer earlier fixture.
void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary | std::ios::trunc) << text; }

// MemFree is a fixed figure unlike the available one, so a sampler that took the wrong line would
// give a wrong result.
std::string meminfo(std::uint64_t total_kb, std::uint64_t available_kb) {
  return "MemTotal:       " + std::to_string(total_kb) + " kB\nMemFree:          123456 kB\nMemAvailable:   " +
         std::to_string(available_kb) + " kB\nBuffers:          1000 kB\n";
}

// The fixture is in kB and the metrics in MiB: 16777216 / 1024 = 16384 in total, 4194304 / 1024 =
// 4096 available, and used is the difference, 12288. The CPU line gives 200 busy ticks of 1000,
// hence the 20 in the JSON.
TEST(SystemSampler, MemoryFiguresInMiB) {
  testing::TempDir proc;
  write(proc.path() / "meminfo", meminfo(16777216, 4194304));
  write(proc.path() / "stat", "cpu  100 0 100 800 0 0 0 0 0 0\ncpu0 100 0 100 800 0 0 0 0 0 0\n");
  SystemSampler s(proc.path());
  s.refresh();
  MachineMetrics m = compose_metrics(cpu_only_info(), NvidiaSample{}, s);
  EXPECT_EQ(m.memTotalMb, 16384u);
  EXPECT_EQ(m.memUsedMb, 12288u);
  // Without the NVIDIA library no GPU key is written at all.
  EXPECT_EQ(json::dump(m.to_json()),
            R"j({"gpuInfo":{"model":"CPU (No GPU detected)","vramMb":0,"vramAvailableMb":0,"backend":"Cpu","vendor":"Unknown","cudaVersion":null,"driverVersion":null},"cpuUtil":20,"memUsedMb":12288,"memTotalMb":16384})j");

  // A kernel without MemAvailable: free + buffers + cached.
  write(proc.path() / "meminfo", "MemTotal: 2048 kB\nMemFree: 512 kB\nBuffers: 256 kB\nCached: 256 kB\n");
  // The figures change only on a refresh, so the new fixture has to be written first. Free,
  // buffers and cached add up to 512 + 256 + 256 = 1024 kB.
  s.refresh();
  EXPECT_EQ(s.total_memory_bytes(), 2048u * 1024);
  EXPECT_EQ(s.available_memory_bytes(), 1024u * 1024);
}

// Usage is the busy share of the ticks added since the last refresh, so both the fixtures and the
// refreshes must stay in this order. The second step adds 105 busy and 95 idle ticks: 105 / 200 =
// 52.5 %.
TEST(SystemSampler, CpuUsageCoversTheTimeSinceThePreviousRefresh) {
  testing::TempDir proc;
  write(proc.path() / "meminfo", meminfo(1024, 512));
  // user nice system idle iowait irq softirq steal guest guest_nice
  write(proc.path() / "stat", "cpu  100 0 100 800 0 0 0 0 0 0\n");
  SystemSampler s(proc.path());
  s.refresh();
  EXPECT_FLOAT_EQ(s.cpu_usage(), 20.0f);  // the first refresh: since boot
  write(proc.path() / "stat", "cpu  140 10 150 875 20 5 0 0 40 0\n");
  s.refresh();
  // busy +105 (user 40, nice 10, system 50, irq 5), idle +95 (idle 75, iowait 20); guest is
  // inside user already.
  EXPECT_FLOAT_EQ(s.cpu_usage(), 52.5f);
  s.refresh();  // nothing moved
  // With no ticks added the share would be 0 / 0; the sampler answers 0 and not NaN.
  EXPECT_FLOAT_EQ(s.cpu_usage(), 0.0f);
  // Another sampler keeps its own interval.
  SystemSampler other(proc.path());
  other.refresh();
  // A new sampler has no earlier reading and so covers the full counters: 140 + 10 + 150 + 5 = 305
  // busy ticks of 1200, about 25.4 %.
  EXPECT_NEAR(other.cpu_usage(), 100.0f * 305 / 1200, 1e-3);
}

// Halves go up and not to the even neighbour, so 12.5 gives 13. Negative values and NaN become 0,
// and anything beyond the 32-bit range stops at its maximum, since converting such a float
// directly is undefined in C++. 4294967040 is the largest float below 2^32 and must come through
// exactly.
TEST(MachineMetrics, CpuUtilRounding) {
  const std::pair<float, std::uint32_t> cases[] = {
      {12.5f, 13},   {12.4f, 12},   {0.5f, 1}, {99.5f, 100}, {0.0f, 0}, {-3.0f, 0},
      {std::nanf(""), 0}, {4294967040.0f, 4294967040u}, {5e9f, 4294967295u},
      {std::numeric_limits<float>::infinity(), 4294967295u}};
  for (auto [in, want] : cases) EXPECT_EQ(round_cpu_util(in), want) << in;
}

TEST(MachineMetrics, GpuKeysInFieldOrder) {
  MachineMetrics m;
  m.gpuInfo = cpu_only_info();
  m.vramUsedMb = 5000;
  m.gpuUtil = 37;
  m.gpuTempC = 64;
  m.cpuUtil = 3;
  m.memUsedMb = 2;
  m.memTotalMb = 4;
  // Cuts off the GPU record, which holds no nested object, so the first "}," is its end. What is
  // left starts at the comma before vramUsedMb.
  EXPECT_EQ(json::dump(m.to_json()).substr(json::dump(m.to_json()).find("},") + 1),
            R"(,"vramUsedMb":5000,"gpuUtil":37,"gpuTempC":64,"cpuUtil":3,"memUsedMb":2,"memTotalMb":4})");
}

// A field without a value leaves out its key and writes no null. Unlike MachineMetrics, the keys
// come out sorted by name, whatever the order in which the fields were set.
TEST(MetricSample, OnlyTheFieldsThatHaveAValue) {
  MetricSample two;
  two.cpuUtil = 13;
  two.inflight = 2;
  EXPECT_EQ(json::dump(two.to_json()), R"({"cpuUtil":13,"inflight":2})");
  EXPECT_EQ(json::dump(MetricSample{}.to_json()), "{}");

  MetricSample all;
  all.gpuUtil = 1;
  all.gpuTempC = 2;
  all.vramUsedMb = 3;
  all.cpuUtil = 4;
  all.memUsedGb = 5.25;
  all.inflight = 6;
  all.nComputeDyn = 7;
  all.launchConcurrency = 8;
  all.modeCap = 9;
  all.vramRatio = 0.85;
  all.targetTokS = 30.5;
  all.bandwidthGain = 1.5;
  all.emaTotalTokS = 59.82;
  all.calibratorSamples = 3;
  all.loadedModel = "qwen";
  EXPECT_EQ(json::dump(all.to_json()),
            R"({"bandwidthGain":1.5,"calibratorSamples":3,"cpuUtil":4,"emaTotalTokS":59.82,"gpuTempC":2,"gpuUtil":1,"inflight":6,"launchConcurrency":8,"loadedModel":"qwen","memUsedGb":5.25,"modeCap":9,"nComputeDyn":7,"targetTokS":30.5,"vramRatio":0.85,"vramUsedMb":3})");
}

// Sets the variable that tells the fake library what to fail and clears it at the end of the
// scope, so the next sample starts without it.
struct FailGuard {
  explicit FailGuard(const char* v) { ::setenv("FAKE_NVML_FAIL", v, 1); }
  ~FailGuard() { ::unsetenv("FAKE_NVML_FAIL"); }
};

// The sample's values are utilisation, temperature and used memory, in that order. A failure of
// init or handle leaves nothing to query and empties all three, while a failed single query
// empties only its own value.
TEST(NvidiaMetrics, EachQueryFailsAlone) {
  const std::string lib = testing::fake_nvml_library();
  const NvidiaSample full{37, 64, 5000};
  EXPECT_EQ(nvidia_metrics(lib), full);
  const struct {
    const char* fail;
    NvidiaSample want;
  } cases[] = {
      {"init", {}},
      {"handle", {}},
      {"util", {std::nullopt, 64, 5000}},
      {"temp", {37, std::nullopt, 5000}},
      {"mem", {37, 64, std::nullopt}},
      {"util,mem", {std::nullopt, 64, std::nullopt}},
  };
  for (const auto& c : cases) {
    FailGuard g(c.fail);
    EXPECT_EQ(nvidia_metrics(lib), c.want) << c.fail;
  }
  // Each sample starts afresh: nothing of a failed one lingers.
  EXPECT_EQ(nvidia_metrics(lib), full);
}

// A library that lacks the newer memory query still gives the other two values, and one that
// cannot be loaded gives an empty sample and no error.
TEST(NvidiaMetrics, MissingVersion2MemoryQueryOrLibrary) {
  EXPECT_EQ(nvidia_metrics(testing::fake_nvml_library_without_v2()), (NvidiaSample{37, 64, std::nullopt}));
  testing::TempDir nowhere;
  EXPECT_EQ(nvidia_metrics((nowhere.path() / "libnvidia-ml.so.1").string()), NvidiaSample{});
}

TEST(MachineMetricsCommand, AnswersTheCachedGpuAndTheFigures) {
  testing::AppFixture fx;
  testing::FakeGpuTools none(false, false);  // no tool: the CPU record
  core::CommandTable t(fx.handle());
  register_commands(t);
  ASSERT_TRUE(t.has("get_machine_metrics"));
  EXPECT_TRUE(t.is_async("get_machine_metrics"));
  std::promise<core::IpcAnswer> p;
  auto f = p.get_future();
  t.dispatch("get_machine_metrics", {"{}"}, [&p](core::IpcAnswer a) { p.set_value(std::move(a)); });
  ASSERT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto a = f.get();
  ASSERT_TRUE(a.ok) << a.json;
  auto j = json::json::parse(a.json);
  EXPECT_EQ(j["gpuInfo"]["model"], "CPU (No GPU detected)");
  EXPECT_TRUE(fx.state.gpu_info.get().has_value());  // detected through the cache
  // The memory figures here are those of the machine running the test, so only their relation can
  // be checked, not exact values.
  EXPECT_GT(j["memTotalMb"].get<std::uint64_t>(), 0u);
  EXPECT_LE(j["memUsedMb"].get<std::uint64_t>(), j["memTotalMb"].get<std::uint64_t>());
  EXPECT_TRUE(j.contains("cpuUtil"));
  // Probes for the real library, since the command samples through it where it exists and the GPU
  // keys may then rightly be present. The skip leaves out only the last check; those above have
  // already run.
  if (void* real = ::dlopen(kNvmlLibrary, RTLD_NOW | RTLD_LOCAL)) {
    ::dlclose(real);
    GTEST_SKIP() << "this machine has the NVIDIA library";
  }
  for (const char* key : {"vramUsedMb", "gpuUtil", "gpuTempC"}) EXPECT_FALSE(j.contains(key)) << key;
}

}  // namespace
}  // namespace orvanta::gpu::metrics
