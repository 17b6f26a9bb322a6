// Every resident engine's row, launched for a test model the way the model layer launches it:
// what every resident engine's launch carries, then the row's stand-in program (tests/fakes),
// started from that very launch, answers one request of each capability the row serves, sent
// by the engine's own code on the path the engine uses. Every row of an engine run per request
// alike: what its run carries (run_from_row), then one request of each capability through the
// engine's own code, which runs the stand-in once per request; a model file that fails its check
// and an output past the row's bound refuse the request.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/descriptions.hpp"
#include "engine/process.hpp"
#include "engine/run_once.hpp"
#include "engine_support.hpp"
#include "fakes/engine_fixture.hpp"
#include "fakes/media_fixture.hpp"
#include "util/fs.hpp"

namespace orvanta::engine {
namespace {

namespace fs = std::filesystem;
using testing::AppFixture;

// A resident engine's stand-in program and a model it runs.
struct StandIn {
  // Installs the program where the row's launch finds it under an engine root; that root.
  std::function<fs::path()> install;
  // The test model's files (written under the models folder).
  std::vector<ModelFileSpec> files;
  // Capabilities of the row that the test model's instance does not hold, and the test that
  // sends their requests to the same program.
  std::map<Capability, std::string> elsewhere;
};

// One request through the instance's capability; the engine's error, none when answered.
using Request = std::function<std::optional<std::string>(AppFixture&, const EngineInstance&)>;

template <class T>
std::optional<std::string> error_of(const EngineResult<T>& r) {
  return r.ok() ? std::nullopt : std::optional<std::string>(r.error().message);
}

// A request of every capability (a capability without one fails the test).
const std::map<Capability, Request>& requests() {
  static const std::map<Capability, Request> table = {
      {Capability::Chat,
       [](AppFixture& fx, const EngineInstance& inst) {
         ChatRequest rq;
         rq.body = {{"messages", json::json::array({{{"role", "user"}, {"content", "hi"}}})},
                    {"stream", true},
                    {"max_tokens", 4}};
         rq.timeout_secs = 60;
         return error_of(fx.runtime.block_on(inst.chat->chat(std::move(rq), [](std::string_view, bool) {})));
       }},
      {Capability::Perceive,
       [](AppFixture& fx, const EngineInstance& inst) {
         PerceptionRequest rq;
         rq.model = inst.model_id;
         rq.media = "\x89PNG-bytes";
         rq.format = "png";
         rq.prompt = "read it";
         rq.timeout_secs = 60;
         return error_of(fx.runtime.block_on(inst.perceiver->perceive(std::move(rq))));
       }},
      {Capability::Synthesize,
       [](AppFixture& fx, const EngineInstance& inst) {
         SynthesisRequest rq;
         rq.model = inst.model_id;
         rq.text = "你好";
         rq.timeout_secs = 60;
         return error_of(fx.runtime.block_on(inst.synthesizer->synthesize(std::move(rq))));
       }},
  };
  return table;
}

Status<> start_launch(AppFixture& fx, const SharedProcess& holder, LaunchSpec launch) {
  return fx.runtime.block_on([](core::AppHandle app, SharedProcess h, LaunchSpec s) -> util::Task<Status<>> {
    auto g = co_await h->lock();
    co_return co_await g->start(app, s);
  }(fx.handle(), holder, std::move(launch)));
}

void stop_launch(AppFixture& fx, const SharedProcess& holder) {
  fx.runtime.block_on([](SharedProcess h) -> util::Task<void> {
    auto g = co_await h->lock();
    co_await g->stop();
  }(holder));
}

// The row's launch for the stand-in's test model, checked, started and sent each capability's
// request; the stand-in's program stopped again.
void launch_and_serve(AppFixture& fx, const EngineDescription& row, const StandIn& stand_in, const fs::path& models) {
  const EngineType type = row.type;
  const fs::path root = stand_in.install();
  core::Config config;
  config.modelsDir = models.string();
  config.engineDir = root.string();
  fx.state.config.set(config);
  const std::vector<ModelFileSpec>& files = stand_in.files;
  for (const ModelFileSpec& f : files) std::ofstream(models / f.filename) << "GGUF test model " << f.role;
  const std::string model_id = "m-" + std::string(type.as_str());

  // The launch, as the model layer builds it.
  const std::uint16_t port = testing::free_port();
  LaunchInputs in{.app = fx.handle(), .model_id = model_id, .files = files};
  in.models_dir = models;
  in.engine_root = root;
  in.port = port;
  in.platform = "cpu";
  auto launch = row.run.launch_spec(in);
  ASSERT_TRUE(launch.ok()) << launch.error();
  EXPECT_GT(launch->ready_window, 0u) << "a launch without a ready window never waits for its engine";
  for (const ModelFileSpec& f : files)
    EXPECT_TRUE(std::find(launch->model_files.begin(), launch->model_files.end(), models / f.filename) !=
                launch->model_files.end())
        << "model file " << f.filename << " (" << f.role << ") not listed: not checked before the start";
  EXPECT_EQ(launch->engine_root, root);
  EXPECT_EQ(launch->port, port);
  ASSERT_EQ(launch->health_path, row.run.health_path);

  // Started from that launch; the window widened only, for a loaded machine.
  LaunchSpec started = launch.value();
  started.ready_window = std::max<std::uint64_t>(started.ready_window, 600);
  auto inst = std::make_shared<EngineInstance>();
  inst->model_id = model_id;
  inst->engine_type = type;
  inst->files = files;
  inst->port = port;
  inst->generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  inst->process = ProcessHolder::create(inst->generation);
  auto st = start_launch(fx, inst->process, started);
  ASSERT_TRUE(st.ok()) << st.error();
  auto attached = row.attach(fx.handle(), *inst);
  EXPECT_TRUE(attached.ok()) << attached.error();

  for (Capability c : kAllCapabilities) {
    if (!attached.ok() || !row.capabilities.has(c)) continue;
    SCOPED_TRACE(std::string(capability_name(c)));
    if (!holds(*inst, c)) {
      EXPECT_TRUE(stand_in.elsewhere.contains(c)) << "the test model holds no " << capability_name(c);
      continue;
    }
    const auto request = requests().find(c);
    if (request == requests().end()) {
      ADD_FAILURE() << "no request of the capability in this test's table";
      continue;
    }
    auto error = request->second(fx, *inst);
    EXPECT_FALSE(error.has_value()) << error.value_or("");
  }
  stop_launch(fx, inst->process);
}

TEST(EngineContract, EveryResidentRowLaunchesItsStandInAndServesEachCapability) {
  AppFixture fx;
  const fs::path models = fx.shell.root() / "models";
  fs::create_directories(models);
  testing::FakeEngineRoot llama_root;
  testing::FakeMediaRoot media_root;
  // The stand-in of every resident engine type.
  const std::map<EngineType::Value, StandIn> stand_ins = {
      {EngineType::LlamaCpp,
       {.install = [&] { return llama_root.root(); },
        .files = {{"main", "m.gguf"}},
        .elsewhere = {{Capability::Decide, "DecisionEngineTest (a model with a decision head, on the fake llama-server)"}}}},
      {EngineType::AudioCpp,
       {.install =
            [&] {
              media_root.install_audiocpp_server();
              return media_root.root();
            },
        .files = {{"main", "tts.gguf"}, {"voice_prompt", "v.wav"}, {"voice_transcript", "v.txt"}}}},
      {EngineType::RapidocrOnnx,
       {.install =
            [&] {
              media_root.install_ocr_server();
              return media_root.root();
            },
        .files = {}}},
  };

  std::size_t resident = 0;
  for (auto value : EngineType::all()) {
    const EngineDescription& row = describe(value);
    if (row.run.residency != RunDescription::Residency::Resident) continue;
    ++resident;
    SCOPED_TRACE(std::string(row.type.as_str()));
    const auto stand_in = stand_ins.find(value);
    if (stand_in == stand_ins.end()) {
      ADD_FAILURE() << "engine " << row.type.as_str()
                    << " has no stand-in program: add one to tests/fakes and its row to this test's table";
      continue;
    }
    launch_and_serve(fx, row, stand_in->second, models);
  }
  EXPECT_GT(resident, 0u);
}

// An engine run per request: its stand-in program and a model it runs.
struct RunStandIn {
  // Installs the program where the row's run finds it under the engine root; its folder, where
  // its "control.json" steers it.
  std::function<fs::path()> install;
  // The test model's files (written under the models folder) and its engine parameters.
  std::vector<ModelFileSpec> files;
  std::map<std::string, std::string> recipe;
};

// Sends each capability's request the row serves through the instance; the first error.
std::optional<std::string> serve_each(AppFixture& fx, const EngineDescription& row, const EngineInstance& inst) {
  for (Capability c : kAllCapabilities) {
    if (!row.capabilities.has(c) || !holds(inst, c)) continue;
    const auto request = requests().find(c);
    if (request == requests().end())
      return "no request of the capability " + std::string(capability_name(c)) + " in this test's table";
    if (auto error = request->second(fx, inst)) return std::string(capability_name(c)) + ": " + *error;
  }
  return std::nullopt;
}

// The row's run for the stand-in's test model, checked; each capability's request served by the
// stand-in through the engine's own code; then refused with each model file replaced by what
// fails its check, and with an output one byte past the row's bound.
void run_and_serve(AppFixture& fx, const EngineDescription& row, const RunStandIn& stand_in, const fs::path& root,
                   const fs::path& models) {
  const fs::path dir = stand_in.install();
  core::Config config;
  config.modelsDir = models.string();
  config.engineDir = root.string();
  fx.state.config.set(config);
  for (const ModelFileSpec& f : stand_in.files) std::ofstream(models / f.filename) << "test model " << f.role;
  const std::string model_id = "m-" + std::string(row.type.as_str());
  fx.state.engine_params.with(
      [&](std::map<std::string, std::map<std::string, std::string>>& m) { m[model_id] = stand_in.recipe; });

  // The run, as every request of the engine starts from it.
  auto run = run_from_row(fx.handle(), row.type, stand_in.files);
  ASSERT_TRUE(run.ok()) << run.error();
  EXPECT_EQ(run->exe(), util::path_text(executable_path(root, row.type)));
  EXPECT_EQ(run->engine_root(), root);
  for (const ModelFileSpec& f : stand_in.files)
    EXPECT_TRUE(std::find(run->model_files().begin(), run->model_files().end(), models / f.filename) !=
                run->model_files().end())
        << "model file " << f.filename << " (" << f.role << ") not listed: not checked before the start";
  EXPECT_EQ(run->output_max_bytes(), row.run.output_max_bytes);
  EXPECT_EQ(run->work_dir(), fx.shell.data_dir() / "run");

  auto inst = std::make_shared<EngineInstance>();
  inst->model_id = model_id;
  inst->engine_type = row.type;
  inst->files = stand_in.files;
  auto attached = row.attach(fx.handle(), *inst);
  ASSERT_TRUE(attached.ok()) << attached.error();
  EXPECT_TRUE(row.run.artifacts_ready(fx.handle(), *inst)) << "the stand-in and the model's files are in place";
  for (Capability c : kAllCapabilities)
    if (row.capabilities.has(c) && !holds(*inst, c)) ADD_FAILURE() << "the test model holds no " << capability_name(c);

  auto error = serve_each(fx, row, *inst);
  EXPECT_FALSE(error.has_value()) << *error;

  for (const ModelFileSpec& f : stand_in.files) {
    SCOPED_TRACE("model file " + f.filename + " replaced by a folder");
    const fs::path p = models / f.filename;
    fs::remove(p);
    fs::create_directory(p);
    auto refused = serve_each(fx, row, *inst);
    EXPECT_TRUE(refused && refused->find("模型文件未通过安全检查") != std::string::npos) << refused.value_or("served");
    fs::remove(p);
    std::ofstream(p) << "test model " << f.role;
  }

  testing::FakeMediaRoot::set_control(dir, {{"output_size", row.run.output_max_bytes + 1}});
  auto past = serve_each(fx, row, *inst);
  EXPECT_TRUE(past && past->find(fmt::format("文件过大（上限 {} 字节）", row.run.output_max_bytes)) != std::string::npos)
      << past.value_or("an output past the bound was taken");
  testing::FakeMediaRoot::set_control(dir, json::json::object());
  EXPECT_EQ(run_once::running_request_children(), 0u);
}

TEST(EngineContract, EveryPerRequestRowRunsItsStandInAndServesEachCapability) {
  AppFixture fx;
  const fs::path models = fx.shell.root() / "models";
  fs::create_directories(models);
  testing::FakeMediaRoot media_root;
  // The stand-in of every engine type run per request.
  const std::map<EngineType::Value, RunStandIn> stand_ins = {
      {EngineType::CrispasrCpp,
       {.install = [&] { return media_root.install_crispasr(); },
        .files = {{"main", "asr.gguf"}, {"speaker_embed", "titanet.gguf"}},
        .recipe = {{"backend", "cpu"}, {"chunkSeconds", "30"}, {"maxNewTokens", "256"}}}},
      {EngineType::SdCpp,
       {.install = [&] { return media_root.install_sd_cli(); },
        .files = {{"main", "z.gguf"}, {"vae", "vae.st"}, {"text_encoder", "te.gguf"}},
        .recipe = {{"steps", "4"}, {"cfgScale", "1.0"}, {"width", "64"}, {"height", "32"}}}},
  };

  std::size_t per_request = 0;
  for (auto value : EngineType::all()) {
    const EngineDescription& row = describe(value);
    if (row.run.residency != RunDescription::Residency::PerRequest) continue;
    ++per_request;
    SCOPED_TRACE(std::string(row.type.as_str()));
    const auto stand_in = stand_ins.find(value);
    if (stand_in == stand_ins.end()) {
      ADD_FAILURE() << "engine " << row.type.as_str()
                    << " has no stand-in program: add one to tests/fakes and its row to this test's table";
      continue;
    }
    run_and_serve(fx, row, stand_in->second, media_root.root(), models);
  }
  EXPECT_GT(per_request, 0u);
}

}  // namespace
}  // namespace orvanta::engine
