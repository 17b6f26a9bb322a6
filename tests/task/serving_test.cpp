// A task runs only on a model whose engine holds the capability that serves its kind: a frame of
// every kind sent to a model of every engine type, through the entry.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <variant>

#include "core/state.hpp"
#include "engine/descriptions.hpp"
#include "engine/registry.hpp"
#include "inference/gate.hpp"
#include "fakes/http_server.hpp"
#include "fakes/recording_shell.hpp"
#include "fakes/test_paths.hpp"
#include "fakes/wait.hpp"
#include "support.hpp"
#include "task/bounds.hpp"
#include "task/entry.hpp"
#include "task/holding.hpp"
#include "task/messages.hpp"
#include "util/fs.hpp"

namespace orvanta::task {
namespace {

namespace fs = std::filesystem;

// What a double of a capability records of its calls; a hook run inside each call, and the error
// each call fails with while one is set.
struct Recorded {
  std::atomic<int> calls{0};
  std::atomic<std::uint64_t> timeout_secs{0};   // of the last call
  std::atomic<std::uint64_t> handed_bytes{0};   // what the last request carried to the engine
  std::atomic<std::uint64_t> held_at_call{0};   // the memory budget's held bytes during it
  std::shared_ptr<inference::MemoryBudget> budget;
  std::function<void()> during;
  std::optional<engine::EngineError> fails_with;
  // Records the call; the error it fails with, if any.
  [[nodiscard]] std::optional<engine::EngineError> record(std::uint64_t timeout, std::uint64_t bytes) {
    calls.fetch_add(1);
    timeout_secs = timeout;
    handed_bytes = bytes;
    held_at_call = budget ? budget->held() : 0;
    if (during) during();
    return fails_with;
  }
};

// Doubles of every capability, each recording its calls and answering at once.
struct ServingChat final : engine::ChatExecutor, Recorded {
  util::Task<engine::EngineResult<engine::ChatOutcome>> chat(engine::ChatRequest rq, engine::TokenCallback) override {
    if (auto e = record(rq.timeout_secs, rq.body.dump().size())) co_return make_err(std::move(*e));
    co_return engine::ChatOutcome{};
  }
};
struct ServingPerceiver final : engine::MediaPerceiver, Recorded {
  util::Task<engine::EngineResult<std::string>> perceive(engine::PerceptionRequest rq) override {
    if (auto e = record(rq.timeout_secs, rq.media.size() + rq.prompt.value_or("").size() + rq.system.value_or("").size()))
      co_return make_err(std::move(*e));
    co_return std::string("text");
  }
};
// A small product; what it gives back is held within its engine's output bound, never counted as
// what the request handed it.
constexpr std::size_t kProductBytes = 4096;
struct ServingSynthesizer final : engine::SpeechSynthesizer, Recorded {
  void update_voice_files(const std::vector<engine::ModelFileSpec>&) override {}
  util::Task<engine::EngineResult<engine::SynthesisOutput>> synthesize(engine::SynthesisRequest rq) override {
    if (auto e = record(rq.timeout_secs, rq.text.size())) co_return make_err(std::move(*e));
    co_return engine::SynthesisOutput{std::string(kProductBytes, 'p'), 1, "image/png"};
  }
};
struct ServingDecider final : engine::DecisionExecutor, Recorded {
  util::Task<engine::EngineResult<engine::DecisionOutcome>> decide(engine::DecisionRequest rq) override {
    if (auto e = record(rq.timeout_secs, rq.state.dump().size())) co_return make_err(std::move(*e));
    co_return engine::DecisionOutcome{1.0, "{}", 1};
  }
};

struct ServingDoubles {
  std::shared_ptr<ServingChat> chat = std::make_shared<ServingChat>();
  std::shared_ptr<ServingPerceiver> perceiver = std::make_shared<ServingPerceiver>();
  std::shared_ptr<ServingSynthesizer> synthesizer = std::make_shared<ServingSynthesizer>();
  std::shared_ptr<ServingDecider> decider = std::make_shared<ServingDecider>();

