// GCC 12 misreads the coroutine frames of Asio's awaitables as a mismatched new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "engine/descriptions.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "auth/launch_config.hpp"
#include "core/config.hpp"
#include "engine/audiocpp.hpp"
#include "engine/crispasr.hpp"
#include "engine/hooks.hpp"
#include "engine/llama.hpp"
#include "engine/rapidocr.hpp"
#include "engine/registry.hpp"
#include "engine/sd.hpp"
#include "util/fs.hpp"
#include "util/own_file.hpp"

namespace orvanta::engine {

namespace fs = std::filesystem;

namespace {

// --- llama.cpp ----------------------------------------------------------------------------------
Result<LaunchSpec> llama_launch(const LaunchInputs& in) {
  // Model and projector paths are worked out from the models folder, the file list and the model
  // id. A failure stops here, before any launch option is built.
  auto paths = resolve_model_paths(in.models_dir, in.files, in.model_id);
  if (!paths.ok()) return err_text(paths.error());
  LlamaLaunchOptions opts;
  opts.mmproj = paths->projector;
  // One file with the role "readout" or "head" is enough to launch with the embedding option on. A
  // list without either, or an empty one, leaves it off.
  opts.embedding = std::any_of(in.files.begin(), in.files.end(),
                               [](const ModelFileSpec& f) { return f.role == "readout" || f.role == "head"; });
  const auto params = auth::cached_model_launch_params(in.app, in.model_id);
  const std::string exe = util::path_text(executable_path(in.engine_root, EngineType::LlamaCpp));
  // A missing platform is passed on as an empty string here, whereas audiocpp_launch names "cpu"
  // in the same case. The two builders must not be given one shared default.
  return LlamaEngine::build_launch_spec(in.app, exe, paths->model, opts, in.np, params.ctxPerRequest,
                                        params.ubatchPerRequest, in.platform.value_or(std::string()), in.port);
}

// A chat engine, or a decision engine when the files carry a decision family.
Status<> llama_attach(const core::AppHandle& app, EngineInstance& inst) {
  // The files alone decide the family, so the slots filled below differ between two instances of
  // this same row. On an error no slot has been touched yet.
  auto family = choose_decision_family(core::configured_models_dir(app), inst.files);
  if (!family.ok()) return err_text(family.error());
  const auto& paths = family.value().paths;
  auto factory = hooks(app);
  switch (family.value().kind) {
    case DecisionFamily::Kind::Surt: {
      // The paths are taken by position, so their order is a contract with choose_decision_family:
      // two entries are read for this kind and four for Pellan.
      auto e = factory->llama_surt(app, inst.port, inst.process, paths[0], paths[1]);
      if (!e.ok()) return err_text(e.error());
      inst.decider = std::move(e).value();
      break;
    }
    case DecisionFamily::Kind::Pellan: {
      // Four paths by position; swapping two would still compile, since they are told apart only
      // by their index.
      auto e = factory->llama_pellan(app, inst.port, inst.process, paths[0], paths[1], paths[2], paths[3]);
      if (!e.ok()) return err_text(e.error());
      inst.decider = std::move(e).value();
      break;
    }
    case DecisionFamily::Kind::None: {
      // One engine object fills both slots, so chat and perception share its state and it lives
      // until both slots let go. attach_from_row later wraps the chat slot alone, because an empty
      // perception is allowed to stand.
      auto engine = make_llama_engine(app, inst.process, inst.port);
      inst.chat = engine;
      inst.perceiver = engine;
      break;
    }
  }
  return {};
}

// --- audio.cpp ----------------------------------------------------------------------------------
Result<LaunchSpec> audiocpp_launch(const LaunchInputs& in) {
  // Without a detected GPU the platform is "cpu".
  return AudiocppEngine::build_launch_spec(in.app, in.engine_root, in.models_dir, in.files, in.model_id, in.port,
                                           in.platform.value_or(std::string("cpu")));
}

Status<> audiocpp_attach(const core::AppHandle& app, EngineInstance& inst) {
  // The engine is given the instance's files as well as its port and process, and this row is the
  // one with voice_table set: later changes to the files come through update_voice_files.
  inst.synthesizer = std::make_shared<AudiocppEngine>(app, inst.port, inst.process, inst.files);
  return {};
}

// --- RapidOCR -----------------------------------------------------------------------------------
Result<LaunchSpec> rapidocr_launch(const LaunchInputs& in) {
  return RapidOcrEngine::build_launch_spec(in.app, in.engine_root, in.model_id, in.port);
}

Status<> rapidocr_attach(const core::AppHandle& app, EngineInstance& inst) {
  inst.perceiver = std::make_shared<RapidOcrEngine>(app, inst.process, inst.port);
  return {};
}

// --- CrispASR -----------------------------------------------------------------------------------
Status<> crispasr_attach(const core::AppHandle& app, EngineInstance& inst) {
  // There is no port or process to pass, as this engine runs per request. Creation can fail, and
  // then the perceiver slot stays as it was.
  auto e = CrispasrEngine::create(app, inst.files);
  if (!e.ok()) return err_text(e.error());
  inst.perceiver = std::move(e).value();
  return {};
}

// --- StableDiffusion ----------------------------------------------------------------------------
Status<> sd_attach(const core::AppHandle& app, EngineInstance& inst) {
  // Images use the same slot as speech: the Synthesize capability is probed by both Speech and
  // Image, and this row's probe is Image.
  auto e = SdEngine::create(app, inst.files);
  if (!e.ok()) return err_text(e.error());
  inst.synthesizer = std::move(e).value();
  return {};
}

using Shape = PackageDescription::Shape;
using Residency = RunDescription::Residency;
using Probe = ProbeDescription::Kind;
using std::chrono::seconds;

// In the order of EngineType's values.
constexpr EngineDescription kRows[] = {
    {.type = EngineType::LlamaCpp,
     .display_name = "llama.cpp",
     .runtime_subdir = "llama",
     .package = {.exe_name = "llama-server",
                 .shape = Shape::Flat,
                 .legacy_config_fields = true,
                 .version_check = true,
                 .user_owned_in_custom_root = true},
     .run = {.residency = Residency::Resident,
             .health_path = "/health",
             .launch_spec = llama_launch,
             .output_max_bytes = LlamaEngine::kMaxOutputBytes,
             .log_file = "llama-server.log"},
     .probe = {.kind = Probe::Chat, .limit = seconds(10)},
     .slot_sized = true,
     .capabilities = {Capability::Chat, Capability::Perceive, Capability::Decide},
     .attach = llama_attach},
    {.type = EngineType::AudioCpp,
     .display_name = "audio.cpp",
     .runtime_subdir = "audiocpp",
     .package = {.exe_name = "audiocpp_server"},
     .run = {.residency = Residency::Resident,
             .health_path = "/health",
             .launch_spec = audiocpp_launch,
             .output_max_bytes = AudiocppEngine::kMaxOutputBytes,
             .log_file = "audiocpp-server.log"},
     .probe = {.kind = Probe::Speech, .limit = seconds(10)},
     .voice_table = true,
     .capabilities = {Capability::Synthesize},
     .attach = audiocpp_attach},
    {.type = EngineType::RapidocrOnnx,
     .display_name = "RapidOCR",
     .runtime_subdir = "rapidocr",
     .package = {.exe_name = "python/bin/python3", .fixed_backend = "any"},
     .run = {.residency = Residency::Resident,
             .health_path = "/healthz",
             .launch_spec = rapidocr_launch,
             .output_max_bytes = RapidOcrEngine::kMaxOutputBytes,
             .log_file = "rapidocr.log",
             .uses_vram = false},
     .probe = {.kind = Probe::Ocr, .limit = seconds(10)},
     .capabilities = {Capability::Perceive},
     .attach = rapidocr_attach},
    {.type = EngineType::CrispasrCpp,
     .display_name = "CrispASR",
     .runtime_subdir = "crispasr",
     .package = {.exe_name = "crispasr"},
     .run = {.residency = Residency::PerRequest,
             .also_ready = crispasr::roles_listed,
             .output_max_bytes = crispasr::kMaxOutputBytes,
             .log_file = "crispasr.log"},
     .probe = {.kind = Probe::Transcription, .limit = seconds(180)},
     .capabilities = {Capability::Perceive},
     .attach = crispasr_attach},
    {.type = EngineType::SdCpp,
     .display_name = "StableDiffusion",
     .runtime_subdir = "sd_cpp",
     .package = {.exe_name = "sd-cli"},
     .run = {.residency = Residency::PerRequest,
             .also_ready = sd::roles_listed,
             .output_max_bytes = sd::kMaxOutputBytes,
             .log_file = "sd-cpp.log"},
     .probe = {.kind = Probe::Image, .limit = seconds(360)},
     .capabilities = {Capability::Synthesize},
     .attach = sd_attach},
};
// describe() indexes kRows with the type's value and does no bounds check, so a missing row would
// mean a read past the end.
static_assert(std::size(kRows) == EngineType::all().size(), "one row per engine type");
// The count alone would not catch swapped rows. With the last two exchanged,
// describe(EngineType::CrispasrCpp) would return the row of "sd-cli", and the wrong program would
// be run.
static_assert(
    [] {
      for (std::size_t i = 0; i < std::size(kRows); ++i)
        if (kRows[i].type.value() != EngineType::all()[i]) return false;
      return true;
    }(),
    "the rows in the order of the type's values");

// Whether every row passes the check.
constexpr bool every_row(bool (*check)(const EngineDescription&)) {
  // The checks are lambdas without captures, which convert to this plain function pointer and can
  // run at compile time.
  return std::all_of(std::begin(kRows), std::end(kRows), check);
}
// executable_path joins the folder and the executable name as they are; an empty folder would
// silently point into the engine root itself.
static_assert(every_row([](const EngineDescription& d) {
                return !d.display_name.empty() && !d.runtime_subdir.empty() && !d.package.exe_name.empty();
              }),
              "every row has its display name, its runtime folder and its executable");
// attach_from_row calls this pointer without testing it.
static_assert(every_row([](const EngineDescription& d) { return d.attach != nullptr; }), "every row has its attach");
// Rows run per request pass at once, since they have no server to launch or ask for its health.
static_assert(every_row([](const EngineDescription& d) {
                if (d.run.residency == Residency::PerRequest) return true;
                return d.run.launch_spec != nullptr && d.run.health_path.starts_with("/");
              }),
              "a resident engine has its launch_spec and health path");
static_assert(every_row([](const EngineDescription& d) { return d.run.log_file.ends_with(".log"); }),
              "every row names its log");
// The field defaults to 0, so a row that forgets its bound stops the build here instead of giving
// run_from_row a limit of nothing.
static_assert(every_row([](const EngineDescription& d) { return d.run.output_max_bytes > 0; }),
              "every row has its output bound, resident or run per request");

static_assert(every_row([](const EngineDescription& d) { return d.probe.limit.count() > 0; }),
              "every row names its probe's time limit");
static_assert(every_row([](const EngineDescription& d) { return !d.capabilities.empty(); }),
              "every row names its capabilities");
// For llama.cpp the Chat probe yields {Chat, Decide}, which overlaps the row's set. For CrispASR,
// Transcription yields {Perceive}. One shared capability is enough.
static_assert(every_row([](const EngineDescription& d) {
                return probe_capabilities(d.probe.kind).meets(d.capabilities);
              }),
              "the probe of every row calls one of its capabilities (probed_by in kCapabilities)");

// --- the house's rules over a capability's answers -----------------------------------------------

std::string empty_answer_text(std::string_view label) { return fmt::format("{}无产出：引擎返回空结果", label); }

// An answer that came back empty fails with the capability's label.
template <class T>
EngineResult<T> judged(EngineResult<T> r, std::string_view label) {
  // A failure passes through with its own text; only a successful answer is tested for emptiness,
  // so the engine's real error is never replaced by the label's.
  if (r.ok() && empty_answer(r.value())) return err_text(empty_answer_text(label));
  return r;
}

// A slot's engine, its every operation handed on, its answers judged. One per interface: a
// capability without its own does not compile (attach_from_row asks for it).
template <class I>
class JudgedSlot;

template <>
class JudgedSlot<ChatExecutor> final : public ChatExecutor {
 public:
  // The label is kept as a view, so its text must outlive the slot. attach_from_row passes labels
  // from kCapabilities, which are string literals.
  JudgedSlot(std::shared_ptr<ChatExecutor> inner, std::string_view label) : inner_(std::move(inner)), label_(label) {}
  // Only the final outcome is judged: pieces already given to on_token are not taken back when it
  // turns out empty. The slot must stay alive until the task ends, because label_ is read after
  // the wait.
  util::Task<EngineResult<ChatOutcome>> chat(ChatRequest request, TokenCallback on_token) override {
    // The request and callback are moved into the inner call, so neither may be used below this
    // line.
    auto op = inner_->chat(std::move(request), std::move(on_token));
    auto r = co_await std::move(op);
    co_return judged(std::move(r), label_);
  }

