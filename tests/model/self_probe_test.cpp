// The engine self-probe: each engine type's fixed request against a stand-in, the pass rules,
// the time limit, and what the outcome leaves behind (stored result, probe-failed flag, event).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <tuple>

#include <fmt/format.h>

#include "util/text.hpp"
#include "core/state.hpp"
#include "engine/descriptions.hpp"
#include "engine/rapidocr.hpp"
#include "engine/wav.hpp"
#include "engine/llama.hpp"
#include "engine/ports.hpp"
#include "engine/process.hpp"
#include "fakes/engine_fixture.hpp"
#include "fakes/recording_shell.hpp"
#include "fakes/temp_dir.hpp"
#include "model/self_probe.hpp"
#include "util/log.hpp"

namespace orvanta::model::self_probe {
namespace {

namespace fs = std::filesystem;
using engine::EngineType;
using testing::AppFixture;
using namespace std::chrono_literals;

// Builds an instance with its capability slots unfilled and its process not started, so each test
// fills in just the slots it is about. The generation counter comes before the process holder
// because the holder is created around that same counter, not a copy of it.
engine::InstancePtr instance(const std::string& model, EngineType type, std::uint16_t port = 0) {
  auto inst = std::make_shared<engine::EngineInstance>();
  inst->model_id = model;
  inst->engine_type = type;
  inst->port = port;
  inst->generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  inst->process = engine::ProcessHolder::create(inst->generation);
  return inst;
}

struct Doubles {
  struct Chat : engine::ChatExecutor {
    bool asked = false;
    std::optional<std::string> failure;
    std::uint64_t timeout_secs = 0;
    bool called() const { return asked; }
    std::uint64_t timeout() const { return timeout_secs; }
    void fail_with(std::string text) { failure = std::move(text); }
    // The token callback is left unnamed and is not invoked, so a success from this double is a
    // finished answer that delivered no piece.
    util::Task<engine::EngineResult<engine::ChatOutcome>> chat(engine::ChatRequest rq, engine::TokenCallback) override {
      // Set before the failure check, so `called()` is also true for a call that was told to fail.
      asked = true;
      timeout_secs = rq.timeout_secs;
      if (failure) co_return make_err(*failure);
      co_return engine::ChatOutcome{};
    }
  };
  struct Decider : engine::DecisionExecutor {
    // The default is a success holding an empty string, not an error. Tests that set no answer
    // therefore exercise the empty-answer case.
    Result<std::string> answer = std::string();
    std::optional<engine::DecisionRequest> seen;
    bool called() const { return seen.has_value(); }
    // Gives 0 when no request has arrived, so a time-out can be judged only after `called()` is
    // true.
    std::uint64_t timeout() const { return seen ? seen->timeout_secs : 0; }
    void fail_with(std::string text) { answer = err_text(std::move(text)); }
    util::Task<engine::EngineResult<engine::DecisionOutcome>> decide(engine::DecisionRequest rq) override {
      // The request is kept before the answer is looked at, so a failing call can be inspected
      // too. A later call overwrites it, which leaves the last request for the test to read.
      seen = std::move(rq);
      if (!answer.ok()) co_return make_err(answer.error());
      engine::DecisionOutcome out;
      out.content = answer.value();
      co_return out;
    }
  };
  struct Perceiver : engine::MediaPerceiver {
    Result<std::string> answer = std::string();
    std::optional<engine::PerceptionRequest> seen;
    bool called() const { return seen.has_value(); }
    std::uint64_t timeout() const { return seen ? seen->timeout_secs : 0; }
    void fail_with(std::string text) { answer = err_text(std::move(text)); }
    util::Task<engine::EngineResult<std::string>> perceive(engine::PerceptionRequest rq) override {
      seen = std::move(rq);
      if (!answer.ok()) co_return make_err(answer.error());
      co_return answer.value();
    }
  };
  struct Synth : engine::SpeechSynthesizer {
    Result<std::string> answer = std::string();
    std::optional<engine::SynthesisRequest> seen;
    bool called() const { return seen.has_value(); }
    std::uint64_t timeout() const { return seen ? seen->timeout_secs : 0; }
    void fail_with(std::string text) { answer = err_text(std::move(text)); }
    void update_voice_files(const std::vector<engine::ModelFileSpec>&) override {}
    util::Task<engine::EngineResult<engine::SynthesisOutput>> synthesize(engine::SynthesisRequest rq) override {
      seen = std::move(rq);
      if (!answer.ok()) co_return make_err(answer.error());
      engine::SynthesisOutput out;
      out.bytes = answer.value();
      co_return out;
    }
  };
};

// The double of each capability's interface: a capability without one here does not compile.
template <class Interface>
struct DoubleOf;
// Each double is derived from, not aliased, so `std::make_shared<DoubleOf<Interface>>()` gives an
// object that fits the slot of that interface and still shows the recording methods to the test.
template <>
struct DoubleOf<engine::ChatExecutor> : Doubles::Chat {};
template <>
struct DoubleOf<engine::MediaPerceiver> : Doubles::Perceiver {};
template <>
struct DoubleOf<engine::SpeechSynthesizer> : Doubles::Synth {};
template <>
struct DoubleOf<engine::DecisionExecutor> : Doubles::Decider {};

// Every test gets its own application fixture, so stored results and recorded events do not pass
// from one test to the next. `run` blocks until the probe coroutine has ended, so its outcome can
// be read straight afterwards.
struct ProbeTest : ::testing::Test {
  AppFixture fx;
  void run(const engine::InstancePtr& inst) { fx.runtime.block_on(run_self_probe_for(fx.handle(), inst)); }
  // The stored result, the flag and the event agree; gives the stored result.
  SelfProbeResult settled(const engine::InstancePtr& inst) {
    auto stored = fx.state.last_self_probe.get();
    EXPECT_TRUE(stored.has_value());
    // The expectation above does not leave the function, and an ASSERT cannot be used in a
    // function that returns a value. Returning a default result here avoids reading an empty
    // optional.
    if (!stored) return {};
    EXPECT_EQ(inst->probe_failed.load(), !stored->ok);
    auto events = fx.shell.events_named("self-probe-finished");
    EXPECT_FALSE(events.empty());
    // A test may run several probes against one fixture, so the last event is the one that belongs
    // to the stored result. The payload is compared whole: an extra or missing key fails as surely
    // as a wrong value.
    if (!events.empty()) {
      EXPECT_EQ(events.back().payload, (json::json{{"model", inst->model_id},
                                                   {"ok", stored->ok},
                                                   {"firstTokenMs", stored->firstTokenMs},
                                                   {"tokPerSec", stored->tokPerSec}}));
    }
    return *stored;
  }
};

// Wraps a delta in a server-sent event. The doubled braces are fmt's escape for single ones, so
// `{"content":"a"}` becomes `data: {"choices":[{"delta":{"content":"a"},"index":0}]}` followed by
// a blank line.
std::string chunk(std::string_view delta_json) {
  return fmt::format("data: {{\"choices\":[{{\"delta\":{},\"index\":0}}]}}\n\n", delta_json);
}

// --- the pieces the probe counts ----------------------------------------------------------------

// A piece is what the chat capability hands over: lines are read whole (at line feeds, however
// the chunks cut them), and only a non-empty "content" or "reasoning_content" of the first
// choice's delta is a piece.
TEST(ChatPieceTimes, CountsThePiecesTheCapabilityHandsOver) {
  using C = ChatPieceTimes::Clock;
  struct Case {
    std::string stream;
    std::uint64_t pieces;
  };
  // Besides plain pieces, the rows cover a null content beside reasoning text, `data:` with no
  // space after it, a line ending in CR LF, text that is not JSON, and `choices` or `content` of
  // the wrong type. Wrong types count as no piece and do not end the reading with a failure of the
  // test.
  const Case cases[] = {
      {"data: {\"choices\":[{\"delta\":{\"content\":\"Hello\"}}]}\n\n", 1},
      {"data: {\"choices\":[{\"delta\":{\"content\":null,\"reasoning_content\":\"r\"}}]}\n", 1},
      {"data: {\"choices\":[{\"delta\":{\"content\":\"\"}}]}\n", 0},
      {"data: {\"choices\":[{\"delta\":{}}]}\ndata: [DONE]\n\n", 0},
      {"data:[DONE]\ndata: not json\nevent: x\n: comment\n", 0},
      {"data: {\"choices\":[]}\ndata: {\"choices\":{}}\ndata: {\"choices\":[{\"delta\":{\"content\":1}}]}\n", 0},
      {"data:{\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\r\n", 1},
      {chunk(R"({"content":"a"})") + chunk(R"({"content":"b"})") + "data: [DONE]\n\n", 2},
  };
  for (const auto& c : cases) {
    ChatPieceTimes t;
    // The callback drops the text and adds one time for each call. The two expectations below then
    // compare that number and the reader's own `streamed_pieces` with the same figure, so the two
    // counts cannot drift apart.
    const auto outcome = engine::read_chat_stream(c.stream, std::size_t(1) << 20,
                                                  [&](std::string_view, bool) { t.add(C::now()); });
    EXPECT_EQ(t.count, c.pieces) << c.stream;
    EXPECT_EQ(outcome.streamed_pieces, c.pieces) << c.stream;
  }
}

// Made-up time points take the place of a running clock, so the results can be compared exactly.
// The arguments after the pieces are the start of the timing and the end of the answer.
TEST(ChatPieceTimes, ResultTimes) {
  using C = ChatPieceTimes::Clock;
  const C::time_point t0{};
  ChatPieceTimes none;
  auto r = chat_result(none, t0, t0 + 42ms);
  EXPECT_FALSE(r.ok);
  // With no piece to time, the field carries the whole span from start to end, here 42 ms.
  EXPECT_EQ(r.firstTokenMs, 42u);
  EXPECT_EQ(r.tokPerSec, 0.0);

  ChatPieceTimes one;
  one.add(t0 + 120ms);
  r = chat_result(one, t0, t0 + 200ms);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.firstTokenMs, 120u);
  // One piece has no interval to a following one, so the speed is 0. The end of the answer at 200
  // ms is not used in its place.
  EXPECT_EQ(r.tokPerSec, 0.0);

