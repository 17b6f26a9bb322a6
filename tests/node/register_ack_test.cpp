#include <future>
#include <mutex>

#include "fakes/http_server.hpp"
#include "engine/process.hpp"
#include "node/messages.hpp"
#include "node/register_ack.hpp"
#include "node/registration.hpp"
#include "task/report.hpp"
#include "support.hpp"
#include "ws/dispatch.hpp"

namespace orvanta::node::test {
namespace {

class RegisterAckTest : public NodeTest {
 protected:
  void dispatch(const std::string& text) { fx.runtime.block_on(ws::dispatch_text(app, text)); }
};

TEST_F(RegisterAckTest, LenientReadingOfTheAcknowledgement) {
  struct Case {
    const char* frame;
    bool accepted;
    std::int64_t node_id;  // accepted only
    const char* rejection;  // rejected only: the event payload
  };
  const Case cases[] = {
      {R"({"type":"register_ack","success":true,"nodeId":12})", true, 12, nullptr},
      {R"({"type":"register_ack","success":true})", true, 0, nullptr},
      {R"({"type":"register_ack","success":true,"nodeId":1.5})", true, 0, nullptr},
      {R"({"type":"register_ack","success":true,"nodeId":9223372036854775808})", true, 0, nullptr},
      {R"({"type":"register_ack","success":true,"nodeId":"12"})", true, 0, nullptr},
      {R"({"type":"register_ack","success":"true","nodeId":12})", false, 0,
       R"({"code":"","detail":"","message":"unknown"})"},
      {R"({"type":"register_ack","nodeId":12})", false, 0, R"({"code":"","detail":"","message":"unknown"})"},
      {R"({"type":"register_ack","success":false,"code":"CTX_TOO_SMALL","message":"ctx","detail":7})", false, 0,
       R"({"code":"CTX_TOO_SMALL","detail":"","message":"ctx"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    fx.state.node_id.set(99);
    auto before_ids = fx.shell.events_named("node-id-changed").size();
    auto before_rej = fx.shell.events_named("register-rejected").size();
    dispatch(c.frame);
    if (c.accepted) {
      EXPECT_EQ(fx.state.node_id.get(), c.node_id);
      auto ev = fx.shell.events_named("node-id-changed");
      ASSERT_EQ(ev.size(), before_ids + 1);
      EXPECT_EQ(ev.back().payload.dump(), "{\"node_id\":" + std::to_string(c.node_id) + "}");
    } else {
      EXPECT_EQ(fx.state.node_id.get(), 99);  // left as it was
      auto ev = fx.shell.events_named("register-rejected");
      ASSERT_EQ(ev.size(), before_rej + 1);
      EXPECT_EQ(ev.back().payload.dump(), c.rejection);
    }
  }
}

TEST_F(RegisterAckTest, ReplayReportsHealthyModelsAndTakesUnhealthyOnesOut) {
  testing::HttpServer llama, ocr;
  llama.route("GET", "/health", testing::Response::text(200, "ok"));
  ocr.route("GET", "/healthz", testing::Response::text(200, "ok"));
  ocr.route("GET", "/health", testing::Response::text(500, "wrong path"));
  testing::HttpServer sick;
  sick.route("GET", "/health", testing::Response::text(503, "loading"));

  add_instance("good", engine::EngineType::LlamaCpp, 2, llama.port());
  add_instance("ocr", engine::EngineType::RapidocrOnnx, 1, ocr.port());
  auto bad = add_instance("bad", engine::EngineType::LlamaCpp, 2, sick.port());
  bad->process = engine::ProcessHolder::create(std::make_shared<std::atomic<std::uint64_t>>(0));
  auto skipped = add_instance("probing", engine::EngineType::LlamaCpp, 2, sick.port());
  skipped->probe_failed = true;

  dispatch(R"({"type":"register_ack","success":true,"nodeId":5})");
  // The replay runs beside the link's reader; the primary-model mirror is its last step.
  ASSERT_TRUE(wait_until([&] { return fx.state.primary_model.get().has_value(); }));

  auto statuses = sent_of_type("model_status");
  std::set<std::string> got(statuses.begin(), statuses.end());
  std::set<std::string> expected = {
      R"({"engineCtxPerSlot":2048,"model":"good","nodeId":5,"status":"loaded","type":"model_status"})",
      R"({"engineCtxPerSlot":2048,"model":"ocr","nodeId":5,"status":"loaded","type":"model_status"})",
      R"({"model":"bad","nodeId":5,"status":"error","type":"model_status"})",
  };
  EXPECT_EQ(got, expected);
  auto left = fx.state.engines.get();
  EXPECT_EQ(left.count("bad"), 0u);
  EXPECT_EQ(left.count("probing"), 1u);  // neither reported nor removed
  EXPECT_TRUE(bad->gate->paused());      // the removed instance is out of service
  EXPECT_TRUE(bad->retired.load());       // for good
  EXPECT_EQ(log_count("未过自检（失败或重考进行中），跳过 loaded 重放（模型不入池）: model=probing"), 1u);
  EXPECT_TRUE(fx.state.primary_model.get().has_value());
  EXPECT_TRUE(fx.state.heartbeat_task.get().has_value());
}

// Stopping an unhealthy instance waits for its process lock, which a start in progress holds
// for up to an engine's readiness window: the replay leaves that wait to a task of its own, so
// the link's next frame is handled at once.
TEST_F(RegisterAckTest, AnUnhealthyInstanceWithABusyProcessDoesNotHoldUpTheNextFrame) {
  testing::HttpServer sick;
  sick.route("GET", "/health", testing::Response::text(503, "loading"));
  auto bad = add_instance("bad", engine::EngineType::LlamaCpp, 1, sick.port());
  auto generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  bad->process = engine::ProcessHolder::create(generation);
  auto busy = fx.runtime.block_on(bad->process->lock());  // a start in progress

  auto replay = std::async(std::launch::async, [&] { dispatch(R"({"type":"register_ack","success":true,"nodeId":5})"); });
  const bool replayed = replay.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  if (!replayed) busy.unlock();  // let the blocked reader go before failing
  ASSERT_TRUE(replayed) << "the replay waited for the instance's process lock";
  ASSERT_TRUE(wait_until([&] { return fx.state.engines.get().count("bad") == 0; }));
  dispatch(R"({"type":"task","inferenceId":"next","model":"bad","inferenceMode":"autoregressive","messages":[],)"
           R"("maxTokens":8,"temperature":0,"cachePrompt":false,"nKeep":0})");
  auto results = sent_of_type("task_result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_NE(results[0].find(R"("inferenceId":"next")"), std::string::npos);
  EXPECT_EQ(sent_of_type("model_status"),
            std::vector<std::string>{R"({"model":"bad","nodeId":5,"status":"error","type":"model_status"})"});
  EXPECT_EQ(fx.state.engines.get().count("bad"), 0u);
  EXPECT_TRUE(bad->retired.load());
  EXPECT_EQ(generation->load(), 0u);  // not stopped while the start holds the lock

  busy.unlock();
  EXPECT_TRUE(wait_until([&] { return generation->load() == 1; })) << "the unhealthy instance was never stopped";
}

// An answer to a register that the node has withdrawn since changes nothing: no node id, no
// event, no heartbeat, no post-registration work, no "loaded" replay. The answer to the register
// that stands is acted on as ever.
TEST_F(RegisterAckTest, AnAnswerToAWithdrawnRegistrationChangesNothing) {
  testing::HttpServer llama;
  llama.route("GET", "/health", testing::Response::text(200, "ok"));
  add_instance("m", engine::EngineType::LlamaCpp, 1, llama.port());
  std::atomic<int> post_register_runs{0};
  ModelControlFns h;
  h.refresh_catalog_seeds = [&](core::AppHandle) -> util::Task<Result<std::vector<CatalogEntry>>> {
    post_register_runs.fetch_add(1);
    co_return std::vector<CatalogEntry>{};
  };
  set_model_control(fx.state, h);
  struct Case {
    const char* what;
    std::function<void()> after_register;  // what withdraws the register just sent
  };
  std::optional<Withdrawal> stopping;
  const Case cases[] = {
      {"gone offline", [&] { send_deregister(app); }},
      {"a newer registration", [&] { send_register(app); }},
      {"a stop under way", [&] { stopping.emplace(app); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fx.state.node_id.set(std::nullopt);
    register_on_connection(app);  // a new connection's "register"
    c.after_register();
    dispatch(R"({"type":"register_ack","success":true,"nodeId":4242})");
    EXPECT_EQ(fx.state.node_id.get(), std::nullopt);
    EXPECT_TRUE(fx.shell.events_named("node-id-changed").empty());
    EXPECT_FALSE(fx.state.heartbeat_task.get().has_value());
    stopping.reset();
  }
  // The register of the next connection stands, and its answer is acted on.
  register_on_connection(app);
  dispatch(R"({"type":"register_ack","success":true,"nodeId":7})");
  EXPECT_EQ(fx.state.node_id.get(), 7);
  EXPECT_TRUE(fx.state.heartbeat_task.get().has_value());
  ASSERT_TRUE(wait_until([&] { return !sent_of_type("model_status").empty(); }));
  ASSERT_TRUE(wait_until([&] { return post_register_runs.load() >= 1; }));
  EXPECT_EQ(post_register_runs.load(), 1);
  EXPECT_EQ(sent_of_type("model_status"),
            std::vector<std::string>{R"({"engineCtxPerSlot":2048,"model":"m","nodeId":7,"status":"loaded","type":"model_status"})"});
  EXPECT_EQ(llama.requests_to("GET", "/health").size(), 1u);  // one replay: the answer that counted
  ASSERT_EQ(fx.shell.events_named("node-id-changed").size(), 1u);
  EXPECT_EQ(fx.shell.events_named("node-id-changed")[0].payload.dump(), R"({"node_id":7})");
}

// The replay of the loaded instances runs beside the link's reader: the acknowledgement is
// handled, and the next frame read, while the replay is still under way. A registration
// withdrawn before the replay reports an instance ends it: nothing is reported for it.
TEST_F(RegisterAckTest, TheReplayRunsBesideTheReaderAndEndsWhereTheRegistrationIsWithdrawn) {
  std::mutex mu;
  std::optional<Withdrawal> stopping;
  auto reached = std::make_shared<testing::Gate>();
  auto proceed = std::make_shared<testing::Gate>();
  Hooks hooks;
  hooks.before_replay_report = [&, reached, proceed](const engine::InstancePtr&) {
    reached->open();
    proceed->wait_for(std::chrono::seconds(60));
    std::lock_guard g(mu);
    stopping.emplace(app);  // a stop begins before the replay reports the instance
  };
  set_hooks(fx.state, hooks);
  testing::HttpServer llama;
  llama.route("GET", "/health", testing::Response::text(200, "ok"));
  add_instance("m", engine::EngineType::LlamaCpp, 1, llama.port());
  fx.state.node_id.set(std::nullopt);
  send_register(app);

  auto replay = std::async(std::launch::async, [&] { dispatch(R"({"type":"register_ack","success":true,"nodeId":5})"); });
  const bool handled = replay.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  if (!handled) proceed->open();  // let the blocked reader go before failing
  ASSERT_TRUE(handled) << "the acknowledgement waited for the replay";
  EXPECT_EQ(fx.state.node_id.get(), 5);
  dispatch(R"({"type":"model_probe_ack","model":"m","passed":true})");  // the next frame
  EXPECT_EQ(fx.shell.events_named("model-probe-ack").size(), 1u);
  ASSERT_TRUE(reached->wait_for(std::chrono::seconds(30)));

  proceed->open();
  ASSERT_TRUE(wait_until([&] { return log_count("loaded replay ended: the registration it answered was withdrawn") == 1; }));
  EXPECT_TRUE(sent_of_type("model_status").empty());
  EXPECT_FALSE(fx.state.primary_model.get().has_value());
  std::lock_guard g(mu);
  stopping.reset();
}

// An eviction's recovery registers again. An acknowledgement handled before the recovery's
// register went out counts, but that register withdraws the registration it counted for: its
// replay ends unreported, and the answer to the recovery's own register replays and ends the
// recovery.
TEST_F(RegisterAckTest, ARecoveryRegisterAfterAnAnswerEndsItsReplayAndItsOwnAnswerReplays) {
  testing::HttpServer llama;
  llama.route("GET", "/health", testing::Response::text(200, "ok"));
  add_instance("m", engine::EngineType::LlamaCpp, 1, llama.port());
  fx.state.primary_model.set("m");
  // The recovery's engine restart waits for the test; the first replay waits after its check.
  auto restart_reached = std::make_shared<testing::Gate>();
  auto restart_done = std::make_shared<util::UnboundedQueue<int>>();
  ModelControlFns fns;
  fns.primary_slot_sized_startup_for_mode = [](core::AppHandle, inference::ConcurrencyMode) {
    return std::optional<PrimarySlotSizedStartup>(PrimarySlotSizedStartup{"m"});
  };
  fns.soft_restart_in_current_mode = [restart_reached, restart_done](core::AppHandle,
                                                                     engine::InstancePtr) -> util::Task<Status<>> {
    restart_reached->open();
    auto pop = restart_done->pop();
    co_await std::move(pop);
    co_return Status<>{};
  };
  set_model_control(fx.state, fns);
  auto checked = std::make_shared<testing::Gate>();
  auto report = std::make_shared<testing::Gate>();
  std::atomic<int> replays{0};
  Hooks hooks;
  hooks.before_replay_report = [checked, report, &replays](const engine::InstancePtr&) {
    if (replays.fetch_add(1) > 0) return;
    checked->open();
    report->wait_for(std::chrono::seconds(60));
  };
  set_hooks(fx.state, hooks);

  dispatch(R"({"type":"node_evicted","code":"PROBE_FAILED"})");
  ASSERT_TRUE(restart_reached->wait_for(std::chrono::seconds(30)));
  dispatch(R"({"type":"register_ack","success":true,"nodeId":5})");  // before the recovery's register
  EXPECT_EQ(fx.state.node_id.get(), 5);
  const bool reached = checked->wait_for(std::chrono::seconds(30));
  restart_done->push(1);
  if (!reached) report->open();
  ASSERT_TRUE(reached);
  ASSERT_TRUE(wait_until([&] { return sent_of_type("register").size() == 1; }));
  report->open();
  ASSERT_TRUE(wait_until([&] { return log_count("loaded replay ended: the registration it answered was withdrawn") == 1; }));
  EXPECT_TRUE(sent_of_type("model_status").empty());
  EXPECT_TRUE(fx.state.recovery_task.get().has_value());  // still waiting for its own answer

  dispatch(R"({"type":"register_ack","success":true,"nodeId":6})");
  ASSERT_TRUE(wait_until([&] { return !sent_of_type("model_status").empty(); }));
  EXPECT_EQ(sent_of_type("model_status"),
            std::vector<std::string>{R"({"engineCtxPerSlot":2048,"model":"m","nodeId":6,"status":"loaded","type":"model_status"})"});
  ASSERT_TRUE(wait_until([&] { return !fx.state.recovery_task.get().has_value(); }));
  EXPECT_EQ(log_count("recovery succeeded at attempt 1"), 1u);
  EXPECT_TRUE(fx.shell.events_named("recovery-failed").empty());
  EXPECT_EQ(sent_of_type("register").size(), 1u);
}

TEST_F(RegisterAckTest, EvictionAndProbeAcknowledgementsAreForwardedWithDefaults) {
  dispatch(R"({"type":"model_probe_ack"})");
  auto ev = fx.shell.events_named("model-probe-ack");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].payload.dump(), R"({"code":"","detail":"","message":"","model":"","passed":false})");

  dispatch(R"({"type":"node_evicted"})");
  auto ev2 = fx.shell.events_named("node-evicted");
  ASSERT_EQ(ev2.size(), 1u);
  EXPECT_EQ(ev2[0].payload.dump(), R"({"code":"","detail":"","message":"unknown"})");
  EXPECT_EQ(log_count("node recovery started, evictCode=, maxAttempts=6"), 1u);
}

TEST_F(RegisterAckTest, TaskFramesAlwaysGetAResultOrAWarning) {
  dispatch(R"({"type":"task","inferenceId":"inf-1","model":"absent","inferenceMode":"autoregressive","messages":[],)"
           R"("maxTokens":8,"temperature":0,"cachePrompt":false,"nKeep":0})");
  auto results = sent_of_type("task_result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0],
            R"({"cachedTokens":0,"completionTokens":0,"content":"","errorCode":50001,"errorMessage":"模型 absent 未加载或已卸载","inferenceId":"inf-1","promptTokens":0,"queueMs":0,"success":false,"totalMs":0,"type":"task_result"})");

  std::string big = R"({"type":"task","pad":")" + std::string(1000, 'x') + R"("})";
  dispatch(big);
  EXPECT_EQ(sent_of_type("task_result").size(), 1u);
  bool found = false;
  for (const auto& m : logs.messages()) {
    const std::string prefix = "TASK 解析失败（字段缺失/类型不符）且缺少 inferenceId，丢弃: ";
    if (m.starts_with(prefix)) {
      found = true;
      EXPECT_LE(m.size() - prefix.size(), 200u);
    }
  }
  EXPECT_TRUE(found);

  // A cancel is kept for a task queued or running here, and for nothing else.
  task::task_live(app, "inf-9");
  dispatch(R"({"type":"task_cancel","inferenceId":"inf-9"})");
  dispatch(R"({"type":"task_cancel"})");
  EXPECT_EQ(fx.state.cancelled_tasks.get(), (std::set<std::string>{"inf-9"}));
}

TEST_F(RegisterAckTest, FramesWithoutAKnownTypeChangeNothing) {
  for (const char* f : {"[1,2]", "42", R"({"type":7})", R"({"type":"nope"})", R"({"type":"error","x":1})"})
    dispatch(f);
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(fx.shell.events().empty());
  EXPECT_EQ(log_count(R"(WS ERROR from server: {"type":"error","x":1})"), 1u);
}

}  // namespace
}  // namespace orvanta::node::test
