// One execution per task, driven through the entry with a scripted chat engine: the order of
// what goes out, the time-outs, the calibration sample, the breaker, the counters and the gate.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "core/state.hpp"
#include "engine/registry.hpp"
#include "inference/gate.hpp"
#include "inference/memory_budget.hpp"
#include "fakes/file_server.hpp"
#include "fakes/recording_shell.hpp"
#include "support.hpp"
#include "task/autoregressive.hpp"
#include "task/entry.hpp"
#include "task/execution.hpp"
#include "task/holding.hpp"
#include "task/hooks.hpp"
#include "util/async.hpp"
#include "util/http.hpp"
#include "util/log.hpp"

namespace orvanta::task {
namespace {

using namespace std::chrono_literals;

// A chat engine that hands out scripted pieces and outcome, and can hold a call open.
class ScriptedChat final : public engine::ChatExecutor {
 public:
  std::vector<std::pair<std::string, bool>> pieces;
  engine::EngineResult<engine::ChatOutcome> answer = engine::ChatOutcome{};
  std::atomic<bool> hold{false};
  std::atomic<int> entered{0};
  util::Notify resume;
  // Called with the task's id once a held call resumes.
  std::function<void(const std::string&)> on_resume;

  util::Task<engine::EngineResult<engine::ChatOutcome>> chat(engine::ChatRequest rq, engine::TokenCallback on_token) override {
    {
      std::lock_guard g(mu_);
      seen_.push_back(rq);
    }
    entered.fetch_add(1);
    for (const auto& [p, r] : pieces) on_token(p, r);
    if (hold.load()) {
      auto op = resume.notified();
      co_await std::move(op);
      if (on_resume) on_resume(rq.task_id);
    }
    co_return answer;
  }
  std::vector<engine::ChatRequest> seen() const {
    std::lock_guard g(mu_);
    return seen_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<engine::ChatRequest> seen_;
};

// A perceiver that counts the calls inside it and can hold them there.
class HeldPerceiver final : public engine::MediaPerceiver {
 public:
  std::atomic<bool> hold{true};
  std::atomic<int> inside{0};
  std::atomic<int> most_inside{0};
  util::Notify resume;
  util::Task<engine::EngineResult<std::string>> perceive(engine::PerceptionRequest) override {
    const int now = inside.fetch_add(1) + 1;
    for (int most = most_inside.load(); now > most && !most_inside.compare_exchange_weak(most, now);) {
    }
    // The ticket before the look, so a release that lands in between is not lost.
    const auto ticket = resume.ticket();
    if (hold.load()) {
      auto op = resume.notified(ticket);
      co_await std::move(op);
    }
    inside.fetch_sub(1);
    co_return std::string("图中是一只猫");
  }
};

// A perceiver for the tests whose perception tasks never get to run.
class UnusedPerceiver final : public engine::MediaPerceiver {
 public:
  util::Task<engine::EngineResult<std::string>> perceive(engine::PerceptionRequest) override { co_return std::string(); }
};

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return f();
}

class TaskExecutionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    inst_ = std::make_shared<engine::EngineInstance>();
    inst_->model_id = "m";
    inst_->engine_type = engine::EngineType::LlamaCpp;
    inst_->generation = std::make_shared<std::atomic<std::uint64_t>>(0);
    inst_->process = engine::ProcessHolder::create(inst_->generation);
    inst_->gate = inference::ConcurrencyGate::create(4);
    inst_->calibrator = inference::ThroughputCalibrator::create(50.0, 0.5);
    inst_->chat = chat_;
    ASSERT_TRUE(engine::registry_insert(app(), inst_).ok());
  }

  core::AppHandle app() { return fx_.handle(); }

  void send_chat(const std::string& id, std::string_view extra = "") {
    send_chat_of(id, R"([{"role":"user","content":"hi"}])", extra);
  }
  void send_chat_of(const std::string& id, std::string_view messages, std::string_view extra = "") {
    handle_task(app(), json::parse(chat_frame(id, messages, extra)).value());
  }
  static std::string chat_frame(const std::string& id, std::string_view messages, std::string_view extra = "") {
    return R"({"type":"task","inferenceMode":"autoregressive","inferenceId":")" + id +
           R"(","model":"m","messages":)" + std::string(messages) + R"(,"maxTokens":64,)"
           R"("temperature":0.5,"cachePrompt":false,"nKeep":0)" +
           std::string(extra) + "}";
  }
  // What the chat task of send_chat(id) holds while it runs, as the memory budget counts it: what
  // it builds, and the output bound of its engine (llama.cpp's), which the execution holds.
  static std::uint64_t chat_need(const std::string& id) {
    auto task = TaskMessage::deserialize(json::parse(chat_frame(id, R"([{"role":"user","content":"hi"}])")).value());
    EXPECT_TRUE(task.ok());
    return task.ok() ? running_bytes(task.value(), 0) + engine_output_bytes(engine::EngineType::LlamaCpp) : 0;
  }
  // The memory budget of a machine with `total` bytes, in place of this machine's.
  std::shared_ptr<inference::MemoryBudget> budget_of_machine(std::uint64_t total) {
    auto budget = inference::MemoryBudget::for_machine(total);
    fx_.state.memory_budget.set(budget);
    return budget;
  }

  static engine::ChatOutcome outcome(std::uint32_t pieces, std::uint32_t completion = 3, double predicted_ms = 40) {
    engine::ChatOutcome c;
    c.content = "abc";
    c.prompt_ms = 12.5;
    c.predicted_ms = predicted_ms;
    c.prompt_tokens = 8;
    c.completion_tokens = completion;
    c.streamed_pieces = pieces;
    return c;
  }

  testing::AppFixture fx_;
  testing::LinkQueue link_{fx_.state};
  std::shared_ptr<ScriptedChat> chat_ = std::make_shared<ScriptedChat>();
  engine::InstancePtr inst_;
};

TEST_F(TaskExecutionTest, PiecesGoOutNumberedThenTheClosingPieceThenTheResult) {
  chat_->pieces = {{"a", false}, {"想", true}, {"c", false}};
  chat_->answer = outcome(3);
  send_chat("t1");
  auto msgs = link_.until_result();
  ASSERT_EQ(msgs.size(), 5u);
  for (std::uint32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(msgs[i]["type"], "token_stream");
    EXPECT_EQ(msgs[i]["index"], i + 1);
    EXPECT_EQ(msgs[i]["isLast"], false);
    EXPECT_EQ(msgs[i].contains("reasoning"), i == 1);
  }
  EXPECT_EQ(msgs[1]["token"], "想");
  EXPECT_EQ(json::dump(msgs[3]), R"({"index":4,"inferenceId":"t1","isLast":true,"token":"","type":"token_stream"})");
  const json::json& r = msgs[4];
  EXPECT_EQ(r["success"], true);
  EXPECT_EQ(r["content"], "abc");
  EXPECT_EQ(r["promptMs"], 12);
  EXPECT_EQ(r["predictedMs"], 40);
  EXPECT_EQ(r["promptTokens"], 8);
  EXPECT_EQ(r["completionTokens"], 3);
  EXPECT_EQ(r["runConcurrency"], 1);  // a lone task counts itself
  EXPECT_FALSE(r.contains("errorCode"));

  // Nothing streamed: no token_stream at all, only the result.
  chat_->pieces.clear();
  chat_->answer = outcome(0);
  send_chat("t2");
  auto none = link_.until_result();
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0]["success"], true);
}