  ChatPieceTimes five;
  five.add(t0 + 100ms);
  // Pieces fall at 100, 225, 350, 475 and 600 ms. The speed is taken between the first and the
  // last of them: 4 / 0.5 s = 8. Measuring to the end of the answer at 1 s would give about 4.4
  // instead.
  for (int i = 1; i <= 4; ++i) five.add(t0 + 100ms + i * 125ms);
  r = chat_result(five, t0, t0 + 1s);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.firstTokenMs, 100u);
  EXPECT_DOUBLE_EQ(r.tokPerSec, 8.0);  // 4 pieces after the first in 0.5 s

  ChatPieceTimes burst;  // all in one instant: the floor of 1 ms
  burst.add(t0 + 1ms);
  burst.add(t0 + 1ms);
  // One piece after the first in 0 ms would divide by zero; with the span raised to 1 ms it is 1 /
  // 0.001 s = 1000.
  EXPECT_DOUBLE_EQ(chat_result(burst, t0, t0 + 2ms).tokPerSec, 1000.0);
}

// --- the chat probe through the llama engine -----------------------------------------------------

// The chat probe through the chat capability a task uses: the llama engine against the fake
// llama-server, one child for the suite, steered per case by its knobs.
class ChatProbeTest : public ProbeTest {
 protected:
  // The child needs a runtime that outlives each test's own `fx`, so the suite keeps a separate
  // fixture for starting and stopping it. `holder_` and `port_` are set only once a start has
  // succeeded, and a filled `holder_` also ends the retry loop.
  static void SetUpTestSuite() {
    owner_ = new AppFixture();
    root_ = new testing::FakeEngineRoot();
    // Another test program may take the chosen port before the child binds it.
    for (int attempt = 0; attempt < 5 && !holder_; ++attempt) {
      const std::uint16_t port = engine::alloc_port();
      auto holder = engine::ProcessHolder::create(std::make_shared<std::atomic<std::uint64_t>>(0));
      auto started = owner_->runtime.block_on(start_on(owner_->handle(), holder, root_->launch_spec(port)));
      if (started.ok()) {
        holder_ = holder;
        port_ = port;
      } else {
        // The failed holder is stopped before its port is given back, so the port is not handed
        // out again while a child may still be using it.
        owner_->runtime.block_on(stop_on(holder));
        engine::release_port(port);
      }
    }
  }
  // The order matters: the child is stopped while the runtime that drives the stop still exists,
  // then the holder is dropped and the port released, and the fixture goes last.
  static void TearDownTestSuite() {
    if (holder_) owner_->runtime.block_on(stop_on(holder_));
    holder_.reset();
    if (port_) engine::release_port(port_);
    delete root_;
    delete owner_;
  }
  void SetUp() override {
    // A failed suite set-up would otherwise count as skipped tests.
    ASSERT_TRUE(holder_) << "the fake engine did not start";
    // The child is shared by the suite, so its knobs are set back to an empty object before each
    // test; otherwise a delay or error status from one test would shape the next.
    root_->set_control(json::json::object());
  }

