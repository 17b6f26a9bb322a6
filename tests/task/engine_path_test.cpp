// Tasks through the real llama engine against the fake llama-server (a child process on a
// local port): the whole chat path from the task frame to the texts for the platform, and one
// stream never holding up another.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "core/state.hpp"
#include "engine/llama.hpp"
#include "engine/ports.hpp"
#include "engine/process.hpp"
#include "engine/registry.hpp"
#include "fakes/recording_shell.hpp"
#include "fakes/test_paths.hpp"
#include "support.hpp"
#include "task/entry.hpp"
#include "util/fs.hpp"

namespace orvanta::task {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One fake server, application and control directory serve the whole suite, while each test wraps
// them in a fresh engine instance registered as "m". Counters such as failure_count therefore
// start anew per test, but the server's knobs persist until they are rewritten.
class TaskEnginePathTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fx_ = new testing::AppFixture();
    dir_ = new testing::TempDir();
    // The directory must exist by now, and the knobs are written before the launch because the
    // child's environment points at this file.
    write_knobs(json::json::object());
    auto started = testing::start_engine_on_a_free_port(fx_->runtime, fx_->handle(), [](std::uint16_t p) {
      auto launch_spec = engine::LlamaEngine::build_launch_spec(fx_->handle(), orvanta::testing::fake_llama_server_binary().string(),
                                                                (dir_->path() / "m.gguf").string(), {}, 4, 1024, -1, "cpu",
                                                                p);
      // A spec that failed to build is returned untouched, so its error reaches the caller.
      if (launch_spec.ok()) launch_spec->env = {{"FAKE_LLAMA_CONTROL", (dir_->path() / "control.json").string()}};
      if (launch_spec.ok()) launch_spec->engine_root = orvanta::testing::fake_llama_server_binary().parent_path();
      return launch_spec;
    });
    // On failure holder_ stays null and port_ stays 0, which is what the suite tear-down checks
    // before it stops or releases anything.
    started_ = started.has_value();
    if (started) {
      holder_ = started->holder;
      port_ = started->port;
    }
  }
  // The order matters: the process stops before its port is given back, and the application goes
  // last because stopping the engine needs its runtime.
  static void TearDownTestSuite() {
    if (holder_) testing::stop_engine_process(fx_->runtime, holder_);
    holder_.reset();
    if (port_ != 0) engine::release_port(port_);
    delete dir_;
    delete fx_;
  }
  // The object is the file's entire content, with nothing merged from an earlier call. A failed
  // ASSERT leaves only this helper; the caller runs on with the failure recorded.
  static void write_knobs(const json::json& k) {
    ASSERT_TRUE(util::atomic_write(dir_->path() / "control.json", k.dump()).ok());
  }

  void SetUp() override {
    // A failed suite set-up would otherwise count as skipped tests.
    ASSERT_TRUE(started_) << "the fake engine did not start";
    // Clears the knobs of the test before, since the server outlives it.
    write_knobs(json::json::object());
    fx_->state.ws_sender.set(std::nullopt);
    inst_ = std::make_shared<engine::EngineInstance>();
    inst_->model_id = "m";
    inst_->engine_type = engine::EngineType::LlamaCpp;
    inst_->port = port_;
    inst_->process = holder_;
    inst_->gate = inference::ConcurrencyGate::create(4);
    // Kept under its concrete type as well, so that spawn_chat can call the engine directly, past
    // the task entry and the gate.
    llama_ = engine::make_llama_engine(fx_->handle(), holder_, port_);
    inst_->chat = llama_;
    ASSERT_TRUE(engine::registry_insert(fx_->handle(), inst_).ok());
  }
  // Frees the id "m" for the next SetUp, which asserts that its insert succeeds.
  void TearDown() override { engine::registry_remove(fx_->handle(), "m"); }

  // The id is spliced into the JSON as it is, so it must need no escaping.
  static void send_chat(const std::string& id) {
    handle_task(fx_->handle(),
                json::parse(R"({"type":"task","inferenceMode":"autoregressive","inferenceId":")" + id +
                            R"(","model":"m","messages":[],"maxTokens":16,"temperature":0,"cachePrompt":true,"nKeep":0})")
                    .value());
  }

  // Runs one chat on the runtime; the future gives its content or its error text.
  std::future<std::string> spawn_chat(std::string id, engine::TokenCallback cb) {
    auto done = std::make_shared<std::promise<std::string>>();
    auto fut = done->get_future();
    // The lambda captures nothing: its closure is gone once this statement ends, while the
    // coroutine may still be running. Everything it uses is passed as a parameter and so lives in
    // the coroutine's frame.
    util::spawn_detached(fx_->runtime.executor(),
                         [](std::shared_ptr<engine::LlamaEngine> l, std::string id, engine::TokenCallback cb,
                            std::shared_ptr<std::promise<std::string>> done) -> util::Task<void> {
                           auto op = l->chat(engine::ChatRequest{id, json::json{{"stream", true}}, 60}, std::move(cb));
                           auto r = co_await std::move(op);
                           // A failed chat yields its error text, so a comparison with the
                           // expected content fails and shows the reason.
                           done->set_value(r.ok() ? r->content : r.error().message);
                         }(llama_, std::move(id), std::move(cb), done));
    return fut;
  }

  static inline testing::AppFixture* fx_ = nullptr;
  static inline testing::TempDir* dir_ = nullptr;
  static inline engine::SharedProcess holder_;
  static inline bool started_ = false;
  static inline std::uint16_t port_ = 0;
  engine::InstancePtr inst_;
  std::shared_ptr<engine::LlamaEngine> llama_;
};