TEST_F(TaskExecutionTest, ChatRequestCarriesTheBodyAndTheTimeOut) {
  chat_->answer = outcome(0);
  send_chat("t1", R"(,"topP":0.9,"topK":40,"repeatPenalty":1.1,"enableThinking":true)");
  link_.until_result();
  fx_.state.inference_timeout_sec.set(60);
  send_chat("t2");
  link_.until_result();
  // A time-out too large for milliseconds stays a (long) time-out.
  fx_.state.inference_timeout_sec.set(std::numeric_limits<std::uint64_t>::max() - 3);
  send_chat("t3");
  link_.until_result();

  auto seen = chat_->seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].task_id, "t1");
  EXPECT_EQ(seen[0].timeout_secs, 130u);
  EXPECT_EQ(json::dump(seen[0].body),
            R"({"cache_prompt":false,"chat_template_kwargs":{"enable_thinking":true},"max_tokens":64,)"
            R"("messages":[{"content":"hi","role":"user"}],"model":"m","n_keep":0,"repeat_penalty":1.1,"stream":true,)"
            R"("temperature":0.5,"timings_per_token":false,"top_k":40,"top_p":0.9})");
  EXPECT_EQ(seen[1].timeout_secs, 70u);
  EXPECT_EQ(json::dump(seen[1].body),
            R"({"cache_prompt":false,"max_tokens":64,"messages":[{"content":"hi","role":"user"}],"model":"m",)"
            R"("n_keep":0,"stream":true,"temperature":0.5,"timings_per_token":false})");
  EXPECT_EQ(seen[2].timeout_secs, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(util::timeout_from_secs(seen[2].timeout_secs), util::kMaxTimeout);
  EXPECT_EQ(util::timeout_from_secs(std::numeric_limits<std::int64_t>::max() / 1000), util::kMaxTimeout);
  EXPECT_EQ(util::timeout_from_secs(130), 130000ms);
}

// A running chat task holds its payload once: the request takes the task's messages over, so a
// large prompt is not kept a second time in the task record while the engine generates.
TEST_F(TaskExecutionTest, TheRequestTakesTheMessagesOver) {
  chat_->answer = outcome(0);
  const json::json messages = json::json::array({{{"role", "user"}, {"content", std::string(4096, 'p')}}});
  AutoregressiveTask t;
  t.inference_id = "big";
  t.model = "m";
  t.messages = messages;
  PieceStream pieces(app(), t.inference_id);
  auto done = fx_.runtime.block_on(autoregressive::run(*chat_, t, 30, {}, pieces));
  EXPECT_TRUE(done.success);
  EXPECT_TRUE(t.messages.is_null());
  ASSERT_EQ(chat_->seen().size(), 1u);
  EXPECT_EQ(chat_->seen()[0].body["messages"], messages);
}

TEST(TaskTimeoutTest, MediaKindsTakeTheOptionOrTheModelsTimeOut) {
  struct Case {
    std::optional<std::string> option;
    std::int32_t model_secs;
    std::uint64_t want;
  };
  const Case cases[] = {
      {"45", 100, 45},       {"+45", -1, 45},     {"0", 100, 130},   {"-5", 100, 130},
      {"4.5", 100, 130},     {"abc", -1, 330},    {"", 0, 330},      {std::nullopt, -1, 330},
      {std::nullopt, 0, 330}, {std::nullopt, 100, 130},
      {"18446744073709551615", 1, 18446744073709551615ull}, {"18446744073709551616", 1, 31},
  };
  for (const Case& c : cases) {
    RecordOptions<PerceptionTask>::Map values{{"prompt", "x"}};
    if (c.option) values["timeoutSec"] = *c.option;
    const std::optional<RecordOptions<PerceptionTask>> options = RecordOptions<PerceptionTask>(values);
    EXPECT_EQ(perception_timeout_secs(options, c.model_secs), c.want) << c.option.value_or("(none)");
  }
  EXPECT_EQ(perception_timeout_secs(std::nullopt, 100), 130u);
  EXPECT_EQ(media_timeout_secs(-1), 330u);
  EXPECT_EQ(media_timeout_secs(100), 130u);
}

TEST_F(TaskExecutionTest, OnlyLongEnoughGenerationsCalibrate) {
  struct Case {
    std::uint32_t tokens;
    double ms;
    std::uint32_t samples;
  };
  const Case cases[] = {{31, 1000.0, 0}, {32, 99.9, 0}, {32, 100.0, 1}};
  int n = 0;
  for (const Case& c : cases) {
    inst_->calibrator->reset();
    chat_->answer = outcome(0, c.tokens, c.ms);
    send_chat("c" + std::to_string(++n));
    link_.until_result();
    EXPECT_EQ(inst_->calibrator->valid_samples(), c.samples) << c.tokens << " " << c.ms;
    if (c.samples) {
      EXPECT_DOUBLE_EQ(inst_->calibrator->measured().value_or(0), 320.0);
    }
  }
}

TEST_F(TaskExecutionTest, TaggedFailuresReachTheBreakerAndSuccessResetsIt) {
  chat_->answer = make_err(engine::EngineError::of_unhealthy("[engine-unhealthy] 引擎连接失败: refused"));
  send_chat("f1");
  auto r = link_.until_result().back();
  EXPECT_EQ(r["success"], false);
  EXPECT_EQ(r["errorMessage"], "[engine-unhealthy] 引擎连接失败: refused");
  EXPECT_FALSE(r.contains("runConcurrency"));
  EXPECT_FALSE(r.contains("promptMs"));
  EXPECT_FALSE(r.contains("predictedMs"));
  EXPECT_EQ(inst_->failure_count.load(), 1u);

  chat_->answer = err_text(std::string("引擎请求超时: timed out"));
  send_chat("f2");
  link_.until_result();
  EXPECT_EQ(inst_->failure_count.load(), 1u);

  inst_->trip_count.store(2);
  chat_->answer = outcome(0);
  send_chat("ok");
  EXPECT_EQ(link_.until_result().back()["success"], true);
  EXPECT_EQ(inst_->failure_count.load(), 0u);
  EXPECT_EQ(inst_->trip_count.load(), 0u);
}