  // The arguments are taken by value because a coroutine keeps copies of those in its frame, while
  // a reference could dangle across a suspension. The guard `g` lives until the start has been
  // awaited, so the holder stays locked for the whole start.
  static util::Task<Status<>> start_on(core::AppHandle app, engine::SharedProcess h, engine::LaunchSpec launch) {
    auto lock_op = h->lock();
    auto g = co_await std::move(lock_op);
    auto op = g->start(app, launch);
    co_return co_await std::move(op);
  }
  // Takes the same lock as `start_on` and holds it until the stop has finished, so a start and a
  // stop of one holder cannot overlap.
  static util::Task<void> stop_on(engine::SharedProcess h) {
    auto lock_op = h->lock();
    auto g = co_await std::move(lock_op);
    auto op = g->stop();
    co_await std::move(op);
  }

  // A llama instance whose chat capability talks to `port` through the engine process `holder`.
  engine::InstancePtr chat_instance(const std::string& model, std::uint16_t port, engine::SharedProcess holder) {
    auto inst = instance(model, EngineType::LlamaCpp, port);
    // The unstarted holder from `instance` is replaced, so the instance and its llama engine refer
    // to one and the same process. Leaving it would give the instance a process its engine does
    // not use.
    inst->process = holder;
    inst->chat = engine::make_llama_engine(fx.handle(), holder, port);
    return inst;
  }
  engine::InstancePtr chat_instance(const std::string& model) { return chat_instance(model, port_, holder_); }

  // Static members, since the suite set-up runs once while gtest builds a new object for each
  // test. The two raw pointers are owned here, from the suite's set-up to its tear-down.
  static inline AppFixture* owner_ = nullptr;
  static inline testing::FakeEngineRoot* root_ = nullptr;
  static inline engine::SharedProcess holder_;
  static inline std::uint16_t port_ = 0;
};

