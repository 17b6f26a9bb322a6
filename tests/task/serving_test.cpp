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
#include <mutex>
#include <set>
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
#include "task/serving_stream.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"

namespace orvanta::task {
namespace {

namespace fs = std::filesystem;

// The pieces a double of a streaming capability gives through the piece callback of its request.
const std::vector<std::string> kStreamedPieces = {"一", "two", "三"};

// What a double of a capability records of its calls; a hook run inside each call, and the error
// each call fails with while one is set.
struct Recorded {
  // A streaming capability's double: whether the hold-back its last request carried is the
  // link's, and how many pieces it gave.
  std::atomic<bool> held_by_the_link{false};
  std::atomic<int> pieces_given{0};
  // Gives kStreamedPieces through the request's piece callback, noting its hold-back.
  void give_pieces(const engine::TokenCallback& on_piece, const std::function<bool(std::function<void()>)>& hold_back) {
    held_by_the_link = hold_back && hold_back.target<LinkHold>() != nullptr;
    if (!on_piece) return;
    for (const std::string& p : kStreamedPieces) {
      on_piece(p, false);
      ++pieces_given;
    }
  }
  // What the last request carried of the task's record, by the record's keys, as the double's own
  // table of its request reads it.
  std::mutex arrived_mu;
  json::json arrived;
  void note_arrived(json::json a) {
    std::lock_guard g(arrived_mu);
    arrived = std::move(a);
  }
  json::json last_arrived() {
    std::lock_guard g(arrived_mu);
    return arrived;
  }
  // What the double answers while it is set (a chat's text, a perception's text, a product's
  // bytes, a decision's JSON), and a product's length; unset, each double's own answer.
  std::optional<std::string> answer;
  std::optional<std::uint32_t> answer_secs;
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
// A member of the request, or null when it does not carry it.
template <class T>
json::json or_null(const std::optional<T>& v) {
  return v ? json::json(*v) : json::json();
}
json::json member_at(const json::json& body, std::initializer_list<const char*> path) {
  const json::json* at = &body;
  for (const char* k : path) {
    if (!at->is_object() || !at->contains(k)) return json::json();
    at = &(*at)[k];
  }
  return *at;
}

struct ServingChat final : engine::ChatExecutor, Recorded {
  util::Task<engine::EngineResult<engine::ChatOutcome>> chat(engine::ChatRequest rq, engine::TokenCallback on_token) override {
    const json::json& b = rq.body;
    note_arrived({{"inferenceId", rq.task_id},
                  {"model", member_at(b, {"model"})},
                  {"messages", member_at(b, {"messages"})},
                  {"maxTokens", member_at(b, {"max_tokens"})},
                  {"temperature", member_at(b, {"temperature"})},
                  {"cachePrompt", member_at(b, {"cache_prompt"})},
                  {"nKeep", member_at(b, {"n_keep"})},
                  {"topP", member_at(b, {"top_p"})},
                  {"topK", member_at(b, {"top_k"})},
                  {"repeatPenalty", member_at(b, {"repeat_penalty"})},
                  {"enableThinking", member_at(b, {"chat_template_kwargs", "enable_thinking"})}});
    if (auto e = record(rq.timeout_secs, rq.body.dump().size())) co_return make_err(std::move(*e));
    // An empty answer comes with no piece, as an engine's does.
    if (answer && answer->empty()) co_return engine::ChatOutcome{};
    give_pieces(on_token, rq.hold_back);
    engine::ChatOutcome out;
    for (const std::string& p : kStreamedPieces) out.content += p;
    if (answer) out.content = *answer;
    out.completion_tokens = static_cast<std::uint32_t>(kStreamedPieces.size());
    out.streamed_pieces = out.completion_tokens;
    co_return out;
  }
};
struct ServingPerceiver final : engine::MediaPerceiver, Recorded {
  util::Task<engine::EngineResult<std::string>> perceive(engine::PerceptionRequest rq) override {
    note_arrived({{"inferenceId", or_null(rq.task_id)},
                  {"model", rq.model},
                  {"inputMediaUrl", rq.media},
                  {"inputFormat", rq.format},
                  {"options.prompt", or_null(rq.prompt)},
                  {"options.system", or_null(rq.system)},
                  {"options.temperature", or_null(rq.temperature)},
                  {"options.maxTokens", or_null(rq.max_tokens)},
                  {"options.timeoutSec", rq.timeout_secs}});
    if (auto e = record(rq.timeout_secs, rq.media.size() + rq.prompt.value_or("").size() + rq.system.value_or("").size()))
      co_return make_err(std::move(*e));
    co_return answer.value_or("text");
  }
};
// A small product; what it gives back is held within its engine's output bound, never counted as
// what the request handed it.
constexpr std::size_t kProductBytes = 4096;
struct ServingSynthesizer final : engine::SpeechSynthesizer, Recorded {
  void update_voice_files(const std::vector<engine::ModelFileSpec>&) override {}
  util::Task<engine::EngineResult<engine::SynthesisOutput>> synthesize(engine::SynthesisRequest rq) override {
    json::json a = {{"inferenceId", or_null(rq.task_id)}, {"model", rq.model}, {"text", rq.text},
                    {"options.voice", rq.voice}};
    for (const auto& [key, value] : rq.options)
      if (key != "voice") a["options." + key] = value;
    if (rq.init_image) {
      a["initMediaKey"] = rq.init_image->extension().string();
      auto bytes = util::read_file(*rq.init_image);
      a["initMediaUrl"] = bytes.ok() ? json::json(bytes.value()) : json::json();
    }
    note_arrived(std::move(a));
    if (auto e = record(rq.timeout_secs, rq.text.size())) co_return make_err(std::move(*e));
    co_return engine::SynthesisOutput{answer.value_or(std::string(kProductBytes, 'p')), answer_secs.value_or(1),
                                      "image/png"};
  }
};
struct ServingDecider final : engine::DecisionExecutor, Recorded {
  util::Task<engine::EngineResult<engine::DecisionOutcome>> decide(engine::DecisionRequest rq) override {
    json::json questions = json::json::object();
    for (const auto& [name, q] : rq.questions)
      questions[name] = {{"type", q.type}, {"instructions", or_null(q.instructions)}, {"criteria", or_null(q.criteria)}};
    note_arrived({{"state", rq.state}, {"questions", questions}});
    if (auto e = record(rq.timeout_secs, rq.state.dump().size())) co_return make_err(std::move(*e));
    co_return engine::DecisionOutcome{1.0, answer.value_or("{}"), 1};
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

// The modes whose answer streams piece by piece, by this table of its own (a constant, never
// read from the rows): the house sends their pieces.
constexpr std::string_view kStreamingModes[] = {"autoregressive"};

bool streaming_mode(std::string_view mode) {
  return std::find(std::begin(kStreamingModes), std::end(kStreamingModes), mode) != std::end(kStreamingModes);
}

// A streaming mode's pieces, whatever its kind, are the house's: each engine piece goes out as one
// "token_stream" numbered from 1 in the engine's order, then the closing empty piece, before the
// result; the engine's request carries the link's hold on the stream. A mode whose row and this
// table disagree on streaming fails too.
TEST(TaskServing, EachStreamingModesPiecesAreSentNumberedClosedAndHeldByTheLink) {
  testing::AppFixture fx;
  testing::LinkQueue link{fx.state};
  testing::HttpServer srv;
  testing::ApiBaseAt api(srv.base_url() + "/orv");
  srv.route("GET", "/media", testing::Response::text(200, "m", "image/png"));
  srv.route("PUT", "/media", testing::Response::text(200, ""));
  const auto seeds = seed_frames();
  for (std::string_view mode : kStreamingModes)
    EXPECT_NE(std::find(TaskMessage::modes().begin(), TaskMessage::modes().end(), mode), TaskMessage::modes().end())
        << "the table names a mode that is none: " << mode;
  int streamed = 0;
  for_each_mode_on_each_engine(fx, seeds, [&](std::string_view mode, const ModeExpectation&, const std::string& model,
                                              engine::EngineInstance&, Recorded& engine) {
    const engine::Capability capability = capability_of(mode, seeds);
    ASSERT_EQ(engine::streams(capability), streaming_mode(mode))
        << "the row of " << engine::capability_name(capability) << " and kStreamingModes disagree on streaming";
    if (!streaming_mode(mode)) return;
    ++streamed;
    const json::json frame = seed_frame_for(seeds, mode, model, model + "-s", srv.url("/media"));
    handle_task(fx.handle(), json::parse(frame.dump()).value());
    const auto sent = link.until_result();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back()["success"], true) << sent.back().dump();
    EXPECT_EQ(engine.pieces_given.load(), static_cast<int>(kStreamedPieces.size()))
        << "the engine was handed no piece callback: the step streams nothing";
    EXPECT_TRUE(engine.held_by_the_link.load()) << "the engine's request does not carry the link's hold on the stream";
    std::vector<json::json> pieces;
    for (const json::json& f : sent)
      if (f["type"] == "token_stream") pieces.push_back(f);
    ASSERT_EQ(pieces.size(), kStreamedPieces.size() + 1) << "each piece and the closing one, once each";
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      SCOPED_TRACE("piece " + std::to_string(i + 1));
      EXPECT_EQ(pieces[i]["inferenceId"], model + "-s");
      EXPECT_EQ(pieces[i]["index"], i + 1) << "pieces are numbered from 1 in the engine's order";
      const bool closing = i == kStreamedPieces.size();
      EXPECT_EQ(pieces[i]["isLast"], closing);
      EXPECT_EQ(pieces[i]["token"], closing ? std::string() : kStreamedPieces[i]);
    }
    EXPECT_EQ(sent.size(), pieces.size() + 1) << "the pieces and the result, nothing else";
  });
  EXPECT_EQ(streamed, static_cast<int>(std::size(kStreamingModes))) << "a streaming mode of the table never ran";
}

// What each member of a mode's record is sent as, and what its engine's request must carry of it,
// by this table of its own: a distinct value per member; a media address is served the text
// "body of KEY", which is what arrives. `elsewhere`: the member goes elsewhere than the engine (the
// product's address, the result), which other tests hold.
struct MemberLine {
  std::string_view mode;
  std::string_view key;
  json::json sent;
  json::json arrives;
  bool elsewhere = false;
};

std::vector<MemberLine> member_lines() {
  const json::json messages = json::json::array({{{"role", "user"}, {"content", "the messages"}}});
  const json::json questions = {{"q1", {{"type", "score"}, {"instructions", "评估"}, {"criteria", {{"low", "差"}, {"high", "好"}}}}}};
  return {
      {"autoregressive", "inferenceId", "chat-id", "chat-id"},
      {"autoregressive", "model", "MODEL", "MODEL"},
      {"autoregressive", "messages", messages, messages},
      {"autoregressive", "maxTokens", 111, 111},
      {"autoregressive", "temperature", 0.25, 0.25},
      {"autoregressive", "cachePrompt", true, true},
      {"autoregressive", "nKeep", 222, 222},
      {"autoregressive", "topP", 0.5, 0.5},
      {"autoregressive", "topK", 33, 33},
      {"autoregressive", "repeatPenalty", 1.5, 1.5},
      {"autoregressive", "enableThinking", true, true},
      {"perception", "inferenceId", "perception-id", "perception-id"},
      {"perception", "model", "MODEL", "MODEL"},
      {"perception", "inputMediaUrl", "URL", "body of inputMediaUrl"},
      {"perception", "inputFormat", "jpeg", "jpeg"},
      {"perception", "options.prompt", "the prompt", "the prompt"},
      {"perception", "options.system", "the system", "the system"},
      {"perception", "options.temperature", "0.75", 0.75},
      {"perception", "options.maxTokens", "444", 444},
      {"perception", "options.timeoutSec", "41", 41},
      {"synthesis", "inferenceId", "synthesis-id", "synthesis-id"},
      {"synthesis", "model", "MODEL", "MODEL"},
      {"synthesis", "text", "the text", "the text"},
      {"synthesis", "options.voice", "the voice", "the voice"},
      {"synthesis", "options.steps", "12", "12"},
      {"synthesis", "options.width", "320", "320"},
      {"synthesis", "options.height", "192", "192"},
      {"synthesis", "options.seed", "4242", "4242"},
      {"synthesis", "initMediaKey", "reference.jpg", ".jpg"},
      {"synthesis", "initMediaUrl", "URL", "body of initMediaUrl"},
      {"synthesis", "outputMediaKey", "product.png", nullptr, true},
      {"synthesis", "outputMediaUrl", "URL", nullptr, true},
      {"decision", "inferenceId", "decision-id", nullptr, true},
      {"decision", "model", "MODEL", nullptr, true},
      {"decision", "state", {{"board", "the state"}}, {{"board", "the state"}}},
      {"decision", "questions", questions, questions},
  };
}

// Every member of each mode's record reaches its engine: one frame carries each member (every
// key its reader binds, every option it lists) with a distinct value, and the double of the
// capability serving it reports, by its own table of its request, what arrived under each key.
// A member without its line in member_lines() fails too.
TEST(TaskServing, EveryMemberOfEachModesRecordReachesItsEngine) {
  testing::AppFixture fx;
  testing::LinkQueue link{fx.state};
  testing::HttpServer srv;
  testing::ApiBaseAt api(srv.base_url() + "/orv");
  srv.route("PUT", "/product", testing::Response::text(200, ""));
  const std::vector<MemberLine> lines = member_lines();
  for (const MemberLine& line : lines)
    if (line.sent == "URL")
      srv.route("GET", "/" + std::string(line.key),
                testing::Response::text(200, "body of " + std::string(line.key), "image/png"));
  const auto seeds = seed_frames();
  for_each_mode_on_each_engine(fx, seeds, [&](std::string_view mode, const ModeExpectation&, const std::string& model,
                                              engine::EngineInstance& inst, Recorded& engine) {
    std::vector<std::string> keys = TaskMessage::member_keys(mode);
    for (const std::string& k : TaskMessage::option_keys(mode)) keys.push_back(k);
    json::json frame = {{"type", "task"}, {"inferenceMode", std::string(mode)}};
    std::vector<const MemberLine*> checked;
    for (const std::string& key : keys) {
      if (key == "type" || key == "inferenceMode" || key == "options") continue;
      const auto line = std::find_if(lines.begin(), lines.end(),
                                     [&](const MemberLine& l) { return l.mode == mode && l.key == key; });
      if (line == lines.end()) {
        ADD_FAILURE() << "the member " << key << " of " << mode << " has no line in member_lines()";
        continue;
      }
      json::json value = line->sent;
      if (value == "URL") value = srv.url(key.starts_with("output") ? "/product" : "/" + key);
      if (key.starts_with("options.")) frame["options"][key.substr(8)] = value;
      else frame[key] = value;
      if (!line->elsewhere) checked.push_back(&*line);
    }
    // The model the task runs on is the registered one: the engine is handed its id.
    const std::string id = frame.value("inferenceId", std::string());
    frame["model"] = model;
    inst.model_id = model;
    // The rows of a mode share its id: each is sent once the row before it has its result.
    log::Capture taken;
    handle_task(fx.handle(), json::parse(frame.dump()).value());
    ASSERT_FALSE(taken.contains("a task of the same inference_id is live"))
        << "the frame of " << id << " was dropped: the row before it of that id was still live after its result";
    const auto sent = link.until_result();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back()["inferenceId"], id);
    EXPECT_EQ(sent.back()["success"], true) << sent.back().dump();
    ASSERT_EQ(engine.calls, 1) << "the engine was not called once";
    const json::json arrived = engine.last_arrived();
    for (const MemberLine* line : checked) {
      const std::string key(line->key);
      const json::json want = key == "model" ? json::json(model) : line->arrives;
      const json::json got = arrived.is_object() && arrived.contains(key) ? arrived[key] : json::json();
      EXPECT_EQ(got, want) << "the member " << key << " of " << mode << " did not reach its engine as sent";
    }
  });
}

// A WAV clip of `secs` seconds: mono, 8 bits, 1000 samples a second.
std::string wav_clip(std::uint32_t secs) {
  const auto le = [](std::uint32_t v, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return out;
  };
  const std::uint32_t data = secs * 1000;
  return "RIFF" + le(36 + data, 4) + "WAVE" + "fmt " + le(16, 4) + le(1, 2) + le(1, 2) + le(1000, 4) + le(1000, 4) +
         le(1, 2) + le(8, 2) + "data" + le(data, 4) + std::string(data, '\x80');
}

// What each mode's result carries, by this table of its own (a constant, never read from the rows):
// what the double of the capability serving it answers (a product: its bytes and the length its
// engine reports), the input format its frame names (empty: its seed's; an audio format brings a
// WAV clip of kClipSecs), and what the result must then carry: its content, and its durationSec
// where the mode bills a duration (absent where none is expected). A mode without its line fails.
struct ResultLine {
  std::string_view mode;
  std::string_view answer;
  std::optional<std::uint32_t> answer_secs;
  std::string_view input_format;
  std::string_view content;
  std::optional<std::uint32_t> duration_sec;
};
constexpr std::uint32_t kClipSecs = 3;
constexpr ResultLine kModeResults[] = {
    {"autoregressive", "回答的全文", std::nullopt, "", "回答的全文", std::nullopt},
    {"perception", "转写的全文", std::nullopt, "wav", "转写的全文", kClipSecs},
    {"synthesis", "RIFF-the-product", 7, "", "", 7},
    {"decision", R"({"q1":{"score":0.5}})", std::nullopt, "", R"({"q1":{"score":0.5}})", std::nullopt},
};

const ResultLine* result_line_of(std::string_view mode) {
  for (const ResultLine& l : kModeResults)
    if (l.mode == mode) return &l;
  return nullptr;
}

// Each mode's result carries its engine's answer as its table says: the content, and the duration a
// mode bills (an audio clip's length, a product's), absent where the table expects none.
TEST(TaskServing, EachModesResultCarriesItsEnginesAnswerAndTheDurationItBills) {
  testing::AppFixture fx;
  testing::LinkQueue link{fx.state};
  testing::HttpServer srv;
  testing::ApiBaseAt api(srv.base_url() + "/orv");
  srv.route("GET", "/clip", testing::Response::text(200, wav_clip(kClipSecs), "audio/wav"));
  srv.route("GET", "/media", testing::Response::text(200, "m", "image/png"));
  srv.route("PUT", "/media", testing::Response::text(200, ""));
  const auto seeds = seed_frames();
  for_each_mode_on_each_engine(fx, seeds, [&](std::string_view mode, const ModeExpectation&, const std::string& model,
                                              engine::EngineInstance&, Recorded& engine) {
    const ResultLine* line = result_line_of(mode);
    ASSERT_NE(line, nullptr) << "no line of the mode " << mode << " in kModeResults";
    engine.answer = std::string(line->answer);
    engine.answer_secs = line->answer_secs;
    const bool audio = !line->input_format.empty();
    json::json frame = seed_frame_for(seeds, mode, model, model + "-r", srv.url(audio ? "/clip" : "/media"));
    if (audio) frame["inputFormat"] = std::string(line->input_format);
    handle_task(fx.handle(), json::parse(frame.dump()).value());
    const auto sent = link.until_result();
    ASSERT_FALSE(sent.empty());
    const json::json& result = sent.back();
    ASSERT_EQ(result["success"], true) << result.dump();
    EXPECT_EQ(result.value("content", std::string("(none)")), line->content)
        << "the result does not carry its engine's answer as the table says";
    if (line->duration_sec) {
      EXPECT_EQ(result.value("durationSec", json::json()), *line->duration_sec)
          << "the result does not bill the duration the table says: " << result.dump();
    } else {
      EXPECT_FALSE(result.contains("durationSec")) << "a duration where the table bills none: " << result.dump();
    }
  });
}

// An empty answer of every mode whose capability's row says it fails fails the task with the
// row's text, whatever its step made of it: the house judges the step's result as well as the
// engine's answer. Where the row says it stands, the task succeeds with nothing.
TEST(TaskServing, AnEmptyAnswerFailsEveryModeWhoseRowSaysSo) {
  testing::AppFixture fx;
  testing::LinkQueue link{fx.state};
  testing::HttpServer srv;
  testing::ApiBaseAt api(srv.base_url() + "/orv");
  srv.route("GET", "/media", testing::Response::text(200, "m", "image/png"));
  srv.route("PUT", "/media", testing::Response::text(200, ""));
  const auto seeds = seed_frames();
  int failing = 0;
  for_each_mode_on_each_engine(fx, seeds, [&](std::string_view mode, const ModeExpectation&, const std::string& model,
                                              engine::EngineInstance&, Recorded& engine) {
    const engine::Capability capability = capability_of(mode, seeds);
    const bool fails = engine::empty_answer_of(capability) == engine::EmptyAnswer::Fails;
    failing += fails ? 1 : 0;
    engine.answer = std::string();
    srv.clear_requests();
    const json::json frame = seed_frame_for(seeds, mode, model, model + "-e", srv.url("/media"));
    handle_task(fx.handle(), json::parse(frame.dump()).value());
    const auto sent = link.until_result();
    ASSERT_FALSE(sent.empty());
    const json::json& result = sent.back();
    ASSERT_EQ(engine.calls, 1) << "the engine was not called once";
    if (fails) {
      EXPECT_EQ(result["success"], false) << "an empty answer became a result: " << result.dump();
      EXPECT_EQ(result.value("errorMessage", ""), label_of(capability) + "无产出：引擎返回空结果");
      EXPECT_TRUE(srv.requests_to("PUT", "/media").empty()) << "an empty product was uploaded";
    } else {
      EXPECT_EQ(result["success"], true) << result.dump();
      EXPECT_EQ(result.value("content", std::string("(none)")), "");
    }
  });
  EXPECT_GT(failing, 0) << "no mode's row says an empty answer fails";
}

}  // namespace
}  // namespace orvanta::task
