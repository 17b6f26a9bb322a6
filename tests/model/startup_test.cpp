// Start-up numbers of llama models, launch specifications, the restart context of a running
// instance, and the drain.
#include <gtest/gtest.h>

#include "auth/launch_config.hpp"
#include "engine/process.hpp"
#include "fakes/engine_fixture.hpp"
#include "gpu/detect.hpp"
#include "lifecycle_support.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"

namespace orvanta::model::test {
namespace {

using engine::EngineType;
using engine::ModelFileSpec;

const std::vector<ModelFileSpec> kMain = {{"main", "m.gguf"}};

TEST_F(LifecycleTest, StartupChecksRuntimeBeforeSeed) {
  write_gguf(models / "m.gguf", 0);
  auto params = inference::ModelLaunchParams{};
  auto gpu = cuda_gpu(24576, 20000);

  // Neither runtime nor seed: the runtime is named.
  fs::remove(engines / "llama" / "llama-server");
  auto r = slot_sized_startup_params(app, "m", kMain, gpu, params);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "llama.cpp 引擎运行时未安装，请先在设置页安装");

  // A folder of that name is no runtime either.
  fs::create_directories(engines / "llama" / "llama-server");
  r = slot_sized_startup_params(app, "m", kMain, gpu, params);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "llama.cpp 引擎运行时未安装，请先在设置页安装");
  fs::remove(engines / "llama" / "llama-server");
  std::ofstream(engines / "llama" / "llama-server") << "x";

  r = slot_sized_startup_params(app, "m", kMain, gpu, params);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "该模型已不在平台目录中（可能已下架），请刷新模型列表");
  EXPECT_FALSE(arch_cached("m"));
}

TEST_F(LifecycleTest, StartupSizesFromHeaderAndCachesIt) {
  // 4 GiB of weights on 20000 MiB free: (20000 - 4096 - 1024) × 0.15 / 256 = 8 slots; the
  // seed 1000 at 60 tok/s per task allows 16, so the gate is 8 too.
  write_gguf(models / "m.gguf", 4096);
  seed("m", 1000.0);
  log::Capture logs;
  auto r = slot_sized_startup_params(app, "m", kMain, cuda_gpu(24576, 20000), inference::ModelLaunchParams{});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->np, 8u);
  EXPECT_EQ(r->gate, 8u);
  EXPECT_EQ(r->seed, 1000.0);
  EXPECT_TRUE(arch_cached("m"));
  EXPECT_TRUE(logs.contains(
      "llama 并发参数: -np 8 gate=8 (n_memory=8 n_compute_static=16 mode_cap=16 slo=16 ctx_per_request=2048 "
      "overhead=1024MB t=60)"));

  // A projector's size counts too: 6144 MiB of files leave room for 7.
  write_gguf(models / "p.gguf", 4096);
  std::ofstream(models / "mm.gguf").close();
  fs::resize_file(models / "mm.gguf", 2048 * kMiB);
  seed("p", 1000.0);
  r = slot_sized_startup_params(app, "p", {{"main", "p.gguf"}, {"projector", "mm.gguf"}}, cuda_gpu(24576, 20000),
                                inference::ModelLaunchParams{});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->np, 7u);

  // Full mode uses the full profile: (20000 - 5120) × 0.85 / 256 = 49, capped at 32; the gate
  // follows the full target of 30 tok/s per task (1000 / 30 = 33, capped at 32).
  fx.state.concurrency_mode.set(inference::ConcurrencyMode::Full);
  r = slot_sized_startup_params(app, "m", kMain, cuda_gpu(24576, 20000), inference::ModelLaunchParams{});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->np, 32u);
  EXPECT_EQ(r->gate, 32u);
}