// One instance serves all the cases, so each run must replace the flag, stored result and event of
// the run before; `settled` checks that after each one.
TEST_F(ChatProbeTest, ResultsAndFailureTexts) {
  auto inst = chat_instance("qwen");
  struct Case {
    const char* name;
    json::json knobs;
    bool ok;
    bool rate;            // a speed from two pieces on
    // Compared as the start of the message, so `stream: ` pins the probe's prefix and leaves the
    // transport's own wording open.
    std::string warning;  // the probe's error, or none
  };
  // The first two rows differ in speed because one piece gives no interval while two reasoning
  // pieces do. The third ends properly but brings no piece: it fails the probe without an error
  // text, unlike the two rows after it.
  const Case cases[] = {
      {"a piece cut across writes counts once", {{"tokens", {"Cat"}}, {"write_size", 7}}, true, false, ""},
      {"reasoning pieces count", {{"tokens", json::json::array()}, {"reasoning", {"think", "ing"}}}, true, true, ""},
      {"an answer without a piece", {{"tokens", json::json::array()}, {"final", "none"}}, false, false, ""},
      {"a stream that broke off", {{"tokens", json::json::array()}, {"break_after", 0}}, false, false, "stream: "},
      {"an error status", {{"chat_status", 500}, {"error_body", "boom"}}, false, false,
       "llama-server HTTP 500 Internal Server Error"},
  };
  for (const auto& c : cases) {
    root_->set_control(c.knobs);
    // A new capture for each case, so a line logged by an earlier case cannot satisfy this one.
    log::Capture cap;
    run(inst);
    auto r = settled(inst);
    EXPECT_EQ(r.ok, c.ok) << c.name;
    EXPECT_EQ(r.tokPerSec > 0.0, c.rate) << c.name;
    EXPECT_TRUE(cap.contains(fmt::format("engine=llama_cpp ok={}", c.ok ? "true" : "false"))) << c.name;
    // There are two ways to fail. An answer without a piece is logged as `ok=false` and nothing
    // more, while an error also writes a "self probe failed" line with its cause.
    if (c.warning.empty()) {
      EXPECT_FALSE(cap.contains("self probe failed")) << c.name;
    } else {
      EXPECT_TRUE(cap.contains("self probe failed: engine=llama_cpp model=qwen: " + c.warning)) << c.name;
      // An error leaves the time at 0, whereas a finished answer without a piece keeps its
      // measured time.
      EXPECT_EQ(r.firstTokenMs, 0u) << c.name;
    }
  }
  // Only the fixed request went out, as built.
  for (const auto& rq : root_->request_records()) {
    if (rq["path"] != "/v1/chat/completions") continue;
    // The body is parsed before the comparison, so key order and spacing do not matter, but a
    // changed value or an added field does.
    EXPECT_EQ(json::json::parse(rq["body"].get<std::string>()),
              (json::json{{"messages", json::json::array({{{"role", "user"}, {"content", "将下面的词翻译成英语：猫"}}})},
                          {"max_tokens", 16},
                          {"stream", true},
                          {"temperature", 0.0}}));
  }
}

// Waiting for the response head must not count as time to the first token. The delay is put before
// the head in the first run and after it in the second, so the two bounds together fix where
// timing starts.
TEST_F(ChatProbeTest, TimesFromTheResponseHead) {
  auto inst = chat_instance("qwen");
  // The first piece follows the head at once, however long the head took.
  root_->set_control({{"tokens", {"Cat"}}, {"head_delay_ms", 600}});
  run(inst);
  auto r = settled(inst);
  EXPECT_TRUE(r.ok);
  // Timing from the sending of the request would give at least the 600 ms head delay.
  EXPECT_LT(r.firstTokenMs, 600u);
  // An answer without a piece fails with the time from its head to its end.
  root_->set_control({{"tokens", json::json::array()}, {"final", "none"}, {"chunk_delay_ms", 40}});
  run(inst);
  r = settled(inst);
  EXPECT_FALSE(r.ok);
  // The 40 ms delay comes after the head, so it has to show in the result.
  EXPECT_GE(r.firstTokenMs, 40u);
}

TEST_F(ChatProbeTest, LimitAbandonsTheProbe) {
  // The 10 s limit passes in 10 ms of real time.
  auto clock = std::make_shared<util::TestClock>(0.001);
  util::set_clock(clock);
  // The destructor puts the normal clock back however the test is left, even by an exception. A
  // clock left at this speed would make the limits of later tests pass a thousand times too soon.
  struct Restore {
    ~Restore() { util::set_clock(nullptr); }
  } restore;
  root_->set_control({{"head_delay_ms", 60000}});
  auto inst = chat_instance("slow");
  // Starting from false shows that the flag found true below was set by the abandoned probe
  // itself.
  inst->probe_failed = false;
  log::Capture cap;
  run(inst);
  auto r = settled(inst);
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(inst->probe_failed.load());
  EXPECT_TRUE(cap.contains("self probe timed out (10s): engine=llama_cpp model=slow"));
}

TEST_F(ChatProbeTest, RequestFailures) {
  struct Case {
    const char* name;
    engine::InstancePtr inst;
    std::string warning;
  };
  // It has the port of the running child but an empty chat slot, so the failure comes from the
  // missing capability and not from the connection.
  auto no_chat = instance("gone", EngineType::LlamaCpp, port_);
  // This holder is paired with the live port below. A request sent there would be answered, so the
  // "not ready" error has to come from the state of the process.
  auto not_started = engine::ProcessHolder::create(std::make_shared<std::atomic<std::uint64_t>>(0));
  const Case cases[] = {
      {"nothing listening", chat_instance("gone", 1, holder_), "request: [engine-unhealthy] 引擎连接失败: "},
      {"no engine process", chat_instance("gone", port_, not_started), "request: llama-server not ready"},
      {"no chat capability", no_chat, "实例无对话能力"},
  };
  for (const auto& c : cases) {
    log::Capture cap;
    run(c.inst);
    EXPECT_FALSE(settled(c.inst).ok) << c.name;
    EXPECT_TRUE(cap.contains("self probe failed: engine=llama_cpp model=gone: " + c.warning)) << c.name;
  }
}