  // The double of a capability's interface (a capability without one does not compile).
  template <class I>
  std::shared_ptr<I> of() const {
    if constexpr (std::is_same_v<I, engine::ChatExecutor>) return chat;
    else if constexpr (std::is_same_v<I, engine::MediaPerceiver>) return perceiver;
    else if constexpr (std::is_same_v<I, engine::SpeechSynthesizer>) return synthesizer;
    else if constexpr (std::is_same_v<I, engine::DecisionExecutor>) return decider;
    else static_assert(sizeof(I) == 0, "a double for every capability of engine::kCapabilities");
  }
  // What the double of a capability recorded (every double derives from Recorded).
  Recorded& recorded(engine::Capability c) const {
    Recorded* found = nullptr;
    engine::for_each_capability([&](const auto& row) {
      using Interface = typename std::decay_t<decltype(row)>::Interface;
      if (row.capability == c) found = dynamic_cast<Recorded*>(of<Interface>().get());
    });
    if (found) return *found;
    ADD_FAILURE() << "the double of " << engine::capability_name(c) << " records nothing: derive it from Recorded";
    static Recorded none;
    return none;
  }
  // The calls of every capability's double.
  int calls() const {
    int n = 0;
    for (engine::Capability c : engine::kAllCapabilities) n += recorded(c).calls;
    return n;
  }
};

// A loaded model of the engine type whose instance holds only the capability `held`.
engine::InstancePtr model_holding(const std::string& id, engine::EngineType type, engine::Capability held,
                                  const ServingDoubles& doubles) {
  auto inst = std::make_shared<engine::EngineInstance>();
  inst->model_id = id;
  inst->engine_type = type;
  inst->generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  inst->process = engine::ProcessHolder::create(inst->generation);
  inst->gate = inference::ConcurrencyGate::create(1);
  engine::for_each_capability([&](const auto& row) {
    using Interface = typename std::decay_t<decltype(row)>::Interface;
    if (row.capability == held) (*inst).*row.slot = doubles.of<Interface>();
  });
  return inst;
}

// The seed of each mode in the task reader's fuzz corpus with the most members (its optional
// fields too), by mode.
std::map<std::string, json::json> seed_frames() {
  std::map<std::string, json::json> seeds;
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(testing::source_dir() / "fuzz/corpus/task_message")) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  for (const auto& f : files) {
    auto text = util::read_file(f);
    if (!text.ok()) continue;
    auto v = json::parse(text.value());
    if (!v.ok()) continue;
    auto r = TaskMessage::deserialize(v.value());
    if (!r.ok()) continue;
    json::json frame = json::json::parse(text.value());
    auto [it, fresh] = seeds.try_emplace(std::string(r->mode()), frame);
    if (!fresh && frame.size() > it->second.size()) it->second = std::move(frame);
  }
  return seeds;
}

engine::Capability served_by(const TaskMessage& task) {
  return std::visit([](const auto& t) { return std::decay_t<decltype(t)>::kServedBy; }, task.get());
}

std::shared_ptr<inference::ConcurrencyGate> model_gate(testing::AppFixture& fx, const std::string& model) {
  return engine::registry_get(fx.handle(), model)->gate;
}

std::string label_of(engine::Capability c) {
  std::string label;
  engine::for_each_capability([&](const auto& row) {
    if (row.capability == c) label = row.label;
  });
  return label;
}

// Every kind to a model of every engine type, holding in turn each capability its engine's row
// may give it: a kind runs where the model holds the capability that serves it; anywhere else
// the task gets its one failed result, and no capability of the model is called.
TEST(TaskServing, EachKindRunsOnlyOnAModelWhoseEngineServesIt) {
  testing::AppFixture fx;
  testing::LinkQueue link{fx.state};
  const auto seeds = seed_frames();
  int n = 0;
  int refused = 0;
  for (auto type_value : engine::EngineType::all()) {
    const engine::EngineType type(type_value);
    const engine::EngineDescription& row = engine::describe(type);
    for (auto held : engine::kAllCapabilities) {
      if (!row.capabilities.has(held)) continue;
      ServingDoubles doubles;
      const std::string model = std::string(type.as_str()) + "-" + std::string(engine::capability_name(held));
      ASSERT_TRUE(engine::registry_insert(fx.handle(), model_holding(model, type, held, doubles)).ok());
      for (std::string_view mode : TaskMessage::modes()) {
        SCOPED_TRACE(model + " <- " + std::string(mode));
        ASSERT_TRUE(seeds.contains(std::string(mode))) << "no seed of the mode";
        json::json frame = seeds.at(std::string(mode));
        frame["model"] = model;
        frame["inferenceId"] = "t" + std::to_string(++n);
        const json::Value value = json::parse(frame.dump()).value();
        const engine::Capability needed = served_by(TaskMessage::deserialize(value).value());
        const int calls_before = doubles.calls();

        // A task refused on arrival is answered at once, also while the model is busy: the test
        // then holds the model's one slot, where a task taken in would wait.
        inference::GatePermit busy;
        if (needed != held) {
          const auto gate = model_gate(fx, model);
          ASSERT_TRUE(testing::wait_until([&] { return gate->in_flight() == 0; }));  // the last task let go
          busy = inference::ConcurrencyGate::try_acquire(gate);
          ASSERT_TRUE(busy);
        }
        handle_task(fx.handle(), value);
        // A refusal on arrival is queued before the entry returns; a task taken in waits for the
        // slot the test holds.
        const bool answered_on_arrival = link.pending() > 0;
        busy.release();
        const auto sent = link.until_result();
        ASSERT_FALSE(sent.empty());
        const json::json& result = sent.back();
        EXPECT_EQ(result["inferenceId"], frame["inferenceId"]);
        const std::string refusal = "引擎 " + std::string(type.as_str()) + " 不支持" + label_of(needed) + "（模型行引擎类型配错）";
        if (needed == held) {
          EXPECT_NE(result.value("errorMessage", ""), refusal);
        } else {
          ++refused;
          EXPECT_TRUE(answered_on_arrival) << "taken in instead of refused on arrival";
          EXPECT_EQ(result["success"], false);
          EXPECT_EQ(result["errorMessage"], refusal);
          EXPECT_EQ(sent.size(), 1u) << "a refused task sends its result and nothing else";
          EXPECT_EQ(doubles.calls(), calls_before) << "a refused task called a capability";
        }
      }
    }
  }
  EXPECT_GT(refused, 0);
}

engine::Capability capability_of(std::string_view mode, const std::map<std::string, json::json>& seeds) {
  return served_by(TaskMessage::deserialize(json::parse(seeds.at(std::string(mode)).dump()).value()).value());
}

// What each mode is expected to run under, by this table of its own (a constant, so never read from
// the row under test): the time-out kind its step runs under, whether its step downloads an input,
// and how its frame is grown to carry a large payload (1 MiB) to its engine. A mode without its row
// fails.
struct ModeExpectation {
  std::string_view mode;
  StepTimeout timeout;
  bool downloads;
  void (*grow)(json::json& frame, const std::string& bulk);
};
constexpr ModeExpectation kModeExpectations[] = {
    {"autoregressive", StepTimeout::Stream, false,
     [](json::json& f, const std::string& bulk) { f["messages"] = json::json::array({{{"role", "user"}, {"content", bulk}}}); }},
    {"perception", StepTimeout::Media, true, [](json::json& f, const std::string& bulk) { f["options"]["prompt"] = bulk; }},
    {"synthesis", StepTimeout::Media, true, [](json::json& f, const std::string& bulk) { f["text"] = bulk; }},
    {"decision", StepTimeout::Media, false, [](json::json& f, const std::string& bulk) { f["state"] = {{"board", bulk}}; }},
};

const ModeExpectation* expectation_of(std::string_view mode) {
  for (const ModeExpectation& e : kModeExpectations)
    if (e.mode == mode) return &e;
  return nullptr;
}

// The most each engine gives back to one task, by this table of its own: an engine run once per
// request reads its output file whole, up to its bound (an image of sd-cli: 96 MiB, a transcript
// of crispasr: 32 MiB); a resident engine its server's answer, up to its bound (a chat at 2^20
// tokens of 8 bytes: 8 MiB, 20 minutes of speech as a WAV with room: 64 MiB, the texts of an
// image: 1 MiB). A type without its row fails. A constant, so that no line of it can read the row
// it checks.
struct OutputBound {
  std::string_view type;
  std::uint64_t bytes;
};
constexpr OutputBound kOutputBounds[] = {
    {"llama_cpp", 8ull << 20},     {"audio_cpp", 64ull << 20}, {"rapidocr_onnx", 1ull << 20},
    {"crispasr_cpp", 32ull << 20}, {"sd_cpp", 96ull << 20},
};

// The table's bound of `type`, or none.
std::optional<std::uint64_t> output_bound_of(std::string_view type) {
  for (const auto& row : kOutputBounds)
    if (row.type == type) return row.bytes;
  return std::nullopt;
}

// The task holds its engine's output bound beside what it builds, and that bound is the one of the
// table: too large (past what a task may hold) or too small (a real output refused) fails here.
TEST(TaskServing, EachEngineTypesOutputIsHeldUpToItsTablesBound) {
  for (auto value : engine::EngineType::all()) {
    const engine::EngineType type(value);
    SCOPED_TRACE(std::string(type.as_str()));
    const auto bound = output_bound_of(type.as_str());
    ASSERT_TRUE(bound) << "no row of the type in kOutputBounds";
    EXPECT_EQ(engine_output_bytes(type), *bound);
  }
}

// The address of each input a frame asks the client to download (its "…MediaUrl" members but the
// product's).
std::vector<std::string> input_keys(const json::json& frame) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : frame.items())
    if (key.ends_with("MediaUrl") && !key.starts_with("output")) keys.push_back(key);
  return keys;
}