TEST_F(TaskEnginePathTest, AChatTaskStreamsToThePlatformAndReportsTheEnginesCounts) {
  testing::LinkQueue link(fx_->state);
  write_knobs({{"tokens", {"Hel", "lo", " 你好", "!", "?"}},
               {"reasoning", {"r"}},
               {"prompt_n", 12},
               {"cache_n", 4},
               {"predicted_n", 5},
               {"prompt_ms", 20.7},
               {"predicted_ms", 55.2}});
  send_chat("e1");
  auto msgs = link.until_result();
  // One reasoning piece, five text pieces, the closing piece and the result make eight.
  ASSERT_EQ(msgs.size(), 8u);
  EXPECT_EQ(msgs[0]["token"], "r");
  EXPECT_EQ(msgs[0]["reasoning"], true);
  std::string text;
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(msgs[i]["index"], i + 1);
    // Piece 0 is the reasoning, which takes index 1 in the same numbering but is no part of the
    // answer's text.
    if (i > 0) text += msgs[i]["token"].get<std::string>();
  }
  EXPECT_EQ(text, "Hello 你好!?");
  EXPECT_EQ(msgs[6]["index"], 7);
  EXPECT_EQ(msgs[6]["isLast"], true);
  const json::json& r = msgs[7];
  EXPECT_EQ(r["success"], true);
  EXPECT_EQ(r["content"], "Hello 你好!?");
  EXPECT_EQ(r["reasoningContent"], "r");
  EXPECT_EQ(r["promptTokens"], 12);
  EXPECT_EQ(r["cachedTokens"], 4);
  EXPECT_EQ(r["completionTokens"], 5);
  // Fractions are cut off, not rounded: 20.7 becomes 20, where rounding would give 21.
  EXPECT_EQ(r["promptMs"], 20);
  EXPECT_EQ(r["predictedMs"], 55);
  EXPECT_EQ(r["runConcurrency"], 1);
}

TEST_F(TaskEnginePathTest, AnEngineAnswering503FailsTheTaskAndCountsForTheBreaker) {
  testing::LinkQueue link(fx_->state);
  write_knobs({{"chat_status", 503}, {"error_message", "Loading model"}});
  send_chat("e2");
  auto msgs = link.until_result();
  // Nothing was streamed, so no closing piece comes before the result.
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0]["success"], false);
  const std::string text = msgs[0]["errorMessage"];
  // rfind with position 0 matches only at the start, so this tests a prefix and leaves the rest of
  // the message open.
  EXPECT_EQ(text.rfind("[engine-unhealthy]llama-server HTTP 503 Service Unavailable: ", 0), 0u) << text;
  // Read straight after the result arrives, so the failure has to be counted before the result is
  // queued.
  EXPECT_EQ(inst_->failure_count.load(), 1u);
}

// A token consumer that stalls must stall only its own stream.
TEST_F(TaskEnginePathTest, AStalledStreamDoesNotHoldUpAnother) {
  write_knobs({{"tokens", {"a", "b", "c"}}});
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> stalled;
  // Only the first piece stalls; a second set_value on the same promise would throw.
  bool first = true;
  auto slow = [&](std::string_view, bool) {
    if (!first) return;
    first = false;
    stalled.set_value();
    released.wait();
  };
  auto slow_done = spawn_chat("slow", slow);
  // The second chat starts only once the first is known to be blocked inside its callback;
  // otherwise the test could pass without any overlap.
  ASSERT_EQ(stalled.get_future().wait_for(30s), std::future_status::ready);

  auto fast_done = spawn_chat("fast", [](std::string_view, bool) {});
  // Stored rather than asserted here, because leaving the test at this point would skip the
  // release and keep the first consumer blocked.
  const bool fast_finished = fast_done.wait_for(30s) == std::future_status::ready;
  release.set_value();
  EXPECT_TRUE(fast_finished) << "the second stream waited for the stalled one";
  // The callback refers to locals of this test, so this wait for its stream has to come before
  // they go out of scope.
  EXPECT_EQ(slow_done.get(), "abc");
  // Without this check, get() could block without limit on a stream that never finishes.
  if (fast_finished) {
    EXPECT_EQ(fast_done.get(), "abc");
  }
}

}  // namespace
}  // namespace orvanta::task