// The breaker counts a failure by its kind: the text goes to the platform as it is, whatever it
// reads like.
TEST_F(TaskExecutionTest, TheBreakerCountsUnhealthyFailuresByKindNotByText) {
  struct Case {
    const char* id;
    engine::EngineError error;
    std::uint32_t failures;  // the instance's count after the task
  };
  const Case cases[] = {
      {"look-alike", engine::EngineError("[engine-unhealthy]llama-server HTTP 503 Service Unavailable: quoted"), 0},
      {"untagged", engine::EngineError::of_unhealthy("引擎进程无响应"), 1},
  };
  for (const Case& c : cases) {
    inst_->failure_count.store(0);
    chat_->answer = make_err(c.error);
    send_chat(c.id);
    auto r = link_.until_result().back();
    EXPECT_EQ(r["success"], false) << c.id;
    EXPECT_EQ(r["errorMessage"], c.error.message) << c.id;
    EXPECT_EQ(inst_->failure_count.load(), c.failures) << c.id;
  }
}

TEST_F(TaskExecutionTest, WithoutAChatEngineTheTaskFails) {
  inst_->chat.reset();
  inst_->engine_type = engine::EngineType::SdCpp;
  send_chat("x");
  EXPECT_EQ(link_.until_result().back()["errorMessage"], "引擎 sd_cpp 不支持自回归推理（模型行引擎类型配错）");
}

// A task's id names its files under run/, its cancellation and its one result: a second task of
// an id that is live here (running in its engine, or waiting at the gate behind another) is not
// run and gets no result (the first's is the id's one), and the log names both frames' sizes;
// once the first has ended, the id runs again.
TEST_F(TaskExecutionTest, ASecondTaskOfALiveIdIsNeitherRunNorAnsweredUntilTheFirstEnds) {
  inst_->gate->set_limit(1);
  chat_->hold = true;
  chat_->answer = outcome(0);
  const std::string again_messages = R"([{"role":"user","content":"hi, once more and longer"}])";
  const auto held = [](const std::string& frame) {
    auto task = TaskMessage::deserialize(json::parse(frame).value());
    EXPECT_TRUE(task.ok());
    return task.ok() ? task.value().held_bytes() : 0;
  };
  const std::string logged = fmt::format("inference_id=dup model=m held bytes: first={} this={}",
                                         held(chat_frame("dup", R"([{"role":"user","content":"hi"}])")),
                                         held(chat_frame("dup", again_messages)));
  struct Case {
    const char* first;  // where the first task of "dup" is when the second comes
    bool waits;         // behind "other", at the gate
  };
  for (const Case& c : {Case{"running", false}, Case{"waiting at the gate", true}}) {
    SCOPED_TRACE(c.first);
    const int entered = chat_->entered.load();
    if (c.waits) {
      send_chat("other");
      ASSERT_TRUE(eventually([&] { return chat_->entered.load() == entered + 1; }));
      send_chat("dup");
      ASSERT_TRUE(eventually([&] { return inst_->gate->waiting() == 1; }));
    } else {
      send_chat("dup");
      ASSERT_TRUE(eventually([&] { return chat_->entered.load() == entered + 1; }));
    }
    log::Capture cap;
    send_chat_of("dup", again_messages);
    EXPECT_TRUE(cap.contains(logged));
    EXPECT_EQ(chat_->entered.load(), entered + 1);

    // The results that come are the tasks' own, in their order: nothing for the second frame.
    chat_->resume.notify_one();
    if (c.waits) {
      EXPECT_EQ(link_.until_result().back()["inferenceId"], "other");
      ASSERT_TRUE(eventually([&] { return chat_->entered.load() == entered + 2; }));
      chat_->resume.notify_one();
    }
    auto first = link_.until_result().back();
    EXPECT_EQ(first["inferenceId"], "dup");
    EXPECT_EQ(first["success"], true);
    ASSERT_TRUE(eventually([&] { return fx_.state.live_tasks.get().empty(); }));
    EXPECT_EQ(link_.pending(), 0u);
    EXPECT_EQ(chat_->entered.load(), entered + (c.waits ? 2 : 1));
  }

  chat_->hold = false;
  send_chat("dup");
  auto again = link_.until_result().back();
  EXPECT_EQ(again["success"], true);
  EXPECT_EQ(link_.pending(), 0u);
}

// While a task runs, a copy of its frame that does not read gets no result either: its id, as
// far as it reads, decides before the failure is answered, so the task's one result is its own.
// Once the task has ended, the same copies are answered with their failures.
TEST_F(TaskExecutionTest, ACopyOfALiveIdThatDoesNotReadGetsNoResult) {
  chat_->hold = true;
  chat_->answer = outcome(0);
  const std::string no_model =
      R"({"type":"task","inferenceMode":"autoregressive","inferenceId":"dup-1","messages":[],"maxTokens":64,)"
      R"("temperature":0.5,"cachePrompt":false,"nKeep":0})";
  const std::string copies[] = {
      no_model,
      chat_frame("dup-1", "[]", R"(,"temperature":1e300)"),
      R"({"type":"task","inferenceMode":"unheard-of","inferenceId":"dup-1","model":"m"})",
      // Of repeated ids the last counts, as the reader takes it.
      R"({"type":"task","inferenceId":"other","inferenceMode":"autoregressive","inferenceId":"dup-1"})",
  };
  send_chat("dup-1");
  ASSERT_TRUE(eventually([&] { return chat_->entered.load() == 1; }));
  for (const auto& copy : copies) {
    SCOPED_TRACE(copy);
    ASSERT_FALSE(TaskMessage::deserialize(json::parse(copy).value()).ok());
    log::Capture cap;
    handle_task(app(), json::parse(copy).value());
    EXPECT_EQ(link_.pending(), 0u);
    EXPECT_TRUE(cap.contains("task not run nor answered, a task of the same inference_id is live: inference_id=dup-1 "));
  }
  chat_->resume.notify_one();
  const auto first = link_.until_result();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first.back()["inferenceId"], "dup-1");
  EXPECT_EQ(first.back()["success"], true);
  ASSERT_TRUE(eventually([&] { return fx_.state.live_tasks.get().empty(); }));
  EXPECT_EQ(link_.pending(), 0u);

  for (const auto& copy : copies) {
    SCOPED_TRACE(copy);
    handle_task(app(), json::parse(copy).value());
    const auto r = link_.until_result();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r.back()["inferenceId"], "dup-1");
    EXPECT_EQ(r.back()["success"], false);
    EXPECT_EQ(r.back()["errorMessage"], parse_failure_text(TaskMessage::deserialize(json::parse(copy).value()).error()));
  }
  EXPECT_EQ(chat_->entered.load(), 1);
}