TEST_F(LifecycleTest, StartupUsesCachedArchitectureWithoutReadingTheFile) {
  // The file is not a GGUF at all; the cached architecture sizes it anyway.
  std::ofstream(models / "m.gguf") << "GGUF";
  seed("m", 1000.0);
  fx.state.arch_cache.with([](auto& m) -> void { m["m"] = kArch; });
  auto r = slot_sized_startup_params(app, "m", kMain, cuda_gpu(24576, 20000), inference::ModelLaunchParams{});
  ASSERT_TRUE(r.ok());
  // (20000 - 0 - 1024) × 0.15 / 256 = 11
  EXPECT_EQ(r->np, 11u);
  EXPECT_EQ(r->gate, 11u);
}

// A header that cannot be read leaves the sizing at one slot, but the KV cache of that slot is
// not known: the fit refuses the launch, naming what could not be read, rather than count it as
// nothing. Nothing is cached.
TEST_F(LifecycleTest, AnUnreadableHeaderIsRefusedNotCountedAsNoContext) {
  std::ofstream(models / "m.gguf") << "not a model";
  seed("m", 42.5);
  log::Capture logs;
  auto r = slot_sized_startup_params(app, "m", kMain, cuda_gpu(24576, 20000), inference::ModelLaunchParams{});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "模型 m 的文件头读不出（bad GGUF magic），无法估算上下文所需的内存，未启动引擎");
  EXPECT_FALSE(arch_cached("m"));
  EXPECT_TRUE(logs.contains("GGUF parse 失败，降级 -np=1: bad GGUF magic"));
  // A missing file: the same.
  seed("gone", 1.0);
  r = slot_sized_startup_params(app, "gone", {}, cuda_gpu(24576, 20000), inference::ModelLaunchParams{});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("模型 gone 的文件头读不出（", 0), 0u) << r.error();
  EXPECT_FALSE(arch_cached("gone"));
}

// A launch is held against the memory it runs in, counted as llama-server allocates it: 4 GiB
// of weights, 128 KiB of KV cache a token (32 blocks × 8 KV heads × 128 wide × 2 × 2 bytes) for
// the whole context, the compute buffer (the attention scores of one micro-batch of 512 tokens:
// 32 heads × 2 KiB a token of context, its mask and a layer's 32 MiB), one output per slot and,
// on a card, vramOverheadMb (1024). Each boundary is taken and one byte (one MiB of a card) below
// it refused; a context too large for one slot is refused whole.
TEST_F(LifecycleTest, ALaunchIsRefusedWhenItsWeightsAndContextDoNotFitTheMemory) {
  constexpr std::uint64_t GiB = 1024 * kMiB;
  constexpr std::uint64_t kOutput = 16 * 1024;  // the logits and embedding of one slot
  write_gguf(models / "m.gguf", 4096);
  seed("m", 1000.0);
  struct Case {
    const char* name;
    gpu::GpuInfo gpu;
    std::optional<std::uint64_t> available;  // the machine's, for the CPU
    std::uint32_t ctx;
    std::string refusal;  // empty: it fits
  };
  const std::vector<Case> cases = {
      {"a 24 GiB card and a context of 1,048,576", cuda_gpu(24576, 24576), std::nullopt, 1'048'576,
       "模型 m 的上下文 1048576（1 个并发 × 1048576）放不下：需约 199.1 GB（权重 4.0 GB + KV 缓存 128.0 GB + 计算缓冲 "
       "66.1 GB + 显存预留 1.0 GB），显存剩余 24.0 GB，未启动引擎"},
      {"the usual context on that card", cuda_gpu(24576, 24576), std::nullopt, 2048, ""},
      // 4096 + 2048 + 1024 + 64 + 32 + 1024 MiB and one output.
      {"a card with room for weights, one context, its compute buffer and the backend", cuda_gpu(24576, 8257),
       std::nullopt, 16384, ""},
      {"one MiB less", cuda_gpu(24576, 8256), std::nullopt, 16384,
       "模型 m 的上下文 16384（1 个并发 × 16384）放不下：需约 8.1 GB（权重 4.0 GB + KV 缓存 2.0 GB + 计算缓冲 1.1 GB + "
       "显存预留 1.0 GB），显存剩余 8.0 GB，未启动引擎"},
      {"the CPU with exactly what the launch needs", gpu::cpu_only_info(), (4 + 8 + 4) * GiB + 160 * kMiB + kOutput,
       65536, ""},
      {"one byte less", gpu::cpu_only_info(), (4 + 8 + 4) * GiB + 160 * kMiB + kOutput - 1, 65536,
       "模型 m 的上下文 65536（1 个并发 × 65536）放不下：需约 16.2 GB（权重 4.0 GB + KV 缓存 8.0 GB + 计算缓冲 4.2 GB），"
       "本机可用内存 16.1 GB，未启动引擎"},
      {"the CPU whose memory cannot be read", gpu::cpu_only_info(), std::nullopt, 1'048'576, ""},
  };
  for (const auto& c : cases) {
    model::test::edit_hooks(fx.state, [&](Hooks& mh) { mh.available_memory = [&c] { return c.available; }; });
    inference::ModelLaunchParams params;
    params.ctxPerRequest = c.ctx;
    auto r = slot_sized_startup_params(app, "m", kMain, c.gpu, params);
    if (c.refusal.empty()) {
      EXPECT_TRUE(r.ok()) << c.name << ": " << r.error();
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error(), c.refusal) << c.name;
    }
  }

  // Several slots count each their context: 8 slots of 2048 on 20000 MiB free fit.
  auto r = slot_sized_startup_params(app, "m", kMain, cuda_gpu(24576, 20000), inference::ModelLaunchParams{});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->np, 8u);
}