 private:
  std::shared_ptr<ChatExecutor> inner_;
  std::string_view label_;
};

// The Perceive row lets empty answers stand, so attach_from_row leaves that slot bare. The
// specialization is still required, because the test there is an ordinary run-time if and its
// branch is compiled for every interface.
template <>
class JudgedSlot<MediaPerceiver> final : public MediaPerceiver {
 public:
  JudgedSlot(std::shared_ptr<MediaPerceiver> inner, std::string_view label) : inner_(std::move(inner)), label_(label) {}
  util::Task<EngineResult<std::string>> perceive(PerceptionRequest request) override {
    auto op = inner_->perceive(std::move(request));
    auto r = co_await std::move(op);
    co_return judged(std::move(r), label_);
  }

 private:
  std::shared_ptr<MediaPerceiver> inner_;
  std::string_view label_;
};

// This wraps speech and image engines alike, as both sit in the synthesizer slot.
template <>
class JudgedSlot<SpeechSynthesizer> final : public SpeechSynthesizer {
 public:
  JudgedSlot(std::shared_ptr<SpeechSynthesizer> inner, std::string_view label)
      : inner_(std::move(inner)), label_(label) {}
  util::Task<EngineResult<SynthesisOutput>> synthesize(SynthesisRequest request) override {
    auto op = inner_->synthesize(std::move(request));
    auto r = co_await std::move(op);
    co_return judged(std::move(r), label_);
  }
  // There is no answer to judge, but the call must be handed on: callers hold the wrapper, and
  // without this the engine would not hear of new voice files.
  void update_voice_files(const std::vector<ModelFileSpec>& files) override { inner_->update_voice_files(files); }