// Holds an execution of one id on its worker right after its result is queued, until released
// (or until the test ends), through the task hook.
class HeldAfterResult {
 public:
  HeldAfterResult(core::AppState& state, std::string id) : state_(state), hold_(std::make_shared<Hold>()) {
    Hooks h;
    h.after_result = [hold = hold_, id = std::move(id)](const std::string& done) {
      std::unique_lock lk(hold->mu);
      if (done != id || hold->held) return;
      hold->held = true;
      hold->cv.notify_all();
      hold->cv.wait(lk, [&] { return hold->released; });
    };
    set_hooks(state_, std::move(h));
  }
  ~HeldAfterResult() {
    release();
    set_hooks(state_, {});
  }
  // Waits for the hold (bounded generously; the event ends it).
  bool until_held() {
    std::unique_lock lk(hold_->mu);
    return hold_->cv.wait_for(lk, 30s, [&] { return hold_->held; });
  }
  void release() {
    std::lock_guard lk(hold_->mu);
    hold_->released = true;
    hold_->cv.notify_all();
  }

 private:
  struct Hold {
    std::mutex mu;
    std::condition_variable cv;
    bool held = false;
    bool released = false;
  };
  core::AppState& state_;
  std::shared_ptr<Hold> hold_;
};

// Threads that keep the cores busy while it lives.
class BusyCores {
 public:
  explicit BusyCores(bool on) {
    for (unsigned i = 0; on && i < std::max(2u, std::thread::hardware_concurrency()); ++i)
      threads_.emplace_back([this] {
        while (!stop_.load(std::memory_order_relaxed)) {
        }
      });
  }
  ~BusyCores() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// A task's id is free again in the step that queues its result: the same id sent again at once
// (a platform retrying once it has the result) is a task of its own with its own answer, also
// while the first execution has not yet given back its permit and memory nor ended (held there),
// and so is a copy of the id that does not read.
TEST_F(TaskExecutionTest, AnIdSentAgainOnceItsResultIsQueuedIsATaskOfItsOwn) {
  chat_->answer = outcome(0);
  const std::string unread = R"({"type":"task","inferenceMode":"autoregressive","inferenceId":"again","model":"m"})";
  struct Case {
    const char* name;
    bool reads;
  };
  for (const Case& c : {Case{"a task that reads", true}, Case{"a copy that does not read", false}}) {
    SCOPED_TRACE(c.name);
    HeldAfterResult hold(fx_.state, "again");
    send_chat("again");
    const auto first = link_.until_result();
    ASSERT_EQ(first.back()["inferenceId"], "again");
    EXPECT_EQ(first.back()["success"], true);
    ASSERT_TRUE(hold.until_held());
    EXPECT_TRUE(fx_.state.live_tasks.get().empty());

    log::Capture cap;
    if (c.reads) send_chat("again");
    else handle_task(app(), json::parse(unread).value());
    ASSERT_FALSE(cap.contains("a task of the same inference_id is live")) << "the id was taken for the first's still";
    if (!c.reads) {
      // Answered at once, with its own failure.
      ASSERT_EQ(link_.pending(), 1u);
      EXPECT_EQ(link_.next_json()["errorMessage"],
                parse_failure_text(TaskMessage::deserialize(json::parse(unread).value()).error()));
    }
    hold.release();
    if (c.reads) {
      const auto second = link_.until_result();
      EXPECT_EQ(second.back()["inferenceId"], "again");
      EXPECT_EQ(second.back()["success"], true);
    }
    ASSERT_TRUE(eventually([&] { return fx_.state.live_tasks.get().empty() && inst_->gate->in_flight() == 0; }));
  }
  EXPECT_EQ(chat_->entered.load(), 3);
}

// The same without a hold, as it comes: each result is followed at once by the id again, many
// times over, on idle cores and on cores kept busy; every frame gets its own answer.
TEST_F(TaskExecutionTest, AnIdSentAgainAtOnceAfterEachResultIsAnsweredEachTime) {
  chat_->answer = outcome(0);
  // The result as soon as it is queued, without a nap between looks.
  auto result_at_once = [&]() -> std::optional<json::json> {
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
      if (link_.pending() > 0) return json::json::parse(*link_.next());
      std::this_thread::yield();
    }
    return std::nullopt;
  };
  for (const bool busy : {false, true}) {
    SCOPED_TRACE(busy ? "busy cores" : "idle cores");
    BusyCores load(busy);
    log::Capture cap;
    send_chat("retry");
    for (int round = 0; round < 300; ++round) {
      const auto r = result_at_once();
      ASSERT_TRUE(r.has_value()) << "round " << round << ": no result came";
      ASSERT_EQ((*r)["inferenceId"], "retry");
      send_chat("retry");
      ASSERT_FALSE(cap.contains("a task of the same inference_id is live")) << "round " << round << ": dropped";
    }
    ASSERT_TRUE(result_at_once().has_value());
  }
}

TEST_F(TaskExecutionTest, CountersFollowTheTaskAndQueueTimeIsMeasuredFromArrival) {
  auto clock = std::make_shared<util::TestClock>();
  util::set_clock(clock);
  inst_->gate->set_limit(1);
  chat_->hold = true;
  chat_->answer = outcome(0);
  send_chat("a");
  ASSERT_TRUE(eventually([&] { return chat_->entered.load() == 1; }));
  EXPECT_EQ(inst_->running_tasks.load(), 1u);
  EXPECT_EQ(fx_.state.active_tasks.get(), 1u);

  send_chat("b");  // waits at the gate
  ASSERT_TRUE(eventually([&] { return inst_->gate->waiting() == 1; }));
  clock->advance(1500ms);
  chat_->hold = false;
  chat_->resume.notify_one();
  auto a = link_.until_result().back();
  auto b = link_.until_result().back();
  util::set_clock(nullptr);
  EXPECT_EQ(a["inferenceId"], "a");
  EXPECT_EQ(a["queueMs"], 0);
  EXPECT_EQ(a["totalMs"], 1500);
  EXPECT_EQ(b["inferenceId"], "b");
  EXPECT_EQ(b["queueMs"], 1500);
  EXPECT_EQ(b["success"], true);
  ASSERT_TRUE(eventually([&] { return inst_->gate->in_flight() == 0; }));
  EXPECT_EQ(inst_->running_tasks.load(), 0u);
  EXPECT_EQ(fx_.state.active_tasks.get(), 0u);
}

