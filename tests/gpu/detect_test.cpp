// GPU detection over the stand-in vendor tools, the cached record and the detect_gpu command.
#include <gtest/gtest.h>

#include <future>
#include <latch>

#include "core/ipc.hpp"
#include "core/state.hpp"
#include "fakes/gpu_tools.hpp"
#include "fakes/recording_shell.hpp"
#include "gpu/commands.hpp"
#include "gpu/detect.hpp"
#include "util/log.hpp"

namespace orvanta::gpu {
namespace {

using testing::FakeGpuTools;

// The raw string needs the delimiter j because the model text holds a closing parenthesis followed
// by a quote, which would end a plain R"( literal early. Cases where no tool gives a usable record
// expect this text.
const std::string kCpuJson =
    R"j({"model":"CPU (No GPU detected)","vramMb":0,"vramAvailableMb":0,"backend":"Cpu","vendor":"Unknown","cudaVersion":null,"driverVersion":null})j";
// The fields follow the order of the query's arguments: name, total memory, free memory, driver
// version. The memory figures carry no unit, since the query asks for nounits.
const std::string kRow = "NVIDIA GeForce RTX 4070, 12288, 11000, 535.104.05\n";
const std::string kRowJson122 =
    R"({"model":"NVIDIA GeForce RTX 4070","vramMb":12288,"vramAvailableMb":11000,"backend":"CudaV12","vendor":"NVIDIA","cudaVersion":"12.2","driverVersion":"535.104.05"})";
// The size is in bytes here while the record holds MiB: 17163091968 / 1048576 = 16368, the figure
// in the JSON below.
const std::string kAmd = "GPU[0],Card series,Radeon RX 7900 XTX\nGPU[0],VRAM Total Memory (B),17163091968\n";
// The rocm-smi output gives a total but no free figure, so the available memory is expected to
// equal the total. The CUDA and driver fields stay null.
const std::string kAmdJson =
    R"({"model":"Radeon RX 7900 XTX","vramMb":16368,"vramAvailableMb":16368,"backend":"Vulkan","vendor":"AMD","cudaVersion":null,"driverVersion":null})";

// One scripted machine and the record expected from it. Cases name only the fields that differ
// from these defaults, and designated initializers must keep the order of declaration, so a new
// field belongs where the existing cases still list theirs in order.
struct Case {
  const char* name;
  bool nvidia = false;
  std::string query;
  int query_rc = 0;
  std::string banner;
  int banner_rc = 0;
  bool rocm = false;
  std::string rocm_out;
  std::string hang;  // "query", "banner" or "rocm"
  std::string want;  // JSON form
};

// Builds the expected NVIDIA record. cuda and driver are pasted in as raw JSON, so a caller passes
// either null or a string with its own quotes; that is how an empty driver ("") is told apart from
// an absent one (null).
std::string nv(const std::string& model, int total, int avail, const std::string& backend, const std::string& cuda,
               const std::string& driver) {
  return R"({"model":")" + model + R"(","vramMb":)" + std::to_string(total) + R"(,"vramAvailableMb":)" +
         std::to_string(avail) + R"(,"backend":")" + backend + R"(","vendor":"NVIDIA","cudaVersion":)" + cuda +
         R"(,"driverVersion":)" + driver + "}";
}

// The cases follow the order of fallback: nvidia-smi first, then rocm-smi, then the CPU record. A
// known CUDA version below 12 turns the backend to Vulkan (11.8), while 12.0, an unreadable
// version or no version keeps CudaV12. A free figure of 0 or N/A is replaced by the total. Only
// the first line of the query counts: a second GPU is ignored, and a blank first line sends
// detection on to rocm-smi even though a full row follows it.
TEST(GpuDetect, PathsOverTheFakeTools) {
  const std::string b122 = FakeGpuTools::banner_with_cuda("12.2");
  const std::string rtx = "NVIDIA GeForce RTX 4070";
  const std::vector<Case> cases = {
      {.name = "no tools", .want = kCpuJson},
      {.name = "nvidia", .nvidia = true, .query = kRow, .banner = b122, .want = kRowJson122},
      {.name = "cuda 11.8", .nvidia = true, .query = kRow, .banner = FakeGpuTools::banner_with_cuda("11.8"),
       .want = nv(rtx, 12288, 11000, "Vulkan", R"("11.8")", R"("535.104.05")")},
      {.name = "cuda 12.0", .nvidia = true, .query = kRow, .banner = FakeGpuTools::banner_with_cuda("12.0"),
       .want = nv(rtx, 12288, 11000, "CudaV12", R"("12.0")", R"("535.104.05")")},
      {.name = "banner fails", .nvidia = true, .query = kRow, .banner = FakeGpuTools::banner_with_cuda("11.8"),
       .banner_rc = 6, .want = nv(rtx, 12288, 11000, "CudaV12", "null", R"("535.104.05")")},
      {.name = "banner without cuda", .nvidia = true, .query = kRow, .banner = "| NVIDIA-SMI 535.104.05 |\n",
       .want = nv(rtx, 12288, 11000, "CudaV12", "null", R"("535.104.05")")},
      {.name = "cuda not a number", .nvidia = true, .query = kRow, .banner = FakeGpuTools::banner_with_cuda("abc"),
       .want = nv(rtx, 12288, 11000, "CudaV12", R"("abc")", R"("535.104.05")")},
      {.name = "free N/A", .nvidia = true, .query = "RTX A, 8192, [N/A], 550.1\n", .banner = b122,
       .want = nv("RTX A", 8192, 8192, "CudaV12", R"("12.2")", R"("550.1")")},
      {.name = "free 0", .nvidia = true, .query = "RTX A, 8192, 0, 550.1\n", .banner = b122,
       .want = nv("RTX A", 8192, 8192, "CudaV12", R"("12.2")", R"("550.1")")},
      {.name = "total not a number", .nvidia = true, .query = "RTX A, -8192, 100, 550.1\n", .banner = b122,
       .want = nv("RTX A", 0, 100, "CudaV12", R"("12.2")", R"("550.1")")},
      {.name = "three fields", .nvidia = true, .query = "RTX A, +8192, 100\n", .banner = b122,
       .want = nv("RTX A", 8192, 100, "CudaV12", R"("12.2")", "null")},
      {.name = "empty driver", .nvidia = true, .query = "RTX A, 8192, 100, \r\n", .banner = b122,
       .want = nv("RTX A", 8192, 100, "CudaV12", R"("12.2")", R"("")")},
      {.name = "two gpus", .nvidia = true, .query = kRow + "Tesla T4, 15360, 15000, 535.104.05\n", .banner = b122,
       .want = kRowJson122},
      {.name = "blank first line", .nvidia = true, .query = "\n" + kRow, .banner = b122, .rocm = true,
       .rocm_out = kAmd, .want = kAmdJson},
      {.name = "blank first field", .nvidia = true, .query = ", 12288, 11000, 535.104.05\n", .banner = b122,
       .want = kCpuJson},
      {.name = "driver down", .nvidia = true,
       .query = "NVIDIA-SMI has failed because it couldn't communicate with the NVIDIA driver. Make sure that the "
                "latest NVIDIA driver is installed and running.\n",
       .query_rc = 9, .banner = b122, .want = kCpuJson},
      {.name = "amd", .rocm = true, .rocm_out = kAmd, .want = kAmdJson},
      {.name = "amd without memory line", .rocm = true, .rocm_out = "GPU[0],Card series,Radeon RX 7900 XTX\n",
       .want = kCpuJson},
      {.name = "amd memory not bytes", .rocm = true,
       .rocm_out = "GPU[0],Card series,Radeon\nGPU[0],VRAM Total Memory (B),16 GiB\nGPU[1],VRAM Total Memory (B),1024\n",
       .want = kCpuJson},
      {.name = "amd names N/A", .rocm = true,
       .rocm_out = "card0,Card series,N/A\ncard0,Card SKU,\ncard0,VRAM Total Memory (B),17163091968\n",
       .want = R"j({"model":"AMD GPU (ROCm)","vramMb":16368,"vramAvailableMb":16368,"backend":"Vulkan","vendor":"AMD","cudaVersion":null,"driverVersion":null})j"},
      {.name = "query hangs", .nvidia = true, .query = kRow, .rocm = true, .rocm_out = kAmd, .hang = "query",
       .want = kAmdJson},
      {.name = "banner hangs", .nvidia = true, .query = kRow, .banner = b122, .hang = "banner",
       .want = nv(rtx, 12288, 11000, "CudaV12", "null", R"("535.104.05")")},
      {.name = "rocm hangs", .rocm = true, .rocm_out = kAmd, .hang = "rocm", .want = kCpuJson},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, so no scripted output or hang carries over to the next. The two
    // flags say which tools exist at all, and a tool is scripted below only if it does.
    FakeGpuTools tools(c.nvidia, c.rocm);
    if (c.nvidia) {
      tools.query(c.query, c.query_rc);
      tools.banner(c.banner, c.banner_rc);
    }
    if (c.rocm) tools.rocm(c.rocm_out);
    DetectOptions opts;
    // Only the hanging cases shorten the timeout. A hung query loses the whole NVIDIA record, so
    // detection goes on to rocm-smi; a hung banner loses just the CUDA version, and the record
    // from the query stands.
    if (!c.hang.empty()) {
      tools.hang(c.hang);
      opts.tool_timeout = std::chrono::seconds(2);  // the outcome is checked, never the time
    }
    // Comparing the dumped text, not the fields, also fixes the order of the keys and the
    // difference between null and an empty string.
    EXPECT_EQ(json::dump(detect(opts).to_json()), c.want);
  }
}

// Both tools exist here, so the list of calls shows which were run and in what order. The first
// detection tries the query, gets no line and turns to rocm-smi without asking for the banner; the
// second is answered by nvidia-smi and leaves rocm-smi alone.
TEST(GpuDetect, ToolsGetTheirExactArgumentsAndTheLogLines) {
  FakeGpuTools tools(true, true);
  tools.query("", 0);  // no line: on to rocm-smi
  tools.rocm(kAmd);
  // Must stand before the first detection, as the check at the end expects the lines of both.
  log::Capture cap;
  detect();
  EXPECT_EQ(tools.calls(), (std::vector<std::string>{
                               "nvidia-smi --query-gpu=name,memory.total,memory.free,driver_version --format=csv,noheader,nounits",
                               "rocm-smi --showproductname --showmeminfo vram --csv"}));
  tools.query(kRow);
  tools.banner(FakeGpuTools::banner_with_cuda("12.2"));
  detect();
  auto calls = tools.calls();
  // The calls add up over both detections: two from the first, then the query at index 2 and the
  // banner at index 3. The assert stops the test before calls[3] could be read out of range.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[3], "nvidia-smi ");  // the banner: no arguments
  EXPECT_EQ(cap.messages(), (std::vector<std::string>{
                       "linux gpu via rocm-smi: model=Radeon RX 7900 XTX vram_mb=16368",
                       "linux gpu via nvidia-smi: model=NVIDIA GeForce RTX 4070 vram_mb=12288 vram_available_mb=11000 "
                       "driver=\"535.104.05\" cuda=\"12.2\" backend=cuda12"}));
}

// The key must match in case and be followed by a colon. The value may come straight after it or
// after spaces and line breaks, and ends at the next blank. A key with nothing after it gives no
// value, and of two matches the first wins.
TEST(GpuDetect, SmiField) {
  const struct {
    std::string text, key;
    std::optional<std::string> want;
  } cases[] = {
      {"| Driver Version: 535.104.05   CUDA Version: 12.4     |", "CUDA Version", "12.4"},
      {"CUDA Version:12.4", "CUDA Version", "12.4"},
      {"CUDA Version:\n  12.4\n", "CUDA Version", "12.4"},
      {"CUDA Version:   ", "CUDA Version", std::nullopt},
      {"CUDA Version 12.4", "CUDA Version", std::nullopt},
      {"cuda version: 12.4", "CUDA Version", std::nullopt},
      {"CUDA Version: 12.4\u00a0|", "CUDA Version", "12.4"},  // no-break space ends the value
      {"A: 1 A: 2", "A", "1"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_smi_field(c.text, c.key), c.want) << c.text;
}

// Three separate spellings of one backend, which are easy to mix up: the JSON form, the label seen
// in the log line (backend=cuda12) and the platform name. Only for CUDA do the label and the
// platform differ, cuda12 against cuda.
TEST(GpuInfoJson, TextFormsOfTheBackend) {
  const struct {
    LlamaBackend b;
    const char *json, *label, *platform;
  } cases[] = {{LlamaBackend::Metal, "Metal", "metal", "metal"},
               {LlamaBackend::CudaV12, "CudaV12", "cuda12", "cuda"},
               {LlamaBackend::Vulkan, "Vulkan", "vulkan", "vulkan"},
               {LlamaBackend::Cpu, "Cpu", "cpu", "cpu"}};
  for (const auto& c : cases) {
    EXPECT_EQ(json_name(c.b), c.json);
    EXPECT_EQ(label(c.b), c.label);
    EXPECT_EQ(platform_name(c.b), c.platform);
  }
}

// Detections that finish in the order the test chooses.
TEST(EnsureGpuInfo, FirstStoreWinsAndEachCallerGetsItsOwnResult) {
  testing::AppFixture fx;
  auto app = fx.handle();
  GpuInfo slow = cpu_only_info();
  slow.model = "slow";
  GpuInfo fast = cpu_only_info();
  fast.model = "fast";
  // Opens once the slow detection is running, which proves that its caller has already found the
  // cache empty.
  std::latch slow_started(1);
  std::promise<void> fast_done;
  // The future is shared so that the detection lambda can wait on it through a const-style wait
  // that does not use it up.
  auto fast_done_f = fast_done.get_future().share();

  // Runs on a thread of its own because block_on holds its caller until the detection ends, and
  // this one cannot end before the main thread has finished the fast call.
  auto slow_call = std::async(std::launch::async, [&] {
    return fx.runtime.block_on(ensure_gpu_info(app, [&] {
      slow_started.count_down();
      fast_done_f.wait();  // finishes only after the other caller has stored its record
      return slow;
    }));
  });
  // Without this wait the fast call could store its record first; the slow caller would then be
  // answered from the cache and its detection never run.
  slow_started.wait();
  // Returns while the other detection is still held up. Were callers made to queue behind a
  // running detection, the two would wait for each other and the test would hang.
  GpuInfo got_fast = fx.runtime.block_on(ensure_gpu_info(app, [&] { return fast; }));
  fast_done.set_value();
  GpuInfo got_slow = slow_call.get();

  EXPECT_EQ(got_fast.model, "fast");
  EXPECT_EQ(got_slow.model, "slow");  // its own result, not stored
  EXPECT_EQ(fx.state.gpu_info.get()->model, "fast");
  // With a record cached, no detection runs at all.
  GpuInfo cached = fx.runtime.block_on(ensure_gpu_info(app, [&]() -> GpuInfo {
    // Records the failure without leaving the lambda, which still has to return a record. Handing
    // back the slow one makes the check on the model below fail as well.
    ADD_FAILURE() << "detected although a record is cached";
    return slow;
  }));
  EXPECT_EQ(cached.model, "fast");
}

// Runs a command of the gpu table and waits (bounded) for its answer.
core::IpcAnswer call(core::CommandTable& t, const std::string& name) {
  // The promise lives on this stack and the callback refers to it, so the answer has to come
  // before the function returns. A second answer to the same command would make set_value throw.
  std::promise<core::IpcAnswer> p;
  auto f = p.get_future();
  t.dispatch(name, {"{}"}, [&p](core::IpcAnswer a) { p.set_value(std::move(a)); });
  EXPECT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  return f.get();
}

TEST(DetectGpuCommand, DetectsOnceThenAnswersFromTheCache) {
  testing::AppFixture fx;
  // Only nvidia-smi exists, so a full detection is exactly two program runs, the query and the
  // banner. That makes the number of calls a measure of how many detections took place.
  FakeGpuTools tools(true, false);
  tools.query(kRow);
  tools.banner(FakeGpuTools::banner_with_cuda("12.2"));
  core::CommandTable t(fx.handle());
  register_commands(t);
  ASSERT_TRUE(t.has("detect_gpu"));
  EXPECT_TRUE(t.is_async("detect_gpu"));

  auto first = call(t, "detect_gpu");
  EXPECT_TRUE(first.ok);
  EXPECT_EQ(first.json, kRowJson122);
  EXPECT_EQ(tools.calls().size(), 2u);
  auto second = call(t, "detect_gpu");
  EXPECT_EQ(second.json, kRowJson122);
  EXPECT_EQ(tools.calls().size(), 2u);  // no program ran

  // A fresh detection stored by a model load replaces what the command reports.
  GpuInfo fresh = cpu_only_info();
  fresh.model = "fresh";
  // Written straight into the shared state, past the command, to show that the command reads the
  // cache on each call and keeps no copy of its first answer.
  fx.state.gpu_info.set(fresh);
  EXPECT_EQ(call(t, "detect_gpu").json, json::dump(fresh.to_json()));
}

}  // namespace
}  // namespace orvanta::gpu