// When the slots the sizing chose do not fit, the launch takes the largest count that does and
// logs both; only one slot that does not fit is refused. In full mode on 6500 MiB free the sizing
// gives 4 slots of 2048; each slot needs 388 MiB (256 of KV cache, 132 of compute buffer) beside
// 5152 (weights, the backend, a layer's buffers), so 3 fit.
TEST_F(LifecycleTest, ASlotCountThatDoesNotFitFallsToTheLargestThatDoes) {
  write_gguf(models / "m.gguf", 4096);
  seed("m", 1000.0);
  fx.state.concurrency_mode.set(inference::ConcurrencyMode::Full);
  log::Capture logs;
  auto r = slot_sized_startup_params(app, "m", kMain, cuda_gpu(24576, 6500), inference::ModelLaunchParams{});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->np, 3u);
  EXPECT_EQ(r->gate, 3u);
  EXPECT_TRUE(logs.contains("llama 并发参数: -np 4 gate=4"));
  EXPECT_TRUE(logs.contains("launch fits fewer slots than sized: model=m sized_np=4 np=3"));

  // Exactly one slot's room (5540 MiB and one output), and one MiB less.
  r = slot_sized_startup_params(app, "m", kMain, cuda_gpu(24576, 5541), inference::ModelLaunchParams{});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->np, 1u);
  EXPECT_EQ(r->gate, 1u);
  r = slot_sized_startup_params(app, "m", kMain, cuda_gpu(24576, 5540), inference::ModelLaunchParams{});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "模型 m 的上下文 2048（1 个并发 × 2048）放不下：需约 5.5 GB（权重 4.0 GB + KV 缓存 256 MB + 计算缓冲 "
                       "165 MB + 显存预留 1.0 GB），显存剩余 5.4 GB，未启动引擎");
}

