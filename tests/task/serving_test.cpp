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

// What a double of a capability records of its calls; a hook run inside each call.
struct Recorded {
  std::atomic<int> calls{0};
  std::atomic<std::uint64_t> timeout_secs{0};   // of the last call
  std::atomic<std::uint64_t> handed_bytes{0};   // what the last request carried to the engine
  std::atomic<std::uint64_t> held_at_call{0};   // the memory budget's held bytes during it
  std::shared_ptr<inference::MemoryBudget> budget;
  std::function<void()> during;
  void record(std::uint64_t timeout, std::uint64_t bytes) {
    calls.fetch_add(1);
    timeout_secs = timeout;
    handed_bytes = bytes;
    held_at_call = budget ? budget->held() : 0;
    if (during) during();
  }
};

// Doubles of every capability, each recording its calls and answering at once.
struct ServingChat final : engine::ChatExecutor, Recorded {
  util::Task<engine::EngineResult<engine::ChatOutcome>> chat(engine::ChatRequest rq, engine::TokenCallback) override {
    record(rq.timeout_secs, rq.body.dump().size());
    co_return engine::ChatOutcome{};
  }
};
struct ServingPerceiver final : engine::MediaPerceiver, Recorded {
  util::Task<engine::EngineResult<std::string>> perceive(engine::PerceptionRequest rq) override {
    record(rq.timeout_secs, rq.media.size());
    co_return std::string("text");
  }
};
// A small product beside the text it was handed.
constexpr std::size_t kProductBytes = 4096;
struct ServingSynthesizer final : engine::SpeechSynthesizer, Recorded {
  void update_voice_files(const std::vector<engine::ModelFileSpec>&) override {}
  util::Task<engine::EngineResult<engine::SynthesisOutput>> synthesize(engine::SynthesisRequest rq) override {
    record(rq.timeout_secs, rq.text.size() + kProductBytes);
    co_return engine::SynthesisOutput{std::string(kProductBytes, 'p'), 1, "image/png"};
  }
};
struct ServingDecider final : engine::DecisionExecutor, Recorded {
  util::Task<engine::EngineResult<engine::DecisionOutcome>> decide(engine::DecisionRequest rq) override {
    record(rq.timeout_secs, rq.state.dump().size());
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

// One frame of every mode, from the entry to its result, on a model whose engine serves it:
// its step runs under the time-out its row names, what the task holds in the memory budget while
// the engine works covers what the engine is handed and gives back, and its product reaches its
// address. Sent again with a cancel while the engine works, it fails "task cancelled" and
// uploads nothing; with an id past its bound, it is refused at the entry.
TEST(TaskServing, EveryModeRunsFromTheEntryToItsResultAndACancelAfterTheEngineFailsIt) {
  testing::AppFixture fx;
  testing::LinkQueue link{fx.state};
  testing::HttpServer srv;
  testing::ApiBaseAt api(srv.base_url() + "/orv");
  srv.route("GET", "/media", testing::Response::text(200, std::string(64 << 10, 'm'), "image/png"));
  srv.route("PUT", "/media", testing::Response::text(200, ""));
  fx.state.inference_timeout_sec.set(50);
  constexpr std::uint64_t kChatSecs = 60, kMediaSecs = 230;
  const auto seeds = seed_frames();
  for (std::string_view mode : TaskMessage::modes()) {
    SCOPED_TRACE(std::string(mode));
    ASSERT_TRUE(seeds.contains(std::string(mode))) << "no seed of the mode";
    const engine::Capability capability = capability_of(mode, seeds);
    std::optional<engine::EngineType> type;
    for (auto value : engine::EngineType::all())
      if (!type && engine::describe(value).capabilities.has(capability)) type = engine::EngineType(value);
    ASSERT_TRUE(type) << "no engine serves the mode";
    ServingDoubles doubles;
    Recorded& engine = doubles.recorded(capability);
    engine.budget = memory_budget(fx.handle());
    const std::string model = "every-" + std::string(mode);
    ASSERT_TRUE(engine::registry_insert(fx.handle(), model_holding(model, *type, capability, doubles)).ok());
    inference::ModelLaunchParams params;
    params.inferenceTimeoutSec = 200;
    fx.state.launch_params.with(
        [&](std::map<std::string, inference::ModelLaunchParams>& m) { m.insert_or_assign(model, params); });

    for (const bool cancel : {false, true}) {
      json::json frame = seeds.at(std::string(mode));
      const std::string id = std::string(mode) + (cancel ? "-cancelled" : "-done");
      frame["model"] = model;
      frame["inferenceId"] = id;
      if (frame.contains("options") && frame["options"].is_object()) frame["options"].erase("timeoutSec");
      bool uploads = false;
      for (auto& [key, value] : frame.items())
        if (key.ends_with("MediaUrl")) {
          value = srv.url("/media?task=" + id);
          uploads = uploads || key.starts_with("output");
        }
      srv.clear_requests();
      engine.during = cancel ? std::function<void()>([&fx, id] {
        handle_cancel(fx.handle(), json::parse(R"({"type":"task_cancel","inferenceId":")" + id + "\"}").value());
      })
                             : nullptr;
      const json::Value value = json::parse(frame.dump()).value();
      const TaskMessage task = TaskMessage::deserialize(value).value();
      const int calls_before = engine.calls;
      handle_task(fx.handle(), value);
      const auto sent = link.until_result();
      ASSERT_FALSE(sent.empty());
      const json::json& result = sent.back();
      EXPECT_EQ(result["inferenceId"], id);
      ASSERT_EQ(engine.calls, calls_before + 1) << "the engine was not called once";
      EXPECT_EQ(engine.timeout_secs, task.step_timeout() == StepTimeout::Stream ? kChatSecs : kMediaSecs);
      EXPECT_GE(engine.held_at_call.load(), engine.handed_bytes.load() + task.held_bytes())
          << "what the task holds does not cover what its engine is handed and gives back";
      if (cancel) {
        EXPECT_EQ(result["success"], false);
        EXPECT_EQ(result.value("errorMessage", ""), "task cancelled");
        EXPECT_TRUE(srv.requests_to("PUT", "/media").empty()) << "a cancelled task's product was uploaded";
      } else {
        EXPECT_EQ(result["success"], true) << result.dump();
        EXPECT_EQ(srv.requests_to("PUT", "/media").size(), uploads ? 1u : 0u);
      }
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

}  // namespace
}  // namespace orvanta::task