// --- decisions -----------------------------------------------------------------------------------

TEST(DecisionAnswers, PassRules) {
  struct Case {
    std::string answers;
    std::optional<std::string> error;
  };
  // Both ends of the range pass, and the third row shows that `type` is not required. A number
  // written as a string counts as missing, not as out of range, and an array at the top level is
  // handled as a missing answer too.
  const Case cases[] = {
      {R"({"probe":{"type":"noul","noul":0}})", std::nullopt},
      {R"({"probe":{"type":"noul","noul":1}})", std::nullopt},
      {R"({"probe":{"noul":0.5}})", std::nullopt},
      {R"({"probe":{"noul":1.5}})", "noul out of range: 1.5"},
      {R"({"probe":{"noul":-0.25}})", "noul out of range: -0.25"},
      {R"({"probe":{"noul":"0.5"}})", "answers missing probe.noul"},
      {R"({"other":{"noul":0.5}})", "answers missing probe.noul"},
      {R"([1])", "answers missing probe.noul"},
  };
  for (const auto& c : cases) {
    // The 7 stands for the elapsed milliseconds of the call and must come back as `firstTokenMs`
    // when the answer passes.
    auto r = judge_decision_answers(c.answers, 7);
    if (c.error) {
      // ASSERT and not EXPECT, because the next line reads the error, which a successful result
      // does not have.
      ASSERT_FALSE(r.ok()) << c.answers;
      EXPECT_EQ(r.error(), *c.error);
    } else {
      ASSERT_TRUE(r.ok()) << c.answers << ": " << r.error();
      EXPECT_EQ(r->firstTokenMs, 7u);
      EXPECT_TRUE(r->ok);
    }
  }
  auto bad = judge_decision_answers("{oops", 0);
  ASSERT_FALSE(bad.ok());
  // Only the prefix is pinned; what follows it is the detail of the parse failure.
  EXPECT_TRUE(bad.error().starts_with("answers not json: "));
}

TEST_F(ProbeTest, DecisionProbeAsksTheFixedQuestion) {
  auto inst = instance("judge", EngineType::LlamaCpp);
  auto decider = std::make_shared<Doubles::Decider>();
  // The decider is the one slot filled on this llama instance, so the probe has to go through it
  // although the chat slot is empty.
  inst->decider = decider;
  decider->answer = std::string(R"({"probe":{"noul":1,"type":"noul"}})");
  run(inst);
  EXPECT_TRUE(settled(inst).ok);
  // Stops the test here if no request arrived, since the lines below dereference `seen`.
  ASSERT_TRUE(decider->seen);
  EXPECT_EQ(decider->seen->state, (json::json{{"probe", 1}}));
  EXPECT_EQ(decider->seen->timeout_secs, 10u);
  ASSERT_EQ(decider->seen->questions.size(), 1u);
  const auto& q = decider->seen->questions.at("probe");
  EXPECT_EQ(q.type, "noul");
  EXPECT_EQ(q.instructions, json::json("Is the probe state healthy?"));
  EXPECT_FALSE(q.criteria.has_value());

  // The same instance now goes from passing to failing, so `settled` also proves that the flag
  // follows the latest run. The error text gains the prefix `decide: ` on its way to the log.
  decider->answer = err_text("head missing");
  log::Capture cap;
  run(inst);
  EXPECT_FALSE(settled(inst).ok);
  EXPECT_TRUE(cap.contains("self probe failed: engine=llama_cpp model=judge: decide: head missing"));
}

// --- OCR -----------------------------------------------------------------------------------------

TEST_F(ProbeTest, OcrProbeReadsTheImageThroughThePerceiver) {
  auto inst = instance("ocr", EngineType::RapidocrOnnx);
  log::Capture cap;
  // The first run happens with no perceiver in the slot: the probe must report the missing
  // capability and not call through a null pointer.
  run(inst);
  EXPECT_TRUE(cap.contains("self probe failed: engine=rapidocr_onnx model=ocr: 实例无感知能力"));
  auto perceiver = std::make_shared<Doubles::Perceiver>();
  inst->perceiver = perceiver;
  struct Case {
    Result<std::string> answer;
    std::string warning;
  };
  // Recognised text passes whether or not it is empty, so the probe tests that the engine answers,
  // not what it reads. Errors are logged with the engine's text and no prefix added.
  const Case cases[] = {
      {std::string(""), ""},  // the blank image: no text found
      {std::string("猫"), ""},
      {err_text("rapidocr HTTP 503 Service Unavailable: busy"), "rapidocr HTTP 503 Service Unavailable: busy"},
      {err_text("rapidocr sidecar not ready"), "rapidocr sidecar not ready"},
  };
  for (const auto& c : cases) {
    perceiver->answer = c.answer;
    log::Capture cap2;
    run(inst);
    EXPECT_EQ(settled(inst).ok, c.warning.empty());
    if (!c.warning.empty()) {
      EXPECT_TRUE(cap2.contains("self probe failed: engine=rapidocr_onnx model=ocr: " + c.warning)) << c.warning;
    }
  }
  ASSERT_TRUE(perceiver->seen);
  EXPECT_EQ(perceiver->seen->media, probe_png());
  EXPECT_EQ(perceiver->seen->format, "png");
  // Ties the probe to the engine: if the engine stopped accepting this format, the built-in image
  // could no longer be used to probe it.
  EXPECT_TRUE(engine::RapidOcrEngine::accepts_format(perceiver->seen->format));
  EXPECT_EQ(perceiver->seen->model, "ocr");
  EXPECT_EQ(perceiver->seen->timeout_secs, 10u);
  // These optional fields stay unset, so the probe is not tied to a task and leaves the prompt and
  // token limit open.
  EXPECT_FALSE(perceiver->seen->task_id || perceiver->seen->prompt || perceiver->seen->max_tokens);
}