// ctxPerRequest 0 starts the engine with the model's own context (--ctx-size 0, one slot): the
// fit counts the header's context_length; a header without one is refused by name.
TEST_F(LifecycleTest, ContextZeroIsTheModelsOwnContextAndCountedAsSuch) {
  testing::GgufWriter w(6);
  w.arch("llama", 32, 4096, 32, 8).kv_u32("llama.context_length", 131072);
  { std::ofstream(models / "m.gguf", std::ios::binary) << w.bytes(); }
  fs::resize_file(models / "m.gguf", 4096 * kMiB);
  seed("m", 1000.0);
  inference::ModelLaunchParams params;
  params.ctxPerRequest = 0;
  // 131072 tokens: 16 GiB of KV cache and 8.3 GiB of compute buffer beside 4 GiB of weights.
  auto r = slot_sized_startup_params(app, "m", kMain, cuda_gpu(24576, 24576), params);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "模型 m 的上下文 131072（1 个并发 × 131072）放不下：需约 29.3 GB（权重 4.0 GB + KV 缓存 16.0 GB + "
                       "计算缓冲 8.3 GB + 显存预留 1.0 GB），显存剩余 24.0 GB，未启动引擎");
  r = slot_sized_startup_params(app, "m", kMain, cuda_gpu(49152, 32768), params);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->np, 1u);
  EXPECT_EQ(r->gate, 1u);
  launch_params("m", params);
  auto spec = build_launch_spec_for(app, EngineType::LlamaCpp, "m", kMain, 8080, r->np);
  ASSERT_TRUE(spec.ok()) << spec.error();
  const auto& a = spec->args;
  const auto at = std::find(a.begin(), a.end(), "--ctx-size");
  ASSERT_NE(at, a.end());
  EXPECT_EQ(*(at + 1), "0");

  write_gguf(models / "n.gguf", 1);
  seed("n", 1000.0);
  r = slot_sized_startup_params(app, "n", {{"main", "n.gguf"}}, cuda_gpu(24576, 24576), params);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "模型 n 的文件头读不出（context_length not found），无法估算上下文所需的内存，未启动引擎");
}

// On the CPU a launch is held against the memory the client may use: in a cgroup whose
// memory.max is 3 GiB, a launch of 4 GiB of weights is refused on a host with 60 GiB available.
TEST_F(LifecycleTest, OnTheCpuTheCgroupsLimitIsTheMemory) {
  write_gguf(models / "m.gguf", 4096);
  seed("m", 1000.0);
  testing::TempDir tree;
  auto write = [&](const std::string& path, const std::string& text) {
    fs::create_directories((tree.path() / path).parent_path());
    std::ofstream(tree.path() / path) << text;
  };
  write("proc/meminfo", "MemTotal:       67108864 kB\nMemAvailable:   62914560 kB\n");
  model::test::edit_hooks(fx.state, [&](Hooks& mh) { mh.memory_root = tree.path(); });
  auto r = slot_sized_startup_params(app, "m", kMain, gpu::cpu_only_info(), inference::ModelLaunchParams{});
  ASSERT_TRUE(r.ok()) << r.error();
  write("proc/self/cgroup", "0::/app.slice/client.scope\n");
  write("sys/fs/cgroup/app.slice/memory.max", std::to_string(3 * 1024 * kMiB));
  write("sys/fs/cgroup/app.slice/memory.current", "0");
  r = slot_sized_startup_params(app, "m", kMain, gpu::cpu_only_info(), inference::ModelLaunchParams{});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "模型 m 的上下文 2048（1 个并发 × 2048）放不下：需约 4.5 GB（权重 4.0 GB + KV 缓存 256 MB + 计算缓冲 "
                       "165 MB），本机可用内存 3.0 GB，未启动引擎");
}

