#include <future>

#include "fakes/http_server.hpp"
#include "engine/process.hpp"
#include "node/register_ack.hpp"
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
