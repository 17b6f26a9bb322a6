// Engine types, model file records, the instance builder's choices and the registry.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <unistd.h>

#include "core/config.hpp"
#include "core/sizing_types.hpp"
#include "engine/descriptions.hpp"
#include "engine/hooks.hpp"
#include "engine/process.hpp"
#include "engine/registry.hpp"
#include "engine_support.hpp"
#include "fakes/test_paths.hpp"
#include "util/enum_values.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"

namespace orvanta::engine {
namespace {

namespace fs = std::filesystem;
using testing::AppFixture;
using testing::bare_instance;

TEST(EngineType, FromValueIsExactAndRoundTrips) {
  struct Case {
    std::string text;
    std::optional<EngineType::Value> want;
  };
  const Case cases[] = {
      {"llama_cpp", EngineType::LlamaCpp}, {"audio_cpp", EngineType::AudioCpp},
      {"rapidocr_onnx", EngineType::RapidocrOnnx}, {"crispasr_cpp", EngineType::CrispasrCpp},
      {"sd_cpp", EngineType::SdCpp},        {"LLAMA_CPP", std::nullopt},
      {"Llama_cpp", std::nullopt},          {" llama_cpp", std::nullopt},
      {"llama_cpp ", std::nullopt},         {"", std::nullopt},
      {"llama", std::nullopt},
  };
  for (const auto& c : cases) {
    auto t = EngineType::from_value(c.text);
    ASSERT_EQ(t.has_value(), c.want.has_value()) << c.text;
    if (t) {
      EXPECT_EQ(t->value(), *c.want) << c.text;
      EXPECT_EQ(t->as_str(), c.text);
    }
  }
  EXPECT_EQ(static_cast<int>(EngineType::from_value("llama_cpp")->value()), 0);
  EXPECT_EQ(static_cast<int>(EngineType::from_value("sd_cpp")->value()), 4);
}

TEST(EngineType, NamesAndSubdirectories) {
  const std::tuple<EngineType::Value, std::string_view, std::string_view> rows[] = {
      {EngineType::LlamaCpp, "llama.cpp", "llama"},
      {EngineType::AudioCpp, "audio.cpp", "audiocpp"},
      {EngineType::RapidocrOnnx, "RapidOCR", "rapidocr"},
      {EngineType::CrispasrCpp, "CrispASR", "crispasr"},
      {EngineType::SdCpp, "StableDiffusion", "sd_cpp"},
  };
  for (auto [t, display, subdir] : rows) {
    EXPECT_EQ(EngineType(t).display_name(), display);
    EXPECT_EQ(EngineType(t).runtime_subdir(), subdir);
    EXPECT_EQ(engine_subdir("/opt/engines", t), fs::path("/opt/engines") / std::string(subdir));
  }
}

TEST(ModelFileSpec, ObjectAndArrayForms) {
  auto obj = json::from_str<ModelFileSpec>(R"({"role":"main","filename":"m.gguf","sizeMb":12})");
  ASSERT_TRUE(obj.ok()) << obj.error();
  EXPECT_EQ(obj.value(), (ModelFileSpec{"main", "m.gguf"}));
  auto arr = json::from_str<ModelFileSpec>(R"(["projector","p.gguf"])");
  ASSERT_TRUE(arr.ok()) << arr.error();
  EXPECT_EQ(arr.value(), (ModelFileSpec{"projector", "p.gguf"}));

  struct Bad {
    std::string text, needle;
  };
  const Bad bad[] = {
      {R"({"role":"main"})", "missing field `filename`"},
      {R"({"filename":"m.gguf"})", "missing field `role`"},
      {R"({"role":"main","filename":"a","role":"x"})", "duplicate field `role`"},
      {R"(["main"])", "invalid length 1"},
      {R"(["main","a","b"])", "invalid length"},
      {R"("main")", "struct ModelFileSpec"},
      {R"({"role":null,"filename":"a"})", "invalid type"},
  };
  for (const auto& b : bad) {
    auto r = json::from_str<ModelFileSpec>(b.text);
    ASSERT_FALSE(r.ok()) << b.text;
    EXPECT_NE(r.error().find(b.needle), std::string::npos) << b.text << " -> " << r.error();
  }
}

TEST(DecisionFamily, ChoiceByRoles) {
  using K = DecisionFamily::Kind;
  const std::string both_msg = "决策工件配置错误：surt（head）与 pellan（readout）工件同时存在";
  const std::string incomplete_msg =
      "决策工件配置错误：head/readout 存在但配套工件不完整（surt 需 head+tokenizer；pellan "
      "需 readout+readout_manifest+calibration+tokenizer）";
  struct Case {
    std::string name;
    std::vector<ModelFileSpec> files;
    std::optional<K> kind;  // nullopt: error
    std::string error;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {"plain", {{"main", "m.gguf"}}, K::None, "", {}},
      {"surt", {{"main", "m.gguf"}, {"head", "h.st"}, {"tokenizer", "t.json"}}, K::Surt, "", {"h.st", "t.json"}},
      {"pellan",
       {{"readout", "r.st"}, {"readout_manifest", "r.json"}, {"calibration", "c.json"}, {"tokenizer", "t.json"}},
       K::Pellan, "", {"r.st", "r.json", "c.json", "t.json"}},
      {"head without tokenizer", {{"main", "m"}, {"head", "h"}, {"readout", "r"}}, std::nullopt, incomplete_msg, {}},
      {"both families",
       {{"head", "h"}, {"tokenizer", "t"}, {"readout", "r"}, {"readout_manifest", "rm"}, {"calibration", "c"}},
       std::nullopt, both_msg, {}},
      {"stray readout with complete surt", {{"head", "h"}, {"tokenizer", "t"}, {"readout", "r"}}, K::Surt, "", {"h", "t"}},
      {"first tokenizer serves", {{"tokenizer", "t1"}, {"head", "h"}, {"tokenizer", "t2"}}, K::Surt, "", {"h", "t1"}},
      {"roles are case-sensitive", {{"Head", "h"}, {"tokenizer", "t"}}, K::None, "", {}},
  };
  const fs::path models = "/models";
  for (const auto& c : cases) {
    auto r = choose_decision_family(models, c.files);
    if (!c.kind) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
    EXPECT_EQ(r.value().kind, *c.kind) << c.name;
    std::vector<std::string> want;
    for (const auto& n : c.names) want.push_back((models / n).string());
    EXPECT_EQ(r.value().paths, want) << c.name;
  }
}

TEST(DecisionFamily, FileNamesStayInsideTheModelsDirectory) {
  for (std::string name : {"/etc/passwd", "../secret", "a/../../b"}) {
    auto r = choose_decision_family("/models", {{"head", name}, {"tokenizer", "t.json"}});
    EXPECT_FALSE(r.ok()) << name;
  }
}

// Every row answers for its own type and holds what its way of running needs: a resident engine
// its health path and `LaunchSpec` builder, a per-request one its readiness check; every one its
// constructor and its executable.
TEST(EngineDescriptions, EveryRowIsCompleteForHowItRuns) {
  using Residency = RunDescription::Residency;
  for (auto v : EngineType::all()) {
    const EngineDescription& d = describe(v);
    SCOPED_TRACE(std::string(d.type.as_str()));
    EXPECT_EQ(d.type, EngineType(v));
    EXPECT_EQ(EngineType::from_value(d.type.as_str()), EngineType(v));
    EXPECT_FALSE(d.package.exe_name.empty());
    EXPECT_NE(d.attach, nullptr);
    const bool resident = d.run.residency == Residency::Resident;
    EXPECT_EQ(d.run.health_path.starts_with("/"), resident);
    EXPECT_EQ(d.run.launch_spec != nullptr, resident);
    EXPECT_GT(d.run.output_max_bytes, 0u);
  }
  EXPECT_EQ(executable_path("/e", EngineType::LlamaCpp), fs::path("/e/llama/llama-server"));
  EXPECT_EQ(executable_path("/e", EngineType::RapidocrOnnx), fs::path("/e/rapidocr/python/bin/python3"));
  EXPECT_EQ(executable_path("/e", EngineType::SdCpp), fs::path("/e/sd_cpp/sd-cli"));
}

// A record whose surt constructor hands out do-nothing decision engines and records the paths
// it was given.
struct PathFactory {
  struct Dummy : DecisionExecutor {
    util::Task<EngineResult<DecisionOutcome>> decide(DecisionRequest) override { co_return DecisionOutcome{}; }
  };
  std::shared_ptr<std::vector<std::string>> got = std::make_shared<std::vector<std::string>>();
  Hooks hooks() const {
    Hooks h;
    h.llama_surt = [got = got](const core::AppHandle&, std::uint16_t, SharedProcess, const std::string& head,
                               const std::string& tok) -> Result<std::shared_ptr<DecisionExecutor>> {
      *got = {head, tok};
      return std::shared_ptr<DecisionExecutor>(std::make_shared<Dummy>());
    };
    return h;
  }
};

TEST(BuildInstance, LlamaSlotsGateAndCalibrator) {
  AppFixture fx;
  auto app = fx.handle();
  PathFactory factory;
  set_hooks(fx.state, factory.hooks());

  auto plain = build_instance(app, {.model_id = "m1",
                                    .engine_type = EngineType::LlamaCpp,
                                    .port = 8090,
                                    .files = {{"main", "m1.gguf"}},
                                    .launch_concurrency = 4,
                                    .effective_concurrency = 0,
                                    .seed_tok_s = 40.0,
                                    .ema_alpha = 1.7,
                                    .t_idle = 20.0,
                                    .t_full = 10.0});
  ASSERT_TRUE(plain.ok()) << plain.error();
  auto& p = *plain.value();
  EXPECT_TRUE(p.chat && p.perceiver);
  EXPECT_FALSE(p.decider || p.synthesizer);
  EXPECT_EQ(p.gate->limit(), 1u);  // max(0, 1)
  EXPECT_EQ(p.effective_concurrency.load(), 0u);
  ASSERT_TRUE(p.calibrator);
  EXPECT_EQ(p.calibrator->alpha(), 1.0);
  EXPECT_EQ(p.calibrator->seed(), 40.0);
  EXPECT_EQ(p.generation->load(), 0u);
  EXPECT_FALSE(p.process->try_lock()->has_child());
  EXPECT_EQ(p.launch_concurrency, 4u);
  EXPECT_EQ(p.t_idle, 20.0);
  EXPECT_EQ(p.t_full, 10.0);

  auto neg = build_instance(app, {.model_id = "m2",
                                  .engine_type = EngineType::LlamaCpp,
                                  .port = 8091,
                                  .launch_concurrency = 1,
                                  .effective_concurrency = 3,
                                  .seed_tok_s = 1.0,
                                  .ema_alpha = -0.2});
  ASSERT_TRUE(neg.ok());
  EXPECT_EQ(neg.value()->calibrator->alpha(), 0.0);
  EXPECT_EQ(neg.value()->gate->limit(), 3u);

  auto surt = build_instance(app, {.model_id = "m3",
                                   .engine_type = EngineType::LlamaCpp,
                                   .port = 8092,
                                   .files = {{"main", "m.gguf"}, {"head", "h.st"}, {"tokenizer", "t.json"}},
                                   .launch_concurrency = 1,
                                   .effective_concurrency = 1,
                                   .seed_tok_s = 1,
                                   .ema_alpha = 0.3});
  ASSERT_TRUE(surt.ok()) << surt.error();
  EXPECT_TRUE(surt.value()->decider);
  EXPECT_FALSE(surt.value()->chat || surt.value()->perceiver);
  const fs::path models = core::load_config(app).modelsDir;
  EXPECT_EQ(*factory.got, (std::vector<std::string>{(models / "h.st").string(), (models / "t.json").string()}));

  auto mixed = build_instance(app, {.model_id = "m4",
                                    .engine_type = EngineType::LlamaCpp,
                                    .port = 8093,
                                    .files = {{"head", "h"}, {"readout", "r"}},
                                    .launch_concurrency = 1,
                                    .effective_concurrency = 1,
                                    .seed_tok_s = 1,
                                    .ema_alpha = 0.3});
  ASSERT_FALSE(mixed.ok());
  EXPECT_NE(mixed.error().find("配套工件不完整"), std::string::npos);

  // A media engine's own constructor refuses files it cannot run with.
  auto asr = build_instance(app, {.model_id = "asr",
                                  .engine_type = EngineType::CrispasrCpp,
                                  .port = 8094,
                                  .files = {{"speaker_embed", "s.bin"}},
                                  .launch_concurrency = 1,
                                  .effective_concurrency = 1,
                                  .ema_alpha = 0.3});
  ASSERT_FALSE(asr.ok());
  EXPECT_EQ(asr.error(), "crispasr 模型工件缺 main（服务端 model_meta.files 配置错误）");
}

// What a row names for each capability its instances hold: the instance's slot (attach fills no
// other), a probe that calls one of them, and the page's label of the engine.
TEST(EngineDescriptions, EachCapabilityHasItsSlotProbeAndPageLabel) {
  AppFixture fx;
  auto app = fx.handle();
  PathFactory factory;
  set_hooks(fx.state, factory.hooks());
  auto labels = util::read_file(testing::source_dir() / "ui/src/native/engineLabels.json");
  ASSERT_TRUE(labels.ok()) << labels.error();
  auto page = json::json::parse(labels.value());
  ASSERT_TRUE(page.is_object());
  for (const auto& [key, label] : page.items()) {
    EXPECT_TRUE(EngineType::from_value(key).has_value()) << "a label of no engine type: " << key;
    EXPECT_TRUE(label.is_string() && !label.get<std::string>().empty()) << key;
  }

  // Each engine type with files its attach accepts; llama twice, as chat and as decision engine.
  const std::vector<std::pair<EngineType, std::vector<ModelFileSpec>>> loads = {
      {EngineType::LlamaCpp, {{"main", "m.gguf"}}},
      {EngineType::LlamaCpp, {{"main", "m.gguf"}, {"head", "h.st"}, {"tokenizer", "t.json"}}},
      {EngineType::AudioCpp, {{"main", "v.gguf"}}},
      {EngineType::RapidocrOnnx, {}},
      {EngineType::CrispasrCpp, {{"main", "a.bin"}, {"speaker_embed", "s.bin"}}},
      {EngineType::SdCpp, {{"main", "d.gguf"}, {"vae", "v.st"}, {"text_encoder", "t.st"}}},
  };
  // The slots the loads of each type filled.
  std::map<EngineType::Value, std::set<Capability>> held;
  std::uint16_t port = 8090;
  for (const auto& [type, files] : loads) {
    const EngineDescription& d = describe(type);
    SCOPED_TRACE(std::string(d.type.as_str()));
    EXPECT_FALSE(d.capabilities.empty());
    EXPECT_TRUE(probe_capabilities(d.probe.kind).meets(d.capabilities)) << "its probe calls none of its capabilities";
    EXPECT_TRUE(page.contains(std::string(d.type.as_str()))) << "the page has no label for it";
    auto inst = build_instance(app, {.model_id = "m",
                                     .engine_type = type,
                                     .port = port++,
                                     .files = files,
                                     .launch_concurrency = 1,
                                     .effective_concurrency = 1,
                                     .ema_alpha = 0.3});
    ASSERT_TRUE(inst.ok()) << inst.error();
    auto& slots = held[type.value()];
    for (auto c : kAllCapabilities)
      if (holds(*inst.value(), c)) slots.insert(c);
  }
  ASSERT_EQ(held.size(), EngineType::all().size()) << "an engine type without a load above";
  for (const auto& [type, slots] : held) {
    const EngineDescription& d = describe(type);
    SCOPED_TRACE(std::string(d.type.as_str()));
    for (auto c : kAllCapabilities)
      EXPECT_EQ(slots.contains(c), d.capabilities.has(c)) << "capability " << capability_name(c);
  }
}

// The page counts an engine run per request as ready only once its probe has run: its list of
// those engines is exactly the engine types whose rows run per request.
TEST(EngineDescriptions, ThePageKnowsWhichEnginesRunPerRequest) {
  auto text = util::read_file(testing::source_dir() / "ui/src/native/perRequestEngines.json");
  ASSERT_TRUE(text.ok()) << text.error();
  auto page = json::json::parse(text.value());
  ASSERT_TRUE(page.is_array());
  std::set<std::string> listed;
  for (const auto& key : page) {
    ASSERT_TRUE(key.is_string()) << key.dump();
    EXPECT_TRUE(EngineType::from_value(key.get<std::string>()).has_value()) << "no engine type: " << key.dump();
    listed.insert(key.get<std::string>());
  }
  std::set<std::string> per_request;
  for (auto v : EngineType::all())
    if (describe(v).run.residency == RunDescription::Residency::PerRequest)
      per_request.insert(std::string(EngineType(v).as_str()));
  EXPECT_EQ(listed, per_request);
}

// The guide to the client's files says how much of each per-request engine's output is read
// ("… of sd-cli 96 MiB …"): a row whose bound the guide does not name fails, naming the engine.
TEST(EngineDescriptions, TheDocsNameEachPerRequestOutputBound) {
  auto text = util::read_file(testing::source_dir() / "docs/files-and-boundaries.md");
  ASSERT_TRUE(text.ok()) << text.error();
  // The guide's lines are wrapped: read it as one line.
  std::string doc = text.value();
  std::replace(doc.begin(), doc.end(), '\n', ' ');
  for (auto v : EngineType::all()) {
    const EngineDescription& d = describe(v);
    if (d.run.residency != RunDescription::Residency::PerRequest) continue;
    const std::string tool = fs::path(d.package.exe_name).filename().string();
    EXPECT_EQ(d.run.output_max_bytes % (1ull << 20), 0u) << d.type.as_str() << ": a bound in whole MiB";
    const std::string named = tool + " " + std::to_string(d.run.output_max_bytes >> 20) + " MiB";
    EXPECT_NE(doc.find(named), std::string::npos)
        << "docs/files-and-boundaries.md does not name the output bound of " << d.type.as_str() << " (" << named
        << ")";
  }
}

// The files guide names each engine's log in its engine logs row, as its row names it, and the
// output bound of each resident engine by its log's name ("llama-server 8 MiB"), the bound in
// whole MiB.
TEST(EngineDescriptions, TheDocsNameEachEnginesLogAndResidentOutputBound) {
  auto text = util::read_file(testing::source_dir() / "docs/files-and-boundaries.md");
  ASSERT_TRUE(text.ok()) << text.error();
  const std::string& raw = text.value();
  const auto row_at = raw.find("| engine logs |");
  ASSERT_NE(row_at, std::string::npos) << "the guide has no engine logs row";
  const std::string logs_row = raw.substr(row_at, raw.find('\n', row_at) - row_at);
  std::string doc = raw;
  std::replace(doc.begin(), doc.end(), '\n', ' ');
  for (auto v : EngineType::all()) {
    const EngineDescription& d = describe(v);
    SCOPED_TRACE(std::string(d.type.as_str()));
    const std::string log(d.run.log_file);
    EXPECT_TRUE(logs_row.find("`" + log + "`") != std::string::npos ||
                logs_row.find("`logs/" + log + "`") != std::string::npos)
        << "the engine logs row does not name " << log;
    if (d.run.residency != RunDescription::Residency::Resident) continue;
    EXPECT_EQ(d.run.output_max_bytes % (1ull << 20), 0u) << "a bound in whole MiB";
    const std::string named = fs::path(log).stem().string() + " " + std::to_string(d.run.output_max_bytes >> 20) + " MiB";
    EXPECT_NE(doc.find(named), std::string::npos)
        << "docs/files-and-boundaries.md does not name the output bound of a resident engine (" << named << ")";
  }
}

// Building an instance takes the models folder from the application's live configuration (the
// default folder while it has none) and leaves "config.json" as it is, even when the file says
// otherwise or lags behind.
TEST(BuildInstance, ReadsTheLiveConfigurationAndWritesNothing) {
  AppFixture fx;
  auto app = fx.handle();
  PathFactory factory;
  set_hooks(fx.state, factory.hooks());
  const fs::path file = core::config_file_path(app);
  fs::create_directories(file.parent_path());
  const std::string text = R"({"modelsDir":"/file/models","llamaServerPath":"/opt/llama/llama-server"})";
  std::ofstream(file, std::ios::binary) << text;
  core::Config live;
  live.modelsDir = (fx.shell.root() / "live-models").string();
  live.engineDir = "/live/engines";
  fx.state.config.set(live);

  auto surt = build_instance(app, {.model_id = "m",
                                   .engine_type = EngineType::LlamaCpp,
                                   .port = 8092,
                                   .files = {{"main", "m.gguf"}, {"head", "h.st"}, {"tokenizer", "t.json"}},
                                   .launch_concurrency = 1,
                                   .effective_concurrency = 1,
                                   .seed_tok_s = 1,
                                   .ema_alpha = 0.3});
  ASSERT_TRUE(surt.ok()) << surt.error();
  const fs::path models = live.modelsDir;
  EXPECT_EQ(*factory.got, (std::vector<std::string>{(models / "h.st").string(), (models / "t.json").string()}));

  // Before start-up fills the live record, the default folder: never the file's.
  fx.state.config.set(core::Config{});
  auto early = build_instance(app, {.model_id = "m2",
                                    .engine_type = EngineType::LlamaCpp,
                                    .port = 8093,
                                    .files = {{"main", "m.gguf"}, {"head", "h.st"}, {"tokenizer", "t.json"}},
                                    .launch_concurrency = 1,
                                    .effective_concurrency = 1,
                                    .seed_tok_s = 1,
                                    .ema_alpha = 0.3});
  ASSERT_TRUE(early.ok()) << early.error();
  const fs::path fallback = core::default_models_dir(app);
  EXPECT_EQ(*factory.got, (std::vector<std::string>{(fallback / "h.st").string(), (fallback / "t.json").string()}));
  std::ifstream in(file, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
}

TEST(BuildInstance, NonLlamaInstanceHasNoCalibrator) {
  AppFixture fx;
  auto r = build_instance(fx.handle(), {.model_id = "tts",
                                        .engine_type = EngineType::AudioCpp,
                                        .port = 8090,
                                        .files = {{"main", "v.gguf"}},
                                        .launch_concurrency = 1,
                                        .effective_concurrency = 2,
                                        .ema_alpha = 0.3});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r.value()->synthesizer);
  EXPECT_FALSE(r.value()->calibrator);
  EXPECT_FALSE(r.value()->chat || r.value()->perceiver || r.value()->decider);
}

TEST(Registry, InsertGetRemoveAndSums) {
  AppFixture fx;
  auto app = fx.handle();
  EXPECT_EQ(total_effective_concurrency(app), 0u);
  EXPECT_FALSE(primary_slot_sized(app));

  auto a = bare_instance("a", EngineType::LlamaCpp, 8091, 3);
  auto b = bare_instance("b", EngineType::AudioCpp, 8090, 2);
  auto c = bare_instance("c", EngineType::LlamaCpp, 8092, 0xFFFFFFFFu);
  ASSERT_TRUE(registry_insert(app, a).ok());
  ASSERT_TRUE(registry_insert(app, b).ok());
  ASSERT_TRUE(registry_insert(app, c).ok());

  EXPECT_EQ(registry_get(app, "a"), a);
  EXPECT_EQ(registry_all(app).size(), 3u);
  EXPECT_EQ(effective_map(app), (std::map<std::string, std::uint32_t>{{"a", 3}, {"b", 2}, {"c", 0xFFFFFFFFu}}));
  EXPECT_EQ(total_effective_concurrency(app), 4u);  // wraps
  EXPECT_EQ(primary_slot_sized(app), a);                 // 8091 beats 8092; the audio one on 8090 is no llama

  // A second instance under a registered id is refused; the first stays.
  auto a2 = bare_instance("a", EngineType::LlamaCpp, 8093);
  auto refused = registry_insert(app, a2);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "模型已加载，请先卸载");
  EXPECT_EQ(registry_get(app, "a"), a);