// --- the capability probes -----------------------------------------------------------------------

TEST_F(ProbeTest, SpeechRecognitionProbe) {
  auto inst = instance("asr", EngineType::CrispasrCpp);
  log::Capture cap;
  run(inst);
  EXPECT_TRUE(cap.contains("self probe failed: engine=crispasr_cpp model=asr: 实例无感知能力"));
  auto perceiver = std::make_shared<Doubles::Perceiver>();
  inst->perceiver = perceiver;
  struct Case {
    Result<std::string> answer;
    std::string warning;
  };
  // Unlike the OCR probe, this one needs output that parses as JSON. An empty list of segments
  // passes, while empty output and the bare word `segments` each fail with their own text.
  const Case cases[] = {
      {std::string("{\"segments\":[]}"), ""},
      {std::string(""), "crispasr 探测输出为空"},
      {std::string("segments"), "crispasr 探测输出非 JSON: "},
      {err_text("crispasr 退出码 1（详见 crispasr.log）"), "crispasr 退出码 1（详见 crispasr.log）"},
  };
  for (const auto& c : cases) {
    perceiver->answer = c.answer;
    log::Capture cap2;
    run(inst);
    EXPECT_EQ(settled(inst).ok, c.warning.empty());
    if (!c.warning.empty()) {
      EXPECT_TRUE(cap2.contains("model=asr: " + c.warning)) << c.warning;
    }
  }
  ASSERT_TRUE(perceiver->seen);
  EXPECT_EQ(perceiver->seen->media, probe_wav());
  EXPECT_EQ(perceiver->seen->format, "wav");
  EXPECT_EQ(perceiver->seen->model, "asr");
  // The request's 170 s ends 10 s before the 180 s probe limit for this engine type, which leaves
  // time for the engine's own error to be reported.
  EXPECT_EQ(perceiver->seen->timeout_secs, 170u);
  EXPECT_FALSE(perceiver->seen->task_id || perceiver->seen->prompt || perceiver->seen->max_tokens);
}

TEST_F(ProbeTest, SynthesisProbes) {
  auto tts = instance("tts", EngineType::AudioCpp);
  auto speech = std::make_shared<Doubles::Synth>();
  tts->synthesizer = speech;
  speech->answer = std::string();  // no audio fails, as the capability's row says
  run(tts);
  EXPECT_FALSE(settled(tts).ok);
  // Four bytes are enough to pass: the probe asks for output that is not empty and does not decode
  // the audio.
  speech->answer = std::string("RIFF", 4);
  run(tts);
  EXPECT_TRUE(settled(tts).ok);
  EXPECT_EQ(speech->seen->text, "你好");
  EXPECT_EQ(speech->seen->voice, "default");
  EXPECT_EQ(speech->seen->timeout_secs, 10u);
  EXPECT_TRUE(speech->seen->options.empty());

  // Image generation goes through the same synthesizer slot as speech, so the same double serves.
  // What differs is the fixed request and the text logged for an empty product.
  auto img = instance("sd", EngineType::SdCpp);
  auto painter = std::make_shared<Doubles::Synth>();
  img->synthesizer = painter;
  painter->answer = std::string();
  log::Capture cap;
  run(img);
  EXPECT_FALSE(settled(img).ok);
  EXPECT_TRUE(cap.contains("self probe failed: engine=sd_cpp model=sd: sd 探测产物为空"));
  EXPECT_EQ(painter->seen->text, "一只戴眼镜的橘猫在看书，手绘插画风格");
  // The whole map is compared, so an option added to the probe's request has to be added here as
  // well.
  EXPECT_EQ(painter->seen->options, (std::map<std::string, std::string>{{"height", "256"}, {"steps", "4"}, {"width", "256"}}));
  // The request's 300 s stays below the 360 s probe limit for this engine type.
  EXPECT_EQ(painter->seen->timeout_secs, 300u);
  EXPECT_FALSE(painter->seen->task_id || painter->seen->init_image);

  // The length is given explicitly, so the string holds exactly these 8 bytes.
  painter->answer = std::string("\x89PNG\r\n\x1a\n", 8);
  run(img);
  EXPECT_TRUE(settled(img).ok);
  // The run before left the flag set, so this shows that a passing probe clears it again.
  EXPECT_FALSE(img->probe_failed.load());
}