void set_launch_params(testing::AppFixture& fx, const std::string& model, std::int32_t media_max_mb) {
  inference::ModelLaunchParams params;
  params.inferenceTimeoutSec = 200;
  params.perceptionMediaMaxMb = media_max_mb;
  fx.state.launch_params.with(
      [&](std::map<std::string, inference::ModelLaunchParams>& m) { m.insert_or_assign(model, params); });
}

// How one run of a mode's frame goes: as it is, with a cancel while its engine works, with a cancel
// before its engine (the task waits at its gate meanwhile).
enum class Pass { Done, CancelDuringEngine, CancelBeforeEngine };

// The seconds each time-out kind stands for under the fixture's configuration (the platform's
// inference time-out 50 s, the model's 200 s): a chat's 50 + 10, a media step's 200 + 30.
std::uint64_t expected_secs(StepTimeout kind) {
  if (kind == StepTimeout::Stream) return 60;
  if (kind == StepTimeout::Media) return 230;
  ADD_FAILURE() << "a time-out kind without its seconds";
  return 0;
}

// One frame of every mode, from the entry to its result, on a model of every engine type whose
// engine serves it, each expected from the tables above: its step runs under the time-out of its
// kind; while the engine works the task holds what it hands the engine, its record and the most
// its engine gives back (its output bound), and not more than twice that; its product reaches its
// address. Sent again with a cancel while the engine works, it fails "task cancelled" and uploads
// nothing; with a cancel before its engine, the engine is never called; with an input one byte
// past the model's media limit, the input is refused and the engine never called; with an id past
// its bound, it is refused at the entry.
TEST(TaskServing, EveryModeRunsFromTheEntryToItsResultAndACancelAfterTheEngineFailsIt) {
  testing::AppFixture fx;
  testing::LinkQueue link{fx.state};
  testing::HttpServer srv;
  testing::ApiBaseAt api(srv.base_url() + "/orv");
  constexpr std::uint64_t kMiB = 1 << 20;
  srv.route("GET", "/media", testing::Response::text(200, std::string(kMiB, 'm'), "image/png"));
  srv.route("GET", "/past-limit", testing::Response::text(200, std::string(kMiB + 1, 'm'), "image/png"));
  srv.route("PUT", "/media", testing::Response::text(200, ""));
  fx.state.inference_timeout_sec.set(50);
  const std::string bulk(kMiB, 'b');
  const auto seeds = seed_frames();
  int n = 0;
  for (std::string_view mode : TaskMessage::modes()) {
    const ModeExpectation* expected = expectation_of(mode);
    ASSERT_NE(expected, nullptr) << "no row of the mode " << mode << " in kModeExpectations";
    ASSERT_TRUE(seeds.contains(std::string(mode))) << "no seed of the mode " << mode;
    const engine::Capability capability = capability_of(mode, seeds);
    EXPECT_EQ(!input_keys(seeds.at(std::string(mode))).empty(), expected->downloads)
        << mode << ": its seed's input addresses and the table's column disagree";
    for (auto type_value : engine::EngineType::all()) {
      const engine::EngineType type(type_value);
      if (!engine::describe(type).capabilities.has(capability)) continue;
      SCOPED_TRACE(std::string(mode) + " on " + std::string(type.as_str()));
      const auto table_bound = output_bound_of(type.as_str());
      ASSERT_TRUE(table_bound) << "no row of the type in kOutputBounds";
      const std::uint64_t output_bound = *table_bound;
      ServingDoubles doubles;
      Recorded& engine = doubles.recorded(capability);
      engine.budget = memory_budget(fx.handle());
      const std::string model = "every-" + std::to_string(++n);
      ASSERT_TRUE(engine::registry_insert(fx.handle(), model_holding(model, type, capability, doubles)).ok());
      set_launch_params(fx, model, 0);

      for (const Pass run : {Pass::Done, Pass::CancelDuringEngine, Pass::CancelBeforeEngine}) {
        json::json frame = seeds.at(std::string(mode));
        const std::string id = model + "-" + std::to_string(static_cast<int>(run));
        SCOPED_TRACE(id);
        frame["model"] = model;
        frame["inferenceId"] = id;
        expected->grow(frame, bulk);
        if (frame.contains("options") && frame["options"].is_object()) frame["options"].erase("timeoutSec");
        bool uploads = false;
        for (auto& [key, value] : frame.items())
          if (key.ends_with("MediaUrl")) {
            value = srv.url("/media?task=" + id);
            uploads = uploads || key.starts_with("output");
          }
        srv.clear_requests();
        const auto cancel = [&fx, id] {
          handle_cancel(fx.handle(), json::parse(R"({"type":"task_cancel","inferenceId":")" + id + "\"}").value());
        };
        engine.during = run == Pass::CancelDuringEngine ? std::function<void()>(cancel) : nullptr;
        const json::Value value = json::parse(frame.dump()).value();
        const TaskMessage task = TaskMessage::deserialize(value).value();
        EXPECT_EQ(task.step_timeout(), expected->timeout) << "its row's time-out kind is not the table's";
        const int calls_before = engine.calls;
        // What the last task held is given back once its result is sent: nothing else is counted
        // while this one runs.
        ASSERT_TRUE(testing::wait_until([&] { return engine.budget->held() == 0; }));
        // A task cancelled before its engine: it waits for the slot the test holds, the cancel
        // comes, then the slot is let go.
        inference::GatePermit busy;
        if (run == Pass::CancelBeforeEngine) {
          const auto gate = model_gate(fx, model);
          ASSERT_TRUE(testing::wait_until([&] { return gate->in_flight() == 0; }));
          busy = inference::ConcurrencyGate::try_acquire(gate);
          ASSERT_TRUE(busy);
        }
        handle_task(fx.handle(), value);
        if (run == Pass::CancelBeforeEngine) {
          cancel();
          busy.release();
        }
        const auto sent = link.until_result();
        ASSERT_FALSE(sent.empty());
        const json::json& result = sent.back();
        EXPECT_EQ(result["inferenceId"], id);
        if (run == Pass::CancelBeforeEngine) {
          EXPECT_EQ(result["success"], false);
          EXPECT_EQ(result.value("errorMessage", ""), "task cancelled");
          EXPECT_EQ(engine.calls, calls_before) << "the engine was called for a task cancelled before it";
          EXPECT_TRUE(srv.requests_to("PUT", "/media").empty());
          continue;
        }
        ASSERT_EQ(engine.calls, calls_before + 1) << "the engine was not called once";
        EXPECT_EQ(engine.timeout_secs, expected_secs(expected->timeout));
        const std::uint64_t carried = task.held_bytes() + engine.handed_bytes.load();
        EXPECT_GE(engine.held_at_call.load(), carried + output_bound)
            << "what the task holds does not cover its record, what its engine is handed and the most it gives back";
        EXPECT_LE(engine.held_at_call.load(), 2 * carried + output_bound)
            << "the task holds more than twice what it carries beside its engine's output bound";
        if (run == Pass::CancelDuringEngine) {
          EXPECT_EQ(result["success"], false);
          EXPECT_EQ(result.value("errorMessage", ""), "task cancelled");
          EXPECT_TRUE(srv.requests_to("PUT", "/media").empty()) << "a cancelled task's product was uploaded";
        } else {
          EXPECT_EQ(result["success"], true) << result.dump();
          EXPECT_EQ(srv.requests_to("PUT", "/media").size(), uploads ? 1u : 0u);
        }
      }

      // Each input one byte past the model's media limit (1 MB here) is refused before the engine.
      if (expected->downloads) {
        set_launch_params(fx, model, 1);
        json::json frame = seeds.at(std::string(mode));
        frame["model"] = model;
        frame["inferenceId"] = model + "-past-limit";
        for (const std::string& key : input_keys(frame)) frame[key] = srv.url("/past-limit");
        for (auto& [key, value] : frame.items())
          if (key.starts_with("output") && key.ends_with("MediaUrl")) value = srv.url("/media");
        const int calls_before = engine.calls;
        handle_task(fx.handle(), json::parse(frame.dump()).value());
        const auto sent = link.until_result();
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.back()["success"], false);
        EXPECT_NE(sent.back().value("errorMessage", "").find("超过 1MB 上限（当前 1048577 字节）"), std::string::npos)
            << sent.back().dump();
        EXPECT_EQ(engine.calls, calls_before) << "an input past the model's limit reached the engine";
        set_launch_params(fx, model, 0);
      }

      // An id past its bound is refused at the entry, whatever the mode: the engine never sees it.
      json::json frame = seeds.at(std::string(mode));
      frame["model"] = model;
      frame["inferenceId"] = std::string(bounds::kMaxInferenceIdBytes + 1, 'i');
      const int calls_before = engine.calls;
      handle_task(fx.handle(), json::parse(frame.dump()).value());
      const auto sent = link.until_result();
      ASSERT_FALSE(sent.empty());
      EXPECT_EQ(sent.back()["success"], false);
      EXPECT_EQ(sent.back().value("errorMessage", ""), "TASK 解析失败: inferenceId 超过 128 字节（收到 129 字节）");
      EXPECT_EQ(engine.calls, calls_before);
    }
  }
}

