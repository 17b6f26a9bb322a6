/*
 * Pins down two steps that come before a llama-server start. LlamaEngine::build_launch_spec turns
 * a model path, options, slot count, per-request context, ubatch, backend and port into a launch
 * spec, and the tests compare its argument list, context size, readiness window and list of model
 * files. resolve_model_paths turns a list of role and file name pairs plus a model id into paths
 * under the models directory, or refuses the name. Both return a result that is tested with ok()
 * before its value or its error text is read.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/llama.hpp"
#include "fakes/recording_shell.hpp"

namespace orvanta::engine {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

TEST(LlamaLaunch, ArgumentListsInOrder) {
  testing::RecordingShell shell;
  core::AppHandle app{&shell, nullptr, nullptr};
  // The final 8192 is the product of the 4 slots and the 2048 tokens per request passed to
  // build_launch_spec below, so these numbers must change together.
  const Args head = {"-m", "/models/q.gguf", "--port", "8091", "-np", "4", "--cont-batching", "--ctx-size", "8192"};
  // Works on a copy of head, so each case starts from the same fixed prefix and lists just its own
  // extra arguments.
  auto with = [&](Args tail) {
    Args a = head;
    a.insert(a.end(), tail.begin(), tail.end());
    return a;
  };
  struct Case {
    const char* name;
    // Brace-initialised in field order: the projector path first, then the embedding flag.
    LlamaLaunchOptions opts;
    // Adds the two batch-size flags when it is positive and embedding is on. The cpu and cuda
    // cases pass 512 without embedding and expect no such flags.
    std::int32_t ubatch;
    std::string backend;
    Args want;
  };
  // Order matters, as the lists are compared element by element: projector, then -ngl, then
  // --embedding, then batch sizes. A backend of "cpu" or "" gets no -ngl.
  const std::vector<Case> cases = {
      {"cpu", {}, 512, "cpu", with({})},
      {"no backend", {}, 512, "", with({})},
      {"cuda", {}, 512, "cuda", with({"-ngl", "99"})},
      {"metal", {}, -1, "metal", with({"-ngl", "99"})},
      {"vulkan with projector", {"/models/mm.gguf", false}, -1, "vulkan",
       with({"--mmproj", "/models/mm.gguf", "-ngl", "99"})},
      {"embedding without batch sizes (-1)", {std::nullopt, true}, -1, "cpu", with({"--embedding"})},
      {"embedding without batch sizes (0)", {std::nullopt, true}, 0, "cuda", with({"-ngl", "99", "--embedding"})},
      {"embedding with ubatch 512", {std::nullopt, true}, 512, "cpu",
       with({"--embedding", "--batch-size", "512", "--ubatch-size", "512"})},
      {"everything", {"/models/mm.gguf", true}, 256, "cuda",
       with({"--mmproj", "/models/mm.gguf", "-ngl", "99", "--embedding", "--batch-size", "256", "--ubatch-size", "256"})},
  };
  for (const auto& c : cases) {
    auto launch_spec = LlamaEngine::build_launch_spec(app, "/engines/llama/llama-server", "/models/q.gguf", c.opts, 4, 2048,
                                               c.ubatch, c.backend, 8091);
    // Must be an ASSERT, since the lines below dereference the result. The error text is streamed
    // when the check fails.
    ASSERT_TRUE(launch_spec.ok()) << c.name << ": " << launch_spec.error();
    EXPECT_EQ(launch_spec->args, c.want) << c.name;
    EXPECT_EQ(launch_spec->exe, "/engines/llama/llama-server");
    EXPECT_TRUE(launch_spec->env.empty());
    EXPECT_EQ(launch_spec->port, 8091);
    EXPECT_EQ(launch_spec->health_path, "/health");
    EXPECT_EQ(launch_spec->log_file, "llama-server.log");
    // Every model file the engine is handed is checked right before the start.
    std::vector<fs::path> files = {"/models/q.gguf"};
    if (c.opts.mmproj) files.emplace_back(*c.opts.mmproj);
    EXPECT_EQ(launch_spec->model_files, files) << c.name;
  }
}

TEST(LlamaLaunch, ContextIsPerSlotTimesSlots) {
  testing::RecordingShell shell;
  core::AppHandle app{&shell, nullptr, nullptr};
  for (auto [np, ctx, want] : std::vector<std::tuple<std::uint32_t, std::uint32_t, std::string>>{
           {4, 2048, "8192"}, {1, 4096, "4096"}, {0, 4096, "0"}, {16, 32768, "524288"}}) {
    auto launch_spec = LlamaEngine::build_launch_spec(app, "x", "m", {}, np, ctx, -1, "", 8090);
    ASSERT_TRUE(launch_spec.ok());
    // Positions 5 and 8 are the values after -np and --ctx-size, so a new argument placed before
    // them breaks these checks. Zero slots still launches, with a context of "0".
    EXPECT_EQ(launch_spec->args[5], std::to_string(np));
    EXPECT_EQ(launch_spec->args[8], want);
  }
  // 65536 × 65536 wraps to 0 in 32 bits; an impossible context fails the launch instead.
  auto huge = LlamaEngine::build_launch_spec(app, "x", "m", {}, 65536, 65536, -1, "", 8090);
  ASSERT_FALSE(huge.ok());
  EXPECT_EQ(huge.error(), "上下文长度超出范围: np=65536 × ctxPerRequest=65536");
  // 2 × 2^30 is 2^31, which fits an unsigned 32-bit value but is one past the signed maximum, and
  // is refused. 1 × 2^30 passes.
  EXPECT_FALSE(LlamaEngine::build_launch_spec(app, "x", "m", {}, 2, 1u << 30, -1, "", 8090).ok());
  EXPECT_TRUE(LlamaEngine::build_launch_spec(app, "x", "m", {}, 1, 1u << 30, -1, "", 8090).ok());
}

TEST(LlamaLaunch, ReadinessWindowFollowsModelAndProjectorSize) {
  testing::RecordingShell shell;
  core::AppHandle app{&shell, nullptr, nullptr};
  const fs::path dir = shell.root();
  // The file has to exist before resize_file can grow it, and the inner block closes the stream
  // first, so its buffered byte is written before the resize.
  auto sized = [&](const char* name, std::uintmax_t bytes) {
    const fs::path p = dir / name;
    { std::ofstream(p).put('\0'); }
    fs::resize_file(p, bytes);  // sparse
    return p.string();
  };
  // The 64-bit type keeps the products below from overflowing: 200 × 1024 MiB needs more than 32
  // bits.
  constexpr std::uintmax_t MiB = 1 << 20;
  const std::string five_gib = sized("five.gguf", 5120 * MiB);
  const std::string hundred = sized("hundred.gguf", 100 * MiB);
  const std::string huge = sized("huge.gguf", 200 * 1024 * MiB);
  const std::string proj = sized("proj.gguf", 4000 * MiB);
  struct Case {
    std::string model;
    std::optional<std::string> proj;
    std::uint64_t want;
  };
  // The wanted values fit 30 plus one per 100 MiB, rounded down and held between 60 and 900. For
  // 5120 MiB that is 30 + 51 = 81; with the 4000 MiB projector it is 30 + 91 = 121. A missing
  // model still yields a spec, with the lower bound of 60.
  for (const auto& c : std::vector<Case>{{five_gib, std::nullopt, 81},
                                         {hundred, std::nullopt, 60},
                                         {huge, std::nullopt, 900},
                                         {(dir / "missing.gguf").string(), std::nullopt, 60},
                                         {five_gib, proj, 30 + 91}}) {
    auto launch_spec = LlamaEngine::build_launch_spec(app, "x", c.model, {c.proj, false}, 1, 1, -1, "", 8090);
    ASSERT_TRUE(launch_spec.ok());
    EXPECT_EQ(launch_spec->ready_window, c.want) << c.model;
  }
}

TEST(LlamaModelPaths, MainAndProjectorInsideTheModelsDirectory) {
  const fs::path models = "/data/models";
  using Files = std::vector<ModelFileSpec>;
  struct Case {
    const char* name;
    Files files;
    std::string want_model;
    std::optional<std::string> want_proj;
  };
  // With no exact "main" role the model path falls back to the id plus ".gguf". A missing
  // projector stays nullopt and is not an error.
  const std::vector<Case> cases = {
      {"no main: named after the model", {{"projector", "p.gguf"}}, "/data/models/qwen.gguf", "/data/models/p.gguf"},
      {"empty list", {}, "/data/models/qwen.gguf", std::nullopt},
      {"first main wins", {{"main", "a.gguf"}, {"main", "b.gguf"}}, "/data/models/a.gguf", std::nullopt},
      {"first projector wins", {{"projector", "p1"}, {"main", "m"}, {"projector", "p2"}}, "/data/models/m",
       "/data/models/p1"},
      {"roles compared exactly", {{"Main", "x"}, {"main ", "y"}, {"head", "h"}}, "/data/models/qwen.gguf",
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = resolve_model_paths(models, c.files, "qwen");
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
    EXPECT_EQ(r->model, c.want_model) << c.name;
    EXPECT_EQ(r->projector, c.want_proj) << c.name;
  }
}

TEST(LlamaModelPaths, NamesThatLeaveTheModelsDirectoryAreRefused) {
  const fs::path models = "/data/models";
  using Files = std::vector<ModelFileSpec>;
  struct Case {
    const char* name;
    Files files;
    // Matters when the list has no main file, because the file name is then built from the id and
    // must pass the same check.
    std::string model_id;
  };
  const std::vector<Case> cases = {
      {"absolute main", {{"main", "/etc/passwd"}}, "m"},
      {"parent main", {{"main", "../other/x.gguf"}}, "m"},
      {"dot-dot main", {{"main", ".."}}, "m"},
      {"sub-path main", {{"main", "sub/x.gguf"}}, "m"},
      {"absolute projector", {{"main", "x.gguf"}, {"projector", "/tmp/p.gguf"}}, "m"},
      {"model id with a path", {}, "../../secret"},
      {"model id with a slash", {}, "a/b"},
  };
  for (const auto& c : cases) {
    auto r = resolve_model_paths(models, c.files, c.model_id);
    // r->model is read just when the assertion fails, which is when r holds a value.
    ASSERT_FALSE(r.ok()) << c.name << " gave " << r->model;
    EXPECT_TRUE(r.error().starts_with("非法文件名")) << c.name << ": " << r.error();
  }
}

}  // namespace
}  // namespace orvanta::engine