// A task that waits at its gate past its time fails then, once, without running, and gives its
// place back: a perception task by its own "timeoutSec", the others by the platform's inference
// time-out. The task admitted on arrival (a platform within the announced capacity) runs on
// however long it takes.
TEST_F(TaskExecutionTest, ATaskWaitingPastItsTimeFailsThenWithoutRunning) {
  auto clock = std::make_shared<util::TestClock>();
  util::set_clock(clock);
  struct ClockBack {
    ~ClockBack() { util::set_clock(nullptr); }
  } clock_back;
  fx_.state.inference_timeout_sec.set(100);
  inst_->perceiver = std::make_shared<UnusedPerceiver>();  // the model serves the perception task too
  inst_->gate->set_limit(1);
  chat_->hold = true;
  chat_->answer = outcome(0);
  send_chat("running");
  ASSERT_TRUE(eventually([&] { return chat_->entered.load() == 1; }));
  handle_task(app(), json::parse(R"({"type":"task","inferenceMode":"perception","inferenceId":"own","model":"m",)"
                                 R"("inputMediaUrl":"https://media.example/a.wav","inputFormat":"wav",)"
                                 R"("options":{"timeoutSec":"30"}})")
                         .value());
  send_chat("platform");
  ASSERT_TRUE(eventually([&] { return inst_->gate->waiting() == 2; }));
  EXPECT_EQ(inst_->gate->queued(), 2u);

  struct Step {
    std::chrono::seconds advance;
    const char* id;
    std::uint64_t queue_ms;
    const char* text;
  };
  const Step steps[] = {
      {31s, "own", 31000, "模型 m 排队超时（等待超过 30 秒仍未开始），任务未执行"},
      {70s, "platform", 101000, "模型 m 排队超时（等待超过 100 秒仍未开始），任务未执行"},
  };
  for (const Step& step : steps) {
    clock->advance(step.advance);
    auto r = link_.until_result();
    ASSERT_EQ(r.size(), 1u) << step.id;
    EXPECT_EQ(r[0]["inferenceId"], step.id);
    EXPECT_EQ(r[0]["success"], false);
    EXPECT_EQ(r[0]["errorMessage"], step.text);
    EXPECT_EQ(r[0]["queueMs"], step.queue_ms) << step.id;
  }
  ASSERT_TRUE(eventually([&] { return inst_->gate->queued() == 0 && inst_->gate->waiting() == 0; }));
  EXPECT_EQ(chat_->entered.load(), 1);

  chat_->hold = false;
  chat_->resume.notify_one();
  auto running = link_.until_result().back();
  EXPECT_EQ(running["inferenceId"], "running");
  EXPECT_EQ(running["success"], true);
  ASSERT_TRUE(eventually([&] { return fx_.state.live_tasks.get().empty(); }));
  EXPECT_EQ(link_.pending(), 0u);  // one result each
  EXPECT_EQ(chat_->entered.load(), 1);
}

TEST_F(TaskExecutionTest, ATaskWaitingWhenItsInstanceGoesAwayGetsOneFailedResult) {
  inst_->gate->set_limit(1);
  chat_->hold = true;
  chat_->answer = outcome(0);
  send_chat("running");
  ASSERT_TRUE(eventually([&] { return chat_->entered.load() == 1; }));
  send_chat("waiting");
  ASSERT_TRUE(eventually([&] { return inst_->gate->waiting() == 1; }));

  engine::registry_remove(app(), "m");
  inst_->gate->close();
  auto w = link_.until_result();
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0]["inferenceId"], "waiting");
  EXPECT_EQ(w[0]["success"], false);
  EXPECT_EQ(w[0]["errorMessage"], "模型 m 未加载或已卸载");
  EXPECT_EQ(fx_.state.active_tasks.get(), 1u);  // the waiting task never counted

  chat_->hold = false;
  chat_->resume.notify_one();
  auto r = link_.until_result();
  EXPECT_EQ(r.back()["inferenceId"], "running");
  EXPECT_EQ(r.back()["success"], true);
  EXPECT_EQ(link_.pending(), 0u);  // nothing more for either task
  EXPECT_EQ(chat_->entered.load(), 1);
}

// A cancel reaches a task that runs and one that waits at the gate: the running one's engine sees
// it, the waiting one fails "task cancelled" at once, without its engine; cancels of ids unknown
// here keep nothing, and no mark outlives its task.
TEST_F(TaskExecutionTest, CancelsReachQueuedAndRunningTasksOnly) {
  inst_->gate->set_limit(1);
  chat_->hold = true;
  chat_->answer = outcome(0);
  std::mutex mu;
  std::vector<std::string> saw_cancel;
  chat_->on_resume = [&](const std::string& id) {
    if (take_cancelled(app(), id)) {
      std::lock_guard g(mu);
      saw_cancel.push_back(id);
    }
  };
  send_chat("run");
  ASSERT_TRUE(eventually([&] { return chat_->entered.load() == 1; }));
  send_chat("wait");
  ASSERT_TRUE(eventually([&] { return inst_->gate->waiting() == 1; }));

  for (const char* id : {"run", "wait", "gone", "never"})
    handle_cancel(app(), json::parse(std::string(R"({"type":"task_cancel","inferenceId":")") + id + "\"}").value());
  const auto waited = link_.until_result();
  ASSERT_FALSE(waited.empty());
  EXPECT_EQ(waited.back()["inferenceId"], "wait");
  EXPECT_EQ(waited.back()["success"], false);
  EXPECT_EQ(waited.back().value("errorMessage", ""), "task cancelled");
  // The waiting task took its mark along; the running one's is still there for its engine.
  EXPECT_EQ(fx_.state.cancelled_tasks.get(), (std::set<std::string>{"run"}));

  chat_->resume.notify_one();
  EXPECT_EQ(link_.until_result().back()["inferenceId"], "run");
  EXPECT_EQ(chat_->entered.load(), 1) << "the engine was called for a task cancelled while it waited";
  {
    std::lock_guard g(mu);
    EXPECT_EQ(saw_cancel, (std::vector<std::string>{"run"}));
  }
  ASSERT_TRUE(eventually([&] { return fx_.state.live_tasks.get().empty(); }));
  EXPECT_TRUE(fx_.state.cancelled_tasks.get().empty());
}