TEST_F(LifecycleTest, LlamaLaunchSpecFollowsStoredGpuFilesAndLaunchParams) {
  inference::ModelLaunchParams p;
  p.ctxPerRequest = 4096;
  p.ubatchPerRequest = 256;
  launch_params("m", p);
  const std::string main = util::path_text(models / "m.gguf");
  struct Case {
    const char* name;
    std::optional<gpu::GpuInfo> gpu;
    std::vector<ModelFileSpec> files;
    std::vector<std::string> tail;
  };
  gpu::GpuInfo cpu;
  const std::vector<Case> cases = {
      {"no gpu stored: no offload", std::nullopt, kMain, {}},
      {"cpu record", cpu, kMain, {}},
      {"cuda", cuda_gpu(8192, 8000), kMain, {"-ngl", "99"}},
      {"head role: embeddings",
       std::nullopt,
       {{"main", "m.gguf"}, {"head", "h.safetensors"}, {"tokenizer", "t.json"}},
       {"--embedding", "--batch-size", "256", "--ubatch-size", "256"}},
      {"readout role: embeddings",
       std::nullopt,
       {{"main", "m.gguf"}, {"readout", "r.safetensors"}},
       {"--embedding", "--batch-size", "256", "--ubatch-size", "256"}},
      {"projector", cuda_gpu(8192, 8000), {{"main", "m.gguf"}, {"projector", "mm.gguf"}},
       {"--mmproj", util::path_text(models / "mm.gguf"), "-ngl", "99"}},
  };
  for (const auto& c : cases) {
    fx.state.gpu_info.set(c.gpu);
    auto launch_spec = build_launch_spec_for(app, EngineType::LlamaCpp, "m", c.files, 8093, 3);
    ASSERT_TRUE(launch_spec.ok()) << c.name << ": " << launch_spec.error();
    std::vector<std::string> want = {"-m", main, "--port", "8093", "-np", "3", "--cont-batching", "--ctx-size",
                                     "12288"};
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(launch_spec->args, want) << c.name;
    EXPECT_EQ(launch_spec->exe, util::path_text(engines / "llama" / "llama-server")) << c.name;
    EXPECT_EQ(launch_spec->port, 8093);
  }
}

TEST_F(LifecycleTest, LaunchSpecOfOtherEngineTypes) {
  // The engines that run once per request (crispasr, sd) have none.
  auto r = build_launch_spec_for(app, EngineType::CrispasrCpp, "a", {}, 8090, 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "crispasr_cpp 任务态子进程无常驻 launch spec");
  r = build_launch_spec_for(app, EngineType::SdCpp, "s", {}, 8090, 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "sd_cpp 任务态子进程无常驻 launch spec");

  // Speech synthesis without a stored GPU runs on "cpu"; with one, on its backend.
  for (const char* f : {"tts.gguf", "v.wav", "v.txt"}) std::ofstream(models / f) << "x";
  const std::vector<ModelFileSpec> tts = {
      {"main", "tts.gguf"}, {"voice_prompt", "v.wav"}, {"voice_transcript", "v.txt"}};
  for (auto [gpu, want] : std::vector<std::pair<std::optional<gpu::GpuInfo>, std::string>>{
           {std::nullopt, "cpu"}, {cuda_gpu(8192, 8000), "cuda"}}) {
    fx.state.gpu_info.set(gpu);
    auto launch_spec = build_launch_spec_for(app, EngineType::AudioCpp, "tts", tts, 8094, 1);
    ASSERT_TRUE(launch_spec.ok()) << launch_spec.error();
    EXPECT_EQ(launch_spec->exe, util::path_text(engines / "audiocpp" / "audiocpp_server"));
    auto cfg = json::json::parse(util::read_file(launch_spec->args.at(1)).value());
    EXPECT_EQ(cfg["backend"], want);
  }
  // A builder's error comes back as its text.
  auto bad = build_launch_spec_for(app, EngineType::AudioCpp, "tts", {{"main", "tts.gguf"}}, 8094, 1);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "audiocpp 模型缺少 voice_prompt 音色工件");

  auto ocr = build_launch_spec_for(app, EngineType::RapidocrOnnx, "ocr", {}, 8095, 1);
  ASSERT_TRUE(ocr.ok()) << ocr.error();
  EXPECT_EQ(ocr->port, 8095);
}

// --- Restart context -------------------------------------------------------------------------

class SwitchStartupTest : public LifecycleTest {
 protected:
  void SetUp() override {
    LifecycleTest::SetUp();
    write_gguf(models / "m.gguf", 4096);
    fx.state.arch_cache.with([](auto& m) -> void { m["m"] = kArch; });
    launch_params("m", inference::ModelLaunchParams{});
  }
  void detect_as(gpu::GpuInfo g) {
    model::test::edit_hooks(fx.state, [&](Hooks& mh) { mh.detect_gpu = [g] { return g; }; });
  }
};