  // Compare-and-remove takes only the very instance.
  EXPECT_FALSE(registry_remove_if_same(app, a2));
  EXPECT_EQ(registry_get(app, "a"), a);
  EXPECT_TRUE(registry_remove_if_same(app, a));
  EXPECT_EQ(primary_slot_sized(app), c);

  withdraw_all_gates(app);
  EXPECT_TRUE(b->gate->paused());
  EXPECT_TRUE(c->gate->refusing());
  EXPECT_FALSE(a->gate->paused());  // no longer registered
  EXPECT_FALSE(a->gate->refusing());

  EXPECT_EQ(registry_remove(app, "b"), b);
  EXPECT_FALSE(registry_remove(app, "b"));
  EXPECT_EQ(registry_remove(app, "c"), c);
  EXPECT_FALSE(primary_slot_sized(app));
}

TEST(Registry, PrimaryLlamaTieKeepsTheFirstMet) {
  AppFixture fx;
  auto app = fx.handle();
  ASSERT_TRUE(registry_insert(app, bare_instance("x", EngineType::AudioCpp, 8090)).ok());
  ASSERT_TRUE(registry_insert(app, bare_instance("y", EngineType::SdCpp, 8091)).ok());
  EXPECT_FALSE(primary_slot_sized(app));
  auto l1 = bare_instance("l1", EngineType::LlamaCpp, 8095);
  auto l2 = bare_instance("l2", EngineType::LlamaCpp, 8095);
  ASSERT_TRUE(registry_insert(app, l1).ok());
  ASSERT_TRUE(registry_insert(app, l2).ok());
  InstancePtr first;
  for (const auto& i : registry_all(app))
    if (i->port == 8095) {
      first = i;
      break;
    }
  EXPECT_EQ(primary_slot_sized(app), first);
}

// ---------------------------------------------------------------------------------------------

fs::path sparse_file(const fs::path& dir, const std::string& name, std::uint64_t bytes) {
  fs::path p = dir / name;
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(bytes)), 0);
  ::close(fd);
  return p;
}