// An engine fetches the media addresses it is handed by itself, unchecked: only inline data
// reaches it. A task whose messages name any other address fails without calling the engine;
// an address in a message's text is only text.
TEST_F(TaskExecutionTest, OnlyInlineMediaReachesTheChatEngine) {
  chat_->answer = outcome(0);
  auto image = [](const std::string& url) {
    return R"([{"role":"user","content":[{"type":"image_url","image_url":{"url":")" + url +
           R"("}},{"type":"text","text":"what is it"}]}])";
  };
  struct Case {
    const char* what;
    std::string messages;
    bool runs;
  };
  const Case cases[] = {
      {"http image", image("http://127.0.0.2:9/secret"), false},
      {"https image", image("https://media.example/a.png"), false},
      {"upper-case scheme", image("HTTP://media.example/a.png"), false},
      {"file address", image("file:///etc/passwd"), false},
      {"blank before data", image(" data:image/png;base64,AAAA"), false},
      {"address as the part's text", R"([{"role":"user","content":[{"type":"image_url","image_url":"http://x/a.png"}]}])",
       false},
      {"video part", R"([{"role":"user","content":[{"type":"video_url","video_url":{"url":"http://x/v.mp4"}}]}])", false},
      {"in a later message",
       R"([{"role":"system","content":"be brief"},{"role":"assistant","content":"ok"},)"
       R"({"role":"user","content":[{"type":"text","text":"and"},{"type":"image_url","image_url":{"url":"https://x/b.png"}}]}])",
       false},
      {"inline image", image("data:image/png;base64,iVBORw0KGgo="), true},
      {"inline, upper-case scheme", image("DATA:image/png;base64,AAAA"), true},
      {"address in the text", R"([{"role":"user","content":"see http://x/a.png and url http://y"}])", true},
      {"inline audio",
       R"([{"role":"user","content":[{"type":"input_audio","input_audio":{"data":"UklGRg==","format":"wav"}}]}])", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    const int entered = chat_->entered.load();
    send_chat_of("u" + std::to_string(++n), c.messages);
    auto r = link_.until_result().back();
    EXPECT_EQ(r["success"], c.runs) << c.what;
    EXPECT_EQ(chat_->entered.load(), entered + (c.runs ? 1 : 0)) << c.what;
    if (c.runs) {
      EXPECT_EQ(chat_->seen().back().body["messages"], json::json::parse(c.messages)) << c.what;
    } else {
      EXPECT_EQ(r["errorMessage"], "对话消息含外部媒体地址，只接受 data: 内联媒体") << c.what;
    }
  }
}

// A flood while the engine holds its replies: the gate's limit runs, the limit plus the slack
// wait, and each further task gets its failed result at once, queued before the entry returns;
// a task leaves the queue when it is admitted; when the engine answers, every task taken in
// completes, and the queue is empty again.
TEST_F(TaskExecutionTest, TasksBeyondWhatMayWaitAreTurnedAwayAtOnce) {
  inst_->gate->set_limit(2);
  chat_->hold = true;
  chat_->answer = outcome(0);
  const std::uint32_t taken = 2 + 2 + inference::kQueueSlack;
  const std::uint32_t turned_away = 3;
  for (std::uint32_t i = 0; i < taken + turned_away; ++i) send_chat("t" + std::to_string(i));
  ASSERT_EQ(link_.pending(), turned_away);
  for (std::uint32_t i = 0; i < turned_away; ++i) {
    auto r = link_.next_json();
    EXPECT_EQ(r["type"], "task_result");
    EXPECT_EQ(r["inferenceId"], "t" + std::to_string(taken + i));
    EXPECT_EQ(r["success"], false);
    EXPECT_EQ(r["errorMessage"], "模型 m 排队任务已满（本节点繁忙），任务未执行");
  }
  ASSERT_TRUE(eventually([&] { return chat_->resume.waiting() == 2; }));
  EXPECT_EQ(inst_->gate->queued(), 2 + inference::kQueueSlack);
  // The two that run are answered: the next two are admitted and leave the queue.
  chat_->resume.notify_waiters();
  ASSERT_TRUE(eventually([&] { return chat_->entered.load() == 4 && chat_->resume.waiting() == 2; }));
  EXPECT_EQ(inst_->gate->queued(), inference::kQueueSlack);

  chat_->hold = false;
  chat_->resume.notify_waiters();
  std::set<std::string> done;
  for (std::uint32_t i = 0; i < taken; ++i) {
    auto r = link_.until_result().back();
    EXPECT_EQ(r["success"], true) << json::dump(r);
    done.insert(r["inferenceId"].get<std::string>());
  }
  EXPECT_EQ(done.size(), taken);
  EXPECT_EQ(chat_->entered.load(), static_cast<int>(taken));
  ASSERT_TRUE(eventually([&] { return inst_->gate->in_flight() == 0; }));
  EXPECT_EQ(inst_->gate->queued(), 0u);
  EXPECT_EQ(inst_->gate->queued_bytes(), 0u);
  EXPECT_EQ(link_.pending(), 0u);
}

// What admitted tasks hold has one budget, whatever the gate admits: a task the gate lets in
// beyond it waits (keeping its place in the queue) until a running task gives its memory back,
// then runs; every task completes and the budget is whole again.
TEST_F(TaskExecutionTest, ATaskBeyondTheMemoryBudgetWaitsForRoom) {
  const std::uint64_t need = chat_need("t0");
  auto budget = budget_of_machine(8 * (2 * need + need / 2));  // room for two tasks, not three
  inst_->gate->set_limit(4);
  chat_->hold = true;
  chat_->answer = outcome(0);
  for (const char* id : {"t0", "t1", "t2"}) send_chat(id);
  ASSERT_TRUE(eventually([&] { return chat_->entered.load() == 2 && budget->waiting() == 1; }));
  // The one waiting holds its record meanwhile, in the same budget.
  const std::uint64_t record =
      TaskMessage::deserialize(json::parse(chat_frame("t2", R"([{"role":"user","content":"hi"}])")).value())
          .value()
          .held_bytes();
  EXPECT_EQ(budget->held(), 2 * need + record);
  EXPECT_EQ(inst_->gate->in_flight(), 3u);  // admitted by the gate, waiting for memory
  EXPECT_EQ(inst_->gate->queued(), 1u);
  EXPECT_EQ(link_.pending(), 0u);

  chat_->resume.notify_one();  // one running task ends: the third takes its room
  EXPECT_EQ(link_.until_result().back()["success"], true);
  ASSERT_TRUE(eventually([&] { return chat_->entered.load() == 3; }));
  EXPECT_EQ(inst_->gate->queued(), 0u);

  chat_->hold = false;
  chat_->resume.notify_waiters();
  for (int i = 0; i < 2; ++i) EXPECT_EQ(link_.until_result().back()["success"], true);
  ASSERT_TRUE(eventually([&] { return budget->held() == 0 && inst_->gate->in_flight() == 0; }));
}

// A task waiting for memory has the time of a task waiting at the gate: past it, it fails once
// without running and gives back its permit and its place.
TEST_F(TaskExecutionTest, ATaskWaitingForMemoryPastItsTimeFailsWithoutRunning) {
  auto clock = std::make_shared<util::TestClock>();
  util::set_clock(clock);
  struct ClockBack {
    ~ClockBack() { util::set_clock(nullptr); }
  } clock_back;
  fx_.state.inference_timeout_sec.set(100);
  const std::uint64_t need = chat_need("a");
  auto budget = budget_of_machine(8 * (need + need / 2));  // room for one task
  chat_->hold = true;
  chat_->answer = outcome(0);
  send_chat("a");
  send_chat("b");
  ASSERT_TRUE(eventually([&] { return chat_->entered.load() == 1 && budget->waiting() == 1; }));
  EXPECT_EQ(inst_->gate->in_flight(), 2u);

  clock->advance(101s);
  auto r = link_.until_result();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["inferenceId"], "b");
  EXPECT_EQ(r[0]["success"], false);
  EXPECT_EQ(r[0]["errorMessage"], "模型 m 排队超时（本机任务内存预算已满，等待超过 100 秒仍未开始），任务未执行");
  EXPECT_EQ(r[0]["queueMs"], 101000);
  ASSERT_TRUE(eventually([&] { return inst_->gate->in_flight() == 1 && inst_->gate->queued() == 0; }));
  EXPECT_EQ(budget->waiting(), 0u);

  chat_->hold = false;
  chat_->resume.notify_one();
  EXPECT_EQ(link_.until_result().back()["inferenceId"], "a");
  ASSERT_TRUE(eventually([&] { return budget->held() == 0; }));
  EXPECT_EQ(chat_->entered.load(), 1);
}

// The budget is an eighth of the machine's memory: a task that needs exactly that runs, one
// that needs a byte more than the whole budget fails at once, with the figures.
TEST_F(TaskExecutionTest, TheBudgetFollowsTheMachinesMemory) {
  const std::uint64_t need = chat_need("t");
  struct Case {
    std::uint64_t total;
    const char* failure;  // none: it runs
  };
  // The task's few KiB beside llama.cpp's output bound of 8 MiB, against a budget a byte short.
  const std::string beyond = "任务所需内存约 9 MiB，超过本机任务内存预算 8 MiB，任务未执行";
  const Case cases[] = {{8 * need, nullptr}, {8 * need - 1, beyond.c_str()}, {std::uint64_t{64} << 30, nullptr}};
  chat_->answer = outcome(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.total);
    auto budget = budget_of_machine(c.total);
    send_chat("t");
    auto r = link_.until_result().back();
    if (c.failure) {
      EXPECT_EQ(r["success"], false);
      EXPECT_EQ(r["errorMessage"], c.failure);
    } else {
      EXPECT_EQ(r["success"], true) << json::dump(r);
    }
    ASSERT_TRUE(eventually([&] { return budget->held() == 0 && fx_.state.live_tasks.get().empty(); }));
  }
  EXPECT_EQ(chat_->entered.load(), 2);
}