// The fullest seed of `mode` sent to `model` as the task `id`: every media address at `media`,
// its own time-out left out.
json::json seed_frame_for(const std::map<std::string, json::json>& seeds, std::string_view mode, const std::string& model,
                          const std::string& id, const std::string& media) {
  json::json frame = seeds.at(std::string(mode));
  frame["model"] = model;
  frame["inferenceId"] = id;
  if (frame.contains("options") && frame["options"].is_object()) frame["options"].erase("timeoutSec");
  for (auto& [key, value] : frame.items())
    if (key.ends_with("MediaUrl")) value = media;
  return frame;
}

// Calls f(mode, its row of kModeExpectations, model, its instance, the double of the capability
// serving the mode) for every mode, on a fresh model of every engine type whose engine serves it.
template <class F>
void for_each_mode_on_each_engine(testing::AppFixture& fx, const std::map<std::string, json::json>& seeds, F f) {
  int n = 0;
  for (std::string_view mode : TaskMessage::modes()) {
    const ModeExpectation* expected = expectation_of(mode);
    ASSERT_NE(expected, nullptr) << "no row of the mode " << mode << " in kModeExpectations";
    ASSERT_TRUE(seeds.contains(std::string(mode))) << "no seed of the mode " << mode;
    const engine::Capability capability = capability_of(mode, seeds);
    for (auto type_value : engine::EngineType::all()) {
      const engine::EngineType type(type_value);
      if (!engine::describe(type).capabilities.has(capability)) continue;
      SCOPED_TRACE(std::string(mode) + " on " + std::string(type.as_str()));
      ServingDoubles doubles;
      const std::string model = "each-" + std::to_string(++n);
      engine::InstancePtr inst = model_holding(model, type, capability, doubles);
      ASSERT_TRUE(engine::registry_insert(fx.handle(), inst).ok());
      set_launch_params(fx, model, 0);
      f(mode, *expected, model, *inst, doubles.recorded(capability));
    }
  }
}