TEST_F(SwitchStartupTest, NoneWithoutCachedArchitectureOrPrimary) {
  log::Capture logs;
  EXPECT_FALSE(primary_slot_sized_startup_for_mode(app, inference::ConcurrencyMode::Full));
  EXPECT_FALSE(logs.contains("无模型架构缓存"));

  auto inst = instance("other", EngineType::LlamaCpp, kMain, 8091);
  ASSERT_TRUE(engine::registry_insert(app, inst).ok());
  bool detected = false;
  model::test::edit_hooks(fx.state, [&](Hooks& mh) {
    mh.detect_gpu = [&] {
      detected = true;
      return cuda_gpu(24576, 20000);
    };
  });
  EXPECT_FALSE(slot_sized_startup_for_mode(app, inference::ConcurrencyMode::Full, inst));
  EXPECT_FALSE(primary_slot_sized_startup_for_mode(app, inference::ConcurrencyMode::Full));
  EXPECT_TRUE(logs.contains("无模型架构缓存，切换只更新 mode，下次启动生效"));
  EXPECT_FALSE(detected);
  EXPECT_FALSE(fx.state.gpu_info.get());
}

TEST_F(SwitchStartupTest, StoppedInstanceIsSizedFromDetectedFreeMemory) {
  auto inst = instance("m", EngineType::LlamaCpp, kMain, 8091);
  inst->launch_concurrency = 8;
  inference::ModelLaunchParams p;
  p.ubatchPerRequest = 128;
  launch_params("m", p);
  detect_as(cuda_gpu(24576, 10000));
  seed("m", 1000.0);

  auto s = slot_sized_startup_for_mode(app, inference::ConcurrencyMode::Idle, inst);
  ASSERT_TRUE(s);
  // (10000 - 4096 - 1024) × 0.15 / 256 = 2
  EXPECT_EQ(s->np, 2u);
  EXPECT_EQ(s->gate, 2u);
  EXPECT_EQ(s->model_id, "m");
  EXPECT_EQ(s->executable, util::path_text(engines / "llama" / "llama-server"));
  EXPECT_EQ(s->model_path, util::path_text(models / "m.gguf"));
  EXPECT_EQ(s->backend, "cuda");
  EXPECT_FALSE(s->projector_path);
  EXPECT_EQ(s->ctx_per_request, 2048u);
  EXPECT_EQ(s->ubatch_per_request, 128);
  // The fresh detection replaced the stored record.
  EXPECT_EQ(fx.state.gpu_info.get(), cuda_gpu(24576, 10000));
}

TEST_F(SwitchStartupTest, ThroughputFallsBackToCalibratorThenZero) {
  auto inst = instance("m", EngineType::LlamaCpp, kMain, 8091);
  detect_as(cuda_gpu(24576, 20000));
  // No seed, no calibrator: t = 0, one task at the required speed.
  auto s = slot_sized_startup_for_mode(app, inference::ConcurrencyMode::Idle, inst);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->np, 8u);
  EXPECT_EQ(s->gate, 1u);
  // The calibrator's seed of 300 tok/s: 300 / 60 = 5 tasks.
  inst->calibrator = inference::ThroughputCalibrator::create(300.0, 0.3);
  s = slot_sized_startup_for_mode(app, inference::ConcurrencyMode::Idle, inst);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->gate, 5u);
  // A catalogue seed wins over the calibrator.
  seed("m", 120.0);
  s = slot_sized_startup_for_mode(app, inference::ConcurrencyMode::Idle, inst);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->gate, 2u);
}