// Whatever the engine, its probe reaches it through one of the capabilities its kind names,
// whichever of its slots are filled: with every slot filled, and with each one left empty in turn
// (a llama instance with or without its decision engine, say). It calls one capability, or none
// when the kind names only the empty one.
TEST_F(ProbeTest, EachKindCallsTheCapabilitiesItNames) {
  using engine::Capability;
  // The leading `nullopt` stands for the round in which every slot is filled; the entries after it
  // each name the one slot to leave out.
  std::vector<std::optional<Capability>> empties = {std::nullopt};
  for (auto c : engine::kAllCapabilities) empties.emplace_back(c);
  for (auto type : EngineType::all()) {
    const auto named = engine::probe_capabilities(engine::describe(type).probe.kind);
    for (auto empty : empties) {
      SCOPED_TRACE(fmt::format("{}, empty slot {}", EngineType(type).as_str(),
                               empty ? engine::capability_name(*empty) : "none"));
      auto inst = instance("m", type);
      std::vector<std::pair<Capability, std::function<bool()>>> calls;
      engine::for_each_capability([&](const auto& row) {
        // A capability compared with an empty optional is unequal, so in the `nullopt` round no
        // slot is skipped.
        if (row.capability == empty) return;
        // `row` is a const reference, and a reference type has no nested `Interface`, so the
        // reference and const are stripped before the double is looked up.
        auto fake = std::make_shared<DoubleOf<typename std::remove_cvref_t<decltype(row)>::Interface>>();
        (*inst).*row.slot = fake;
        // The slot sees the double through its interface, which has no `called()`. The closure
        // keeps the concrete type, and shares ownership, so the question can still be asked after
        // the run.
        calls.emplace_back(row.capability, [fake] { return fake->called(); });
      });
      run(inst);
      int called = 0;
      for (const auto& [c, was] : calls) {
        if (!was()) continue;
        ++called;
        EXPECT_TRUE(named.has(c)) << "called capability " << engine::capability_name(c);
      }
      // True when the kind names at least one capability whose slot is filled. For a kind that
      // names two, leaving one out still expects one call; for a kind that names one, leaving that
      // one out expects none.
      const bool reachable = std::any_of(engine::kAllCapabilities.begin(), engine::kAllCapabilities.end(),
                                         [&](Capability c) { return named.has(c) && c != empty; });
      EXPECT_EQ(called, reachable ? 1 : 0);
    }
  }
}

// Whatever the engine, a probe whose capability fails fails too, with the engine's text: the
// verdict comes from the capability's own result, never from the probe's code alone.
TEST_F(ProbeTest, EachKindFailsWhenItsCapabilityFails) {
  for (auto type : EngineType::all()) {
    SCOPED_TRACE(EngineType(type).as_str());
    auto inst = instance("m", type);
    engine::for_each_capability([&](const auto& row) {
      auto fake = std::make_shared<DoubleOf<typename std::remove_cvref_t<decltype(row)>::Interface>>();
      // The text is set on the double in every slot, so the test does not need to know which
      // capability this engine's probe will choose.
      fake->fail_with("引擎运行失败（测试）");
      (*inst).*row.slot = fake;
    });
    log::Capture cap;
    run(inst);
    EXPECT_FALSE(settled(inst).ok);
    // Searched for as a part of the log, since some probes put a prefix such as `decide: ` before
    // the engine's text.
    EXPECT_TRUE(cap.contains("引擎运行失败（测试）"));
  }
}

// Whatever the engine, the request its probe sends runs under a time-out of its own within the
// row's probe limit, so the engine's failure comes back with its text before the limit abandons
// the probe; and where the row of the capability it calls says an empty answer fails, an empty
// answer fails the probe, also from a slot the house did not judge (these doubles).
TEST_F(ProbeTest, EachProbesRequestKeepsWithinItsRowsLimitAndFailsAnEmptyAnswerItsRowRefuses) {
  for (auto type : EngineType::all()) {
    SCOPED_TRACE(EngineType(type).as_str());
    auto inst = instance("m", type);
    // For each double, its capability and two closures, read after the run: whether it was called
    // and which time-out the request carried.
    std::vector<std::tuple<engine::Capability, std::function<bool()>, std::function<std::uint64_t()>>> doubles;
    engine::for_each_capability([&](const auto& row) {
      auto fake = std::make_shared<DoubleOf<typename std::remove_cvref_t<decltype(row)>::Interface>>();
      (*inst).*row.slot = fake;
      doubles.emplace_back(row.capability, [fake] { return fake->called(); }, [fake] { return fake->timeout(); });
    });
    run(inst);
    // The doubles keep their default answers, so this is the verdict on an empty answer.
    const bool ok = settled(inst).ok;
    const auto limit = static_cast<std::uint64_t>(probe_limit(type).count());
    for (const auto& [c, called, timeout] : doubles) {
      // A double that was not called reports a time-out of 0, which would wrongly fail the first
      // expectation below.
      if (!called()) continue;
      SCOPED_TRACE(std::string(engine::capability_name(c)));
      EXPECT_GT(timeout(), 0u) << "the probe's request has no time-out";
      EXPECT_LE(timeout(), limit) << "the probe's request outlives the row's probe limit";
      // Checked in one direction only: where the row lets an empty answer pass, the probe may
      // still fail it for a rule of its own, as an empty decision is not valid JSON.
      if (engine::empty_answer_of(c) == engine::EmptyAnswer::Fails) {
        EXPECT_FALSE(ok) << "an empty answer passed the probe, while the capability's row says it fails";
      }
    }
  }
}