// Where a step runs is its row's choice, as the table expects it: a token stream (the stream's
// time-out) on the network loop beside the link, every other kind on the runtime's threads.
TEST(TaskServing, EachModesStepRunsOnTheThreadItsTimeOutKindNames) {
  testing::AppFixture fx;
  testing::LinkQueue link{fx.state};
  testing::HttpServer srv;
  testing::ApiBaseAt api(srv.base_url() + "/orv");
  srv.route("GET", "/media", testing::Response::text(200, "m", "image/png"));
  srv.route("PUT", "/media", testing::Response::text(200, ""));
  enum Where { Unseen, NetworkLoop, Runtime, Elsewhere };
  const auto seeds = seed_frames();
  for_each_mode_on_each_engine(fx, seeds, [&](std::string_view mode, const ModeExpectation& expected,
                                                      const std::string& model, engine::EngineInstance&, Recorded& engine) {
    std::atomic<Where> where{Unseen};
    engine.during = [&] {
      if (fx.runtime.net_io().get_executor().running_in_this_thread()) where = NetworkLoop;
      else if (fx.runtime.io().get_executor().running_in_this_thread()) where = Runtime;
      else where = Elsewhere;
    };
    const json::json frame = seed_frame_for(seeds, mode, model, model + "-t", srv.url("/media"));
    handle_task(fx.handle(), json::parse(frame.dump()).value());
    const auto sent = link.until_result();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back()["success"], true) << sent.back().dump();
    ASSERT_EQ(engine.calls, 1) << "the engine was not called once";
    EXPECT_EQ(where.load(), expected.timeout == StepTimeout::Stream ? NetworkLoop : Runtime)
        << "the step of a " << (expected.timeout == StepTimeout::Stream ? "token stream" : "media task")
        << " ran on the wrong thread (1: the network loop, 2: the runtime's threads)";
  });
}