 private:
  std::shared_ptr<SpeechSynthesizer> inner_;
  std::string_view label_;
};

// Surt and Pellan deciders are both reached through this wrapper, so an empty decision fails with
// the same text for either.
template <>
class JudgedSlot<DecisionExecutor> final : public DecisionExecutor {
 public:
  JudgedSlot(std::shared_ptr<DecisionExecutor> inner, std::string_view label)
      : inner_(std::move(inner)), label_(label) {}
  util::Task<EngineResult<DecisionOutcome>> decide(DecisionRequest request) override {
    auto op = inner_->decide(std::move(request));
    auto r = co_await std::move(op);
    co_return judged(std::move(r), label_);
  }

 private:
  std::shared_ptr<DecisionExecutor> inner_;
  std::string_view label_;
};

}  // namespace

// The reference points into a static table and stays valid for the whole run. The assertions on
// the row count and order are what make the plain index correct.
const EngineDescription& describe(EngineType type) { return kRows[type.value()]; }

Status<> attach_from_row(const core::AppHandle& app, const EngineDescription& row, EngineInstance& inst) {
  // The engine's own attach must come first, as the loop below can only wrap slots that are
  // already filled. On an error nothing is wrapped.
  if (auto st = row.attach(app, inst); !st.ok()) return st;
  for_each_capability([&](const auto& cap) {
    using I = typename std::remove_cvref_t<decltype(cap)>::Interface;
    std::shared_ptr<I>& slot = inst.*cap.slot;
    // The wrapper takes a share of the engine before the slot is overwritten, so the engine
    // survives the exchange. For a llama.cpp chat instance, chat is wrapped, the perceiver stays
    // bare and the null decider is skipped.
    if (slot && cap.empty_answer == EmptyAnswer::Fails) slot = std::make_shared<JudgedSlot<I>>(slot, cap.label);
  });
  return {};
}

// Only the health path and log file are set; the other fields keep their defaults until the
// engine's builder fills them.
LaunchSpec launch_from_row(EngineType type) {
  LaunchSpec launch_spec;
  launch_spec.health_path = std::string(describe(type).run.health_path);
  launch_spec.log_file = std::string(describe(type).run.log_file);
  return launch_spec;
}

Result<run_once::RunSpec> run_from_row(const core::AppHandle& app, EngineType type,
                                       const std::vector<ModelFileSpec>& files, const run_once::RunStop& stop) {
  const EngineDescription& row = describe(type);
  run_once::RunSpec run(stop);
  run.engine_root_ = core::configured_engine_dir(app);
  // This reads engine_root_, so it must follow the assignment above.
  run.exe_ = util::path_text(executable_path(run.engine_root_, type));
  // Only the last part of the name is kept: "python/bin/python3" would give "python3", while
  // "sd-cli" stays as it is.
  run.tool_ = std::string(fs::path(row.package.exe_name).filename().string());
  const fs::path models = core::configured_models_dir(app);
  // The paths keep the order of `files`, and a refused name ends the function instead of being
  // skipped, so model_files_[i] always belongs to files[i].
  for (const ModelFileSpec& f : files) {
    auto p = util::safe_join(models, f.filename);
    if (!p.ok()) return make_err(std::move(p).error());
    run.model_files_.push_back(std::move(p).value());
  }
  run.output_max_bytes_ = row.run.output_max_bytes;
  // The private folder is asked for last, so a bad file name returns before it is touched.
  auto work = run_once::private_dir(app);
  if (!work.ok()) return make_err(std::move(work).error());
  run.work_dir_ = std::move(work).value();
  return run;
}

bool artifacts_ready(const core::AppHandle& app, const EngineInstance& inst) {
  const RunDescription& run = describe(inst.engine_type).run;
  if (!util::is_regular(executable_path(core::configured_engine_dir(app), inst.engine_type))) return false;
  const fs::path models = core::configured_models_dir(app);
  // One refused or unfit file makes the instance not ready. A model without files passes this
  // loop, leaving the verdict to the executable and also_ready.
  for (const ModelFileSpec& f : inst.files) {
    auto p = util::safe_join(models, f.filename);
    if (!p.ok() || !util::is_trusted_file(p.value())) return false;
  }
  // A row without also_ready adds no condition, so the checks above are then sufficient.
  return run.also_ready == nullptr || run.also_ready(app, inst);
}

// The row's empty_answer is not consulted, so a text comes back even for Perceive, whose empty
// answers stand. A value without a row would give an empty string.
std::string empty_answer_failure(Capability c) {
  std::string text;
  for_each_capability([&](const auto& row) {
    if (row.capability == c) text = empty_answer_text(row.label);
  });
  return text;
}

// This tells what the instance really has, not what its row may offer: a llama.cpp decision
// instance holds Decide but neither Chat nor Perceive, although its row lists all three.
bool holds(const EngineInstance& inst, Capability c) {
  bool held = false;
  for_each_capability([&](const auto& row) {
    // Each slot has its own pointer type, so the rows are walked and compared at run time instead
    // of being indexed by c.
    if (row.capability == c) held = inst.*row.slot != nullptr;
  });
  return held;
}

fs::path executable_path(const fs::path& engine_root, EngineType type) {
  const EngineDescription& d = describe(type);
  // RapidOCR gives root/rapidocr/python/bin/python3. Both names must stay relative, because
  // joining an absolute path would discard the root.
  return engine_root / std::string(d.runtime_subdir) / std::string(d.package.exe_name);
}

}  // namespace orvanta::engine