// A task the platform cancels while it waits for memory leaves at once with the result of a
// cancelled task, giving back its gate's permit and its place, not when its time is up; the
// task that runs is not touched, and no mark is left behind.
TEST_F(TaskExecutionTest, ACancelledTaskWaitingForMemoryLeavesAtOnce) {
  auto clock = std::make_shared<util::TestClock>();  // no time passes unless the test says so
  util::set_clock(clock);
  struct ClockBack {
    ~ClockBack() { util::set_clock(nullptr); }
  } clock_back;
  const std::uint64_t need = chat_need("run");
  auto budget = budget_of_machine(8 * (need + need / 2));  // room for one task
  chat_->hold = true;
  chat_->answer = outcome(0);
  send_chat("run");
  send_chat("wait");
  ASSERT_TRUE(eventually([&] { return chat_->entered.load() == 1 && budget->waiting() == 1; }));
  EXPECT_EQ(inst_->gate->in_flight(), 2u);

  handle_cancel(app(), json::parse(R"({"type":"task_cancel","inferenceId":"wait"})").value());
  auto r = link_.until_result();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["inferenceId"], "wait");
  EXPECT_EQ(r[0]["success"], false);
  EXPECT_EQ(r[0]["errorCode"], 50001);
  EXPECT_EQ(r[0]["errorMessage"], "task cancelled");
  EXPECT_EQ(r[0]["queueMs"], 0);
  ASSERT_TRUE(eventually([&] { return inst_->gate->in_flight() == 1 && inst_->gate->queued() == 0; }));
  EXPECT_EQ(budget->waiting(), 0u);
  EXPECT_EQ(budget->held(), need);

  chat_->hold = false;
  chat_->resume.notify_one();
  auto ran = link_.until_result().back();
  EXPECT_EQ(ran["inferenceId"], "run");
  EXPECT_EQ(ran["success"], true);
  ASSERT_TRUE(eventually([&] { return budget->held() == 0 && fx_.state.live_tasks.get().empty(); }));
  EXPECT_TRUE(fx_.state.cancelled_tasks.get().empty());
  EXPECT_EQ(chat_->entered.load(), 1);
}

// A task queued behind full slots that the platform cancels leaves at once with the result of a
// cancelled task, not when its time is up: its place in the queue and the bytes its record held
// there are given back with it, and the running tasks are not touched.
TEST_F(TaskExecutionTest, ACancelledTaskQueuedBehindFullSlotsLeavesAtOnce) {
  auto clock = std::make_shared<util::TestClock>();  // no time passes unless the test says so
  util::set_clock(clock);
  struct ClockBack {
    ~ClockBack() { util::set_clock(nullptr); }
  } clock_back;
  fx_.state.inference_timeout_sec.set(30);
  auto budget = budget_of_machine(std::uint64_t{8} << 30);
  inst_->gate->set_limit(2);
  chat_->hold = true;
  chat_->answer = outcome(0);
  send_chat("run1");
  send_chat("run2");
  ASSERT_TRUE(eventually([&] { return chat_->resume.waiting() == 2; }));
  const std::uint64_t running = budget->held();
  send_chat("wait");
  ASSERT_TRUE(eventually([&] { return inst_->gate->waiting() == 1; }));
  EXPECT_EQ(inst_->gate->queued(), 1u);
  EXPECT_GT(inst_->gate->queued_bytes(), 0u);
  EXPECT_EQ(budget->held(), running + inst_->gate->queued_bytes());

  handle_cancel(app(), json::parse(R"({"type":"task_cancel","inferenceId":"wait"})").value());
  auto r = link_.until_result();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["inferenceId"], "wait");
  EXPECT_EQ(r[0]["success"], false);
  EXPECT_EQ(r[0]["errorCode"], 50001);
  EXPECT_EQ(r[0]["errorMessage"], "task cancelled");
  EXPECT_EQ(r[0]["queueMs"], 0);
  ASSERT_TRUE(eventually([&] { return inst_->gate->waiting() == 0 && inst_->gate->queued() == 0; }));
  EXPECT_EQ(inst_->gate->queued_bytes(), 0u);
  EXPECT_EQ(budget->held(), running);
  EXPECT_EQ(inst_->gate->in_flight(), 2u);

  chat_->hold = false;
  chat_->resume.notify_waiters();
  for (int i = 0; i < 2; ++i) EXPECT_EQ(link_.until_result().back()["success"], true);
  ASSERT_TRUE(eventually([&] { return budget->held() == 0 && fx_.state.live_tasks.get().empty(); }));
  EXPECT_TRUE(fx_.state.cancelled_tasks.get().empty());
  EXPECT_EQ(link_.pending(), 0u);  // one result each
  EXPECT_EQ(chat_->entered.load(), 2);
}