// An engine's failure reaches the instance's failure breaker by its kind, whatever the mode: an
// unhealthy one counts, another does not; either way the task fails with the engine's text.
TEST(TaskServing, AnEngineFailureOfEveryModeReachesTheBreakerByItsKind) {
  testing::AppFixture fx;
  testing::LinkQueue link{fx.state};
  testing::HttpServer srv;
  testing::ApiBaseAt api(srv.base_url() + "/orv");
  srv.route("GET", "/media", testing::Response::text(200, "m", "image/png"));
  srv.route("PUT", "/media", testing::Response::text(200, ""));
  const std::string text = "引擎进程已退出（测试）";
  const auto seeds = seed_frames();
  for_each_mode_on_each_engine(fx, seeds, [&](std::string_view mode, const ModeExpectation&, const std::string& model,
                                              engine::EngineInstance& inst, Recorded& engine) {
    for (const bool unhealthy : {true, false}) {
      SCOPED_TRACE(unhealthy ? "unhealthy" : "not unhealthy");
      engine.fails_with = unhealthy ? engine::EngineError::of_unhealthy(text) : engine::EngineError(text);
      inst.failure_count.store(0);
      const int calls_before = engine.calls;
      const std::string id = model + (unhealthy ? "-unhealthy" : "-failed");
      const json::json frame = seed_frame_for(seeds, mode, model, id, srv.url("/media"));
      handle_task(fx.handle(), json::parse(frame.dump()).value());
      const auto sent = link.until_result();
      ASSERT_FALSE(sent.empty());
      EXPECT_EQ(sent.back()["inferenceId"], id);
      EXPECT_EQ(sent.back()["success"], false);
      EXPECT_NE(sent.back().value("errorMessage", "").find(text), std::string::npos) << sent.back().dump();
      ASSERT_EQ(engine.calls, calls_before + 1) << "the engine was not called once";
      EXPECT_EQ(inst.failure_count.load(), unhealthy ? 1u : 0u)
          << (unhealthy ? "an unhealthy engine's failure did not reach the breaker: the step dropped its kind"
                        : "a failure that is not the engine's health was counted by the breaker");
      EXPECT_TRUE(srv.requests_to("PUT", "/media").empty()) << "a failed task uploaded a product";
    }
  });
}

}  // namespace
}  // namespace orvanta::task