// Every engine type's probe limit, one line a type: a type without its line fails by name. The
// table is a constant of this test, so no line of it can read the row it checks.
TEST(ProbeLimits, ByEngineType) {
  constexpr std::pair<EngineType::Value, std::chrono::seconds> kLimits[] = {
      {EngineType::LlamaCpp, 10s},     {EngineType::AudioCpp, 10s}, {EngineType::RapidocrOnnx, 10s},
      {EngineType::CrispasrCpp, 180s}, {EngineType::SdCpp, 360s},
  };
  for (auto value : EngineType::all()) {
    const EngineType type(value);
    // Searched by value and not by position, so the order of the table does not matter.
    const auto want = std::find_if(std::begin(kLimits), std::end(kLimits), [&](const auto& l) { return l.first == value; });
    if (want == std::end(kLimits)) {
      ADD_FAILURE() << "engine " << type.as_str() << " has no line in this test's table of probe limits";
      // Skips the comparison, which would dereference the end of the table, and goes on to the
      // remaining types so one run names every type without a line.
      continue;
    }
    EXPECT_EQ(probe_limit(type), want->second) << type.as_str();
  }
}

// --- the built-in inputs -------------------------------------------------------------------------

TEST(ProbeInputs, WavIsFiveQuietSeconds) {
  const std::string& w = probe_wav();
  // 160044 = 44 bytes of header + 5 s × 32000 bytes a second, which is 16000 samples of two bytes
  // each.
  EXPECT_EQ(w.size(), 160044u);
  EXPECT_EQ(engine::wav_duration_sec(w), 5u);
  int peak = 0;
  // Starts after the 44-byte header and takes two bytes at a time; the test on `i + 1` keeps the
  // second byte of a pair inside the string.
  for (std::size_t i = 44; i + 1 < w.size(); i += 2) {
    // The low byte comes first. Without the casts to unsigned char, a byte from 0x80 up could be
    // sign-extended and overwrite the high byte. The pair FF FF gives 0xFFFF, which is −1 as a
    // 16-bit sample.
    const auto s = static_cast<std::int16_t>(static_cast<unsigned char>(w[i]) | (static_cast<unsigned char>(w[i + 1]) << 8));
    peak = std::max(peak, std::abs(static_cast<int>(s)));
  }
  // The bounds are 3276.7 and about 3932, so the loudest sample must lie between 3277 and 3932:
  // quiet, but not silence.
  EXPECT_GT(peak, 32767 * 0.10);
  EXPECT_LT(peak, 32767 * 0.12);
}

TEST(ProbeInputs, PngDecodesToA64By64GreySquare) {
  // An independent decoder reads it: python's zlib, with the chunk CRCs checked.
  testing::TempDir tmp;
  const fs::path p = tmp.path() / "probe.png";
  { std::ofstream(p, std::ios::binary) << probe_png(); }
  // The script steps from chunk to chunk by 12 + n bytes: length, type and CRC take 4 each, around
  // n bytes of data. The header must say 64 by 64, 8 bits, greyscale. The unpacked data must be 64
  // rows of one filter byte 0 and 64 pixels of 0xF0, 4160 bytes in all.
  const std::string script =
      "import struct,sys,zlib\n"
      "d=open(sys.argv[1],'rb').read()\n"
      "assert d[:8]==b'\\x89PNG\\r\\n\\x1a\\n'\n"
      "i=8;idat=b'';hdr=None\n"
      "while i<len(d):\n"
      "  n,=struct.unpack('>I',d[i:i+4]);t=d[i+4:i+8];b=d[i+8:i+8+n]\n"
      "  assert struct.unpack('>I',d[i+8+n:i+12+n])[0]==zlib.crc32(t+b)\n"
      "  if t==b'IHDR':hdr=struct.unpack('>IIBBBBB',b)\n"
      "  if t==b'IDAT':idat+=b\n"
      "  i+=12+n\n"
      "assert hdr==(64,64,8,0,0,0,0),hdr\n"
      "raw=zlib.decompress(idat)\n"
      "assert raw==(b'\\x00'+b'\\xf0'*64)*64\n"
      "print('ok')\n";
  const fs::path py = tmp.path() / "check.py";
  { std::ofstream(py) << script; }
  // Standard error is joined to the output, so a failed Python assertion appears in `out` and in
  // the test's message.
  FILE* f = ::popen(("python3 " + py.string() + " " + p.string() + " 2>&1").c_str(), "r");
  ASSERT_NE(f, nullptr);
  char buf[512] = {};
  std::string out;
  while (std::fgets(buf, sizeof buf, f)) out += buf;
  // A failed assertion makes Python exit with a non-zero status, which `pclose` passes on. It also
  // waits for the child to end, so the temporary directory is not removed while the script is
  // running.
  EXPECT_EQ(::pclose(f), 0) << out;
  EXPECT_EQ(out, "ok\n");
}

}  // namespace
}  // namespace orvanta::model::self_probe