// What waits in the queues counts in the one budget beside what runs, whatever model it waits
// for: the waiting tasks of every model together hold at most half of it, and a task beyond that
// is turned away at once; a task admitted keeps what it held while it waited.
TEST_F(TaskExecutionTest, TheQueuesOfEveryModelCountInTheOneBudget) {
  auto second = std::make_shared<engine::EngineInstance>();
  second->model_id = "m2";
  second->engine_type = engine::EngineType::LlamaCpp;
  second->generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  second->process = engine::ProcessHolder::create(second->generation);
  second->gate = inference::ConcurrencyGate::create(1);
  second->calibrator = inference::ThroughputCalibrator::create(50.0, 0.5);
  second->chat = chat_;
  ASSERT_TRUE(engine::registry_insert(app(), second).ok());
  inst_->gate->set_limit(1);
  // Large enough that the two running tasks, each beside its engine's output bound (8 MiB), fit
  // in the half of the budget the waiting ones leave.
  const std::string padding(4 << 20, 'x');
  const std::string messages = R"([{"role":"user","content":")" + padding + R"("}])";
  // A chat task's frame, of model m or of m2.
  auto frame_of = [&](const std::string& id, bool to_second) {
    std::string frame = chat_frame(id, messages);
    if (to_second) frame.replace(frame.find(R"("model":"m")"), 11, R"("model":"m2")");
    return frame;
  };
  auto held = [&](bool to_second) {
    return TaskMessage::deserialize(json::parse(frame_of("q00", to_second)).value()).value().held_bytes();
  };
  auto send_to = [&](const std::string& id, bool to_second) { handle_task(app(), json::parse(frame_of(id, to_second)).value()); };
  const std::uint64_t ten_waiting = 5 * held(false) + 5 * held(true);
  auto budget = budget_of_machine(8 * 2 * ten_waiting);  // the waiting tasks' share: ten of them
  chat_->hold = true;
  chat_->answer = outcome(0);
  send_to("run1", false);
  send_to("run2", true);
  ASSERT_TRUE(eventually([&] { return chat_->entered.load() == 2; }));
  const std::uint64_t running = budget->held();
  for (int i = 0; i < 12; ++i) send_to(fmt::format("q{:02}", i), i % 2 == 1);
  // Ten wait, five at each gate, far below either gate's count; the last two are turned away.
  ASSERT_EQ(link_.pending(), 2u);
  for (int i = 10; i < 12; ++i) {
    auto r = link_.next_json();
    EXPECT_EQ(r["inferenceId"], fmt::format("q{:02}", i));
    EXPECT_EQ(r["errorMessage"], fmt::format("模型 {} 排队任务已满（本节点繁忙），任务未执行", i % 2 ? "m2" : "m"));
  }
  EXPECT_EQ(inst_->gate->queued() + second->gate->queued(), 10u);
  EXPECT_EQ(budget->waiting_held(), ten_waiting);
  EXPECT_EQ(budget->held(), running + ten_waiting);

  chat_->hold = false;
  chat_->resume.notify_waiters();
  for (int i = 0; i < 12; ++i) EXPECT_EQ(link_.until_result().back()["success"], true);
  ASSERT_TRUE(eventually([&] { return budget->held() == 0 && fx_.state.live_tasks.get().empty(); }));
  EXPECT_EQ(budget->waiting_held(), 0u);
}

// A perception holds the room of its input as its size becomes known, not its model's limit:
// under a limit of 256 MB, eight small images run side by side; a large one runs beside them
// while it fits, and the next large one, which does not, waits for its room before its body is
// read again, then runs. Every task ends with its result and the budget whole again.
TEST_F(TaskExecutionTest, PerceptionsHoldTheirInputsSizeNotTheLimit) {
  testing::FileServer srv;
  testing::ApiBaseAt api(srv.http().base_url() + "/orv");
  srv.serve("/small.png", testing::ServedFile::of(std::string(70, 'p')));
  srv.serve("/large.png", testing::ServedFile::of(std::string(20u << 20, 'L')));
  auto perceiver = std::make_shared<HeldPerceiver>();
  inst_->perceiver = perceiver;
  inst_->gate->set_limit(16);
  inference::ModelLaunchParams p;
  p.perceptionMediaMaxMb = 256;
  fx_.state.launch_params.with([&](std::map<std::string, inference::ModelLaunchParams>& m) { m.insert_or_assign("m", p); });
  // 64 MiB beside the output bound of the nine that run: one large input at a time.
  auto budget = budget_of_machine(8 * ((std::uint64_t{64} << 20) + 9 * engine_output_bytes(engine::EngineType::LlamaCpp)));
  auto perception = [&](const std::string& id, const char* path) {
    handle_task(app(), json::parse(R"({"type":"task","inferenceMode":"perception","inferenceId":")" + id +
                                   R"(","model":"m","inputMediaUrl":")" + srv.url(path) +
                                   R"(","inputFormat":"png","options":{"prompt":"图里有什么"}})")
                           .value());
  };
  for (int i = 0; i < 8; ++i) perception("small" + std::to_string(i), "/small.png");
  ASSERT_TRUE(eventually([&] { return perceiver->inside.load() == 8; }));
  perception("large1", "/large.png");
  ASSERT_TRUE(eventually([&] { return perceiver->inside.load() == 9; }));
  perception("large2", "/large.png");
  ASSERT_TRUE(eventually([&] { return budget->waiting() == 1; }));
  EXPECT_EQ(perceiver->inside.load(), 9);
  EXPECT_EQ(link_.pending(), 0u);

  perceiver->hold = false;
  perceiver->resume.notify_waiters();
  std::set<std::string> done;
  for (int i = 0; i < 10; ++i) {
    auto r = link_.until_result().back();
    EXPECT_EQ(r["success"], true) << json::dump(r);
    done.insert(r["inferenceId"].get<std::string>());
  }
  EXPECT_EQ(done.size(), 10u);
  EXPECT_EQ(perceiver->most_inside.load(), 9);
  ASSERT_TRUE(eventually([&] { return budget->held() == 0 && fx_.state.live_tasks.get().empty(); }));
}

}  // namespace
}  // namespace orvanta::task