TEST(ReadyWindow, SizesOfTheModelFiles) {
  testing::TempDir dir;
  constexpr std::uint64_t MiB = 1'048'576;
  auto half = sparse_file(dir.path(), "a", MiB * 3 / 2);
  auto half2 = sparse_file(dir.path(), "b", MiB * 3 / 2);
  auto m5000 = sparse_file(dir.path(), "c", 5000 * MiB);
  auto m3099 = sparse_file(dir.path(), "d", 3099 * MiB + MiB - 1);
  auto m3100 = sparse_file(dir.path(), "e", 3100 * MiB);
  auto big = sparse_file(dir.path(), "f", 100'000 * MiB);
  auto m87000 = sparse_file(dir.path(), "g", 87'000 * MiB);
  struct Case {
    std::vector<fs::path> paths;
    std::uint64_t want;
  };
  const Case cases[] = {
      {{}, 60},
      {{half, half2}, 60},  // 1 + 1 MiB: each file rounded down on its own
      {{m5000}, 80},
      {{m3099}, 60},
      {{m3100}, 61},
      {{big}, 900},
      {{m87000}, 900},
      {{dir.path() / "missing"}, 60},
      {{m5000, dir.path() / "missing"}, 80},
  };
  for (const auto& c : cases) EXPECT_EQ(ready_window_sec(c.paths), c.want) << c.paths.size();
}

TEST(RotateLog, ShiftsGenerationsAtTenMiB) {
  AppFixture fx;
  const auto app = fx.handle();
  const fs::path logs = fx.shell.data_dir() / "logs";
  fs::create_directories(logs);
  fs::permissions(logs, fs::perms(0700));
  fs::path log = logs / "llama-server.log";
  auto gen = [&](int n) { return logs / ("llama-server.log." + std::to_string(n)); };

  sparse_file(logs, "llama-server.log", kEngineLogRotateBytes - 1);
  rotate_engine_log(app, "llama-server.log");
  EXPECT_TRUE(fs::exists(log));
  EXPECT_FALSE(fs::exists(gen(1)));

  sparse_file(logs, "llama-server.log", kEngineLogRotateBytes);
  std::ofstream(gen(1)) << "one";
  std::ofstream(gen(3)) << "three";
  log::Capture cap;
  rotate_engine_log(app, "llama-server.log");
  EXPECT_FALSE(fs::exists(log));
  EXPECT_EQ(fs::file_size(gen(1)), kEngineLogRotateBytes);
  EXPECT_EQ(fs::file_size(gen(2)), 3u);  // the old generation 1
  EXPECT_FALSE(fs::exists(gen(3)));      // the old generation 3 is gone, nothing moved there
  EXPECT_TRUE(cap.contains("引擎日志超 10MB，执行轮转"));

  rotate_engine_log(app, "absent.log");  // nothing to do, nothing fails
}

// What a model of each product serves, by this table of its own: the engine types its models run
// on and the capability each serves them with. A model loads only with a launch configuration whose
// "productCode" the client knows (inference::product_code), so an engine or a capability that no
// product's code reaches is never served: every load of its product is refused.
struct ProductReach {
  std::string_view code;
  std::vector<std::pair<EngineType::Value, Capability>> serves;
};
const std::vector<ProductReach>& product_reach() {
  static const std::vector<ProductReach> table = {
      {"translate", {{EngineType::LlamaCpp, Capability::Chat}}},
      {"chat", {{EngineType::LlamaCpp, Capability::Chat}}},
      {"stt", {{EngineType::CrispasrCpp, Capability::Perceive}, {EngineType::LlamaCpp, Capability::Perceive}}},
      {"tts", {{EngineType::AudioCpp, Capability::Synthesize}}},
      {"ocr", {{EngineType::RapidocrOnnx, Capability::Perceive}, {EngineType::LlamaCpp, Capability::Perceive}}},
      {"decision", {{EngineType::LlamaCpp, Capability::Decide}}},
      {"meeting", {{EngineType::CrispasrCpp, Capability::Perceive}}},
      {"image", {{EngineType::SdCpp, Capability::Synthesize}}},
  };
  return table;
}
// A capability no product's code reaches, each with the reason (none does today).
const std::map<Capability, std::string>& unreached_capabilities() {
  static const std::map<Capability, std::string> none;
  return none;
}

// Every code of the table is one the client knows, on an engine whose row holds the capability;
// every product code has its line; every capability and every engine type is reached by some
// product's code, or the table says why not.
TEST(ProductCodes, EveryCapabilityIsReachableFromAProductCode) {
  std::set<Capability> reached;
  std::set<EngineType::Value> engines;
  for (const ProductReach& line : product_reach()) {
    SCOPED_TRACE(std::string(line.code));
    EXPECT_TRUE(inference::product_kind_from_value(line.code))
        << "the product code is none of inference::product_code: every load of its models is refused "
           "(模型加载参数产品未知)";
    for (const auto& [type, capability] : line.serves) {
      EXPECT_TRUE(describe(type).capabilities.has(capability))
          << describe(type).type.as_str() << " holds no " << capability_name(capability);
      reached.insert(capability);
      engines.insert(type);
    }
  }
  for (inference::ProductKind k : util::named_values<inference::ProductKind, inference::product_code>()) {
    const std::string_view code = inference::product_code(k);
    EXPECT_TRUE(std::any_of(product_reach().begin(), product_reach().end(),
                            [&](const ProductReach& line) { return line.code == code; }))
        << "the product code " << code << " has no line in product_reach(): say which engines serve it";
  }
  for (Capability c : kAllCapabilities) {
    const bool excused = unreached_capabilities().contains(c);
    EXPECT_TRUE(reached.contains(c) || excused)
        << "no product code reaches the capability " << capability_name(c)
        << ": give its product a code (inference::product_code) and its line in product_reach(), or name in "
           "unreached_capabilities() why none does";
    EXPECT_FALSE(reached.contains(c) && excused) << capability_name(c) << " is reached, yet named unreached";
  }
  for (auto type : EngineType::all())
    EXPECT_TRUE(engines.contains(type)) << "no product code reaches the engine type " << EngineType(type).as_str()
                                        << ": give its product a code and its line in product_reach()";
}

}  // namespace
}  // namespace orvanta::engine