TEST_F(SwitchStartupTest, RunningInstanceCountsItsOwnMemoryAsFree) {
  testing::FakeEngineRoot fake;
  const std::uint16_t port = engine::alloc_port();
  ASSERT_NE(port, 0);
  auto inst = instance("m", EngineType::LlamaCpp, kMain, port);
  inst->launch_concurrency = 8;  // 8 × 256 MiB of KV cache held by the running engine
  {
    auto guard = run(inst->process->lock());
    auto st = run(guard->start(app, fake.launch_spec(port)));
    ASSERT_TRUE(st.ok()) << st.error();
  }
  ASSERT_TRUE(engine::registry_insert(app, inst).ok());

  struct Case {
    std::uint32_t free;
    std::uint32_t want_np;
  };
  // The engine holds 4096 MiB of weights and 2048 MiB of KV cache; both come back:
  // free 10000 -> 16144: (16144 - 4096 - 1024) × 0.15 / 256 = 6 (2 when counted as used);
  // free 20000 -> 26144, capped at the card's 24576: (24576 - 5120) × 0.15 / 256 = 11.
  for (auto c : {Case{10000, 6}, Case{20000, 11}}) {
    detect_as(cuda_gpu(24576, c.free));
    auto s = primary_slot_sized_startup_for_mode(app, inference::ConcurrencyMode::Idle);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->np, c.want_np) << c.free;
    // The stored record is the detection itself.
    EXPECT_EQ(fx.state.gpu_info.get()->vramAvailableMb, c.free);
  }

  auto guard = run(inst->process->lock());
  run(guard->stop());
  guard.unlock();
  // Stopped: nothing to give back.
  detect_as(cuda_gpu(24576, 10000));
  auto s = slot_sized_startup_for_mode(app, inference::ConcurrencyMode::Idle, inst);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->np, 2u);
}

// --- Drain -----------------------------------------------------------------------------------

TEST_F(LifecycleTest, DrainReturnsAtOnceWhenIdleAfterOneHeartbeat) {
  auto clock = std::make_shared<util::TestClock>();
  util::set_clock(clock);
  auto before = clock->now();
  auto inst = instance("m");
  run(drain_instance(app, inst));
  EXPECT_EQ(clock->now(), before);  // no sleep at all
  util::set_clock(nullptr);
}

TEST_F(LifecycleTest, DrainWaitsForRunningTasksUpToTheDeadline) {
  struct Case {
    std::optional<std::uint64_t> timeout;
    std::chrono::seconds budget;
  };
  for (auto c : {Case{60, std::chrono::seconds(85)}, Case{std::nullopt, std::chrono::seconds(145)}}) {
    auto clock = std::make_shared<util::TestClock>();
    util::set_clock(clock);
    fx.state.inference_timeout_sec.set(c.timeout);
    auto inst = instance("m");
    inst->running_tasks.store(1);
    const auto start = clock->now();
    run(drain_instance(app, inst));
    const auto waited = clock->now() - start;
    // Checks every 500 ms and gives up at the deadline.
    EXPECT_GE(waited, c.budget);
    EXPECT_LT(waited, c.budget + std::chrono::milliseconds(501));
    util::set_clock(nullptr);
  }

  // A task that ends during the drain ends it at the next check: a clock that ends the task
  // at its third sleep.
  class EndingClock final : public util::Clock {
   public:
    explicit EndingClock(engine::InstancePtr i) : inst_(std::move(i)) {}
    steady_point now() const override { return inner_.now(); }
    system_point system_now() const override { return inner_.system_now(); }
    util::Task<void> sleep(std::chrono::steady_clock::duration d) override {
      if (++sleeps == 3) inst_->running_tasks.store(0);
      return inner_.sleep(d);
    }
    int sleeps = 0;

   private:
    util::TestClock inner_;
    engine::InstancePtr inst_;
  };
  auto inst = instance("m");
  inst->running_tasks.store(2);
  auto clock = std::make_shared<EndingClock>(inst);
  util::set_clock(clock);
  run(drain_instance(app, inst));
  EXPECT_EQ(clock->sleeps, 3);
  util::set_clock(nullptr);
}

}  // namespace
}  // namespace orvanta::model::test
