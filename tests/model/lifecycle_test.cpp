// Loading and unloading models against the fake llama-server, the fake platform and the fake
// node WebSocket; going offline.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <map>

#include "core/folder_check.hpp"
#include "core/ipc.hpp"
#include "fakes/engine_mediator.hpp"
#include "fakes/engine_fixture.hpp"
#include "fakes/fake_node_ws.hpp"
#include "fakes/fake_platform.hpp"
#include "fakes/temp_dir.hpp"
#include "fakes/wait.hpp"
#include "gpu/detect.hpp"
#include "held_chat.hpp"
#include "lifecycle_support.hpp"
#include "model/commands.hpp"
#include "model/external_load.hpp"
#include "model/restart.hpp"
#include "node/commands.hpp"
#include "node/model_control_fns.hpp"
#include "engine/watchdog.hpp"
#include "node/loaded_report.hpp"
#include "node/messages.hpp"
#include "task/entry.hpp"
#include "util/log.hpp"
#include "ws/link.hpp"

namespace orvanta::model::test {
namespace {

using engine::EngineType;
using engine::ModelFileSpec;

using orvanta::testing::wait_until;

// A listener of this test on 127.0.0.1:port (-1 when the port cannot be had).
int listen_on(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

const std::vector<ModelFileSpec> kMain = {{"main", "m.gguf"}};

class LoadTest : public LifecycleTest {
 protected:
  testing::FakePlatform platform;
  testing::FakeNodeWs node_ws{platform.http()};
  testing::FakeEngineRoot fake;
  log::Capture logs;
  std::shared_ptr<util::UnboundedQueue<std::string>> queue = std::make_shared<util::UnboundedQueue<std::string>>();
  std::vector<std::string> taken;
  std::atomic<int> detections{0};

  void SetUp() override {
    LifecycleTest::SetUp();
    fx.state.config.with([&](core::Config& c) { c.engineDir = fake.root().native(); });
    for (const auto& [k, v] : fake.env()) ::setenv(k.c_str(), v.c_str(), 1);
    fx.state.node_token.set("nt-1");
    fx.state.access_token.set("jwt-1");
    platform.accept_access_token("jwt-1");
    platform.protected_route("GET", "/supplier-client/model-launch-config",
                             testing::envelope_response(0, json::json{{"ctxPerRequest", 2048},
                                                                      {"productCode", "chat"},
                                                                      {"tIdle", 60},
                                                                      {"tFull", 30}}));
    platform.protected_route(
        "GET", "/supplier-client/config",
        testing::envelope_response(0, json::json::parse(R"({
          "feedbackLogEnabled": false, "inference": {"totalSec": 120},
          "heartbeat": {"intervalSec": 10, "metricIntervalSec": 30},
          "withdrawal": {"minAmount": 100, "singleMaxAmount": 5000, "dailyMaxAmount": 20000}, "products": []})")));
    platform.protected_route("GET", "/supplier-client/concurrency-profile",
                             testing::envelope_response(0, json::json::parse(R"({
          "minTokensPerSecond": 16.0, "emaAlpha": 0.5, "hysteresisBeats": 3, "gpuExternalPauseUtil": 90,
          "gpuExternalResumeUtil": 50, "gpuExternalPauseBeats": 3, "gpuExternalResumeBeats": 4,
          "gpuExternalSampleSec": 5, "vramOverheadMb": 1024, "idle": null, "full": null})")));
    platform.protected_route("POST", "/auth/supplier/node-token",
                             testing::envelope_response(0, json::json{{"nodeToken", "nt-2"}}));
    write_gguf(models / "m.gguf", 0);
    seed("m", 100.0);
    model::test::edit_hooks(fx.state, [&](Hooks& mh) {
      mh.detect_gpu = [this] {
        detections += 1;
        return gpu::cpu_only_info();
      };
    });
  }

  void TearDown() override {
    ws::stop(app);
    model::test::edit_hooks(fx.state, [&](Hooks& mh) { mh.load = {}; });
    node::test::set_model_control(fx.state);
    for (const auto& inst : engine::registry_all(app)) {
      engine::retire_instance(*inst);
      auto g = run(inst->process->lock());
      run(g->stop());
    }
    for (const auto& [k, v] : fake.env()) ::unsetenv(k.c_str());
    LifecycleTest::TearDown();
  }

  void link_up(std::int64_t node_id = 7) {
    fx.state.ws_sender.set(queue);
    fx.state.ws_status.set(core::WsStatus::Connected);
    fx.state.node_id.set(node_id);
  }
  std::vector<std::string> sent() {
    while (auto t = queue->try_pop()) taken.push_back(*t);
    return taken;
  }
  std::vector<std::string> sent_types() {
    std::vector<std::string> out;
    for (const auto& t : sent()) out.push_back(json::json::parse(t).value("type", ""));
    return out;
  }
  Status<> load(const std::string& id, std::vector<ModelFileSpec> files = kMain, std::string type = "llama_cpp") {
    return run(load_model(app, id, std::move(files), std::move(type)));
  }
  // Model and llama status events as "model:status" / "llama:status" / "reload".
  std::vector<std::string> status_events() const {
    std::vector<std::string> out;
    for (const auto& e : fx.shell.events()) {
      if (e.name == "model-status-changed")
        out.push_back(e.payload.contains("reload") ? "reload" : "model:" + e.payload["status"].get<std::string>());
      else if (e.name == "llama-status-changed")
        out.push_back("llama:" + e.payload["status"].get<std::string>());
      else if (e.name == "node-id-changed")
        out.push_back("node-id:" + e.payload["node_id"].dump());
    }
    return out;
  }
  // Loads "m" and gives its instance and the engine process it runs.
  void load_m(engine::InstancePtr& inst, std::shared_ptr<engine::ChildProcess>& child) {
    ASSERT_TRUE(load("m").ok());
    inst = engine::registry_get(app, "m");
    ASSERT_TRUE(inst);
    child = inst->process->child_of(inst->generation->load());
    ASSERT_TRUE(child);
  }
  bool child_running(const engine::InstancePtr& inst) {
    auto g = run(inst->process->lock());
    auto st = g->child_status();
    return st && *st == engine::ChildStatus::Running;
  }
};

// --- Loading -------------------------------------------------------------------------------------

TEST_F(LoadTest, LinkUpLoadAnnouncesInOrderThenReportsLoadedAndAHeartbeat) {
  link_up();
  auto r = load("m");
  ASSERT_TRUE(r.ok()) << r.error();

  EXPECT_EQ(status_events(), (std::vector<std::string>{"model:starting", "llama:starting", "llama:ready", "reload",
                                                       "model:loaded"}));
  EXPECT_EQ(fx.state.llama_status.get(), core::LlamaStatus::ready());
  EXPECT_EQ(fx.state.primary_model.get(), std::optional<std::string>("m"));

  auto inst = engine::registry_get(app, "m");
  ASSERT_TRUE(inst);
  EXPECT_TRUE(child_running(inst));
  EXPECT_FALSE(inst->probe_failed.load());
  EXPECT_EQ(inst->launch_concurrency, 1u);  // a CPU record leaves no video memory
  ASSERT_TRUE(inst->calibrator);
  EXPECT_EQ(inst->calibrator->seed(), 100.0);
  EXPECT_EQ(inst->t_idle, 60.0);
  EXPECT_EQ(inst->t_full, 30.0);

  // The link was up: no configuration fetch, the launch configuration once.
  EXPECT_EQ(platform.count("GET", "/supplier-client/config"), 0u);
  EXPECT_EQ(platform.count("GET", "/supplier-client/model-launch-config"), 1u);
  EXPECT_EQ(detections.load(), 1);
  EXPECT_TRUE(fx.state.gpu_info.get());
  EXPECT_TRUE(logs.contains("GPU detected:"));
  EXPECT_TRUE(logs.contains(fmt::format("model loaded: m engine=llama_cpp port={} -np/gate=1", inst->port)));
  EXPECT_TRUE(logs.contains("instance watchdog spawned: model=m"));

  auto types = sent_types();
  ASSERT_GE(types.size(), 2u);
  EXPECT_EQ(types[types.size() - 2], "model_status");
  EXPECT_EQ(types.back(), "heartbeat");
  auto ms = json::json::parse(sent()[types.size() - 2]);
  EXPECT_EQ(ms["status"], "loaded");
  EXPECT_EQ(ms["model"], "m");
  EXPECT_EQ(fx.shell.events_named("self-probe-finished").size(), 1u);
  EXPECT_EQ(node_ws.upgrades(), 0u);
}

TEST_F(LoadTest, ColdLoadFetchesConfigurationAndStartsTheLink) {
  auto r = load("m");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(platform.count("GET", "/supplier-client/config"), 1u);
  EXPECT_EQ(fx.state.inference_timeout_sec.get(), std::optional<std::uint64_t>(120));
  ASSERT_TRUE(node_ws.wait_for_frames(1));
  EXPECT_EQ(json::json::parse(node_ws.texts().at(0))["type"], "register");
  EXPECT_FALSE(fx.state.link_stop_requested.get());
  // The load itself reports nothing: the registration acknowledgement replays the model.
  for (const auto& t : node_ws.texts()) EXPECT_NE(json::json::parse(t)["type"], "model_status") << t;
  auto inst = engine::registry_get(app, "m");
  ASSERT_TRUE(inst);
  // The calibrator's weight comes from the profile fetched by this very load.
  EXPECT_EQ(inst->calibrator->alpha(), 0.5);
}

TEST_F(LoadTest, FailedSelfProbeKeepsTheInstanceButReportsNoLoaded) {
  link_up();
  fake.set_control({{"chat_status", 500}});
  auto r = load("m");
  ASSERT_TRUE(r.ok()) << r.error();
  auto inst = engine::registry_get(app, "m");
  ASSERT_TRUE(inst);
  EXPECT_TRUE(inst->probe_failed.load());
  EXPECT_EQ(sent_types(), std::vector<std::string>{"heartbeat"});
  EXPECT_TRUE(logs.contains("自检失败不上报 loaded，模型不入池: model=m"));
}

TEST_F(LoadTest, PreconditionsFailBeforeAnythingElse) {
  link_up();
  auto other = instance("dup");
  ASSERT_TRUE(engine::registry_insert(app, other).ok());
  struct Case {
    const char* name;
    bool token;
    std::string model;
    std::string type;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no node token", false, "m", "llama_cpp", "未登录，无 Node Token"},
      {"unknown engine type", true, "m", "llama", "未知引擎类型: llama"},
      {"already registered", true, "dup", "llama_cpp", "模型已加载，请先卸载"},
  };
  for (const auto& c : cases) {
    if (c.token)
      fx.state.node_token.set("nt-1");
    else
      fx.state.node_token.set(std::nullopt);
    auto r = load(c.model, kMain, c.type);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name;
  }
  EXPECT_EQ(detections.load(), 0);
  EXPECT_TRUE(fx.shell.events().empty());
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(engine::registry_get(app, "dup"), other);
}

TEST_F(LoadTest, TaskScopedEnginesRegisterWithoutProcessOrWatchdog) {
  link_up();
  // crispasr: files and executable present.
  std::ofstream(models / "asr.bin") << "x";
  std::ofstream(models / "spk.bin") << "x";
  fs::create_directories(fake.root() / "crispasr");
  std::ofstream(fake.root() / "crispasr" / "crispasr") << "#!/bin/sh\n";
  // sd: the executable is missing.
  for (const char* f : {"sd.gguf", "vae.gguf", "te.gguf"}) std::ofstream(models / f) << "x";

  auto r = load("asr", {{"main", "asr.bin"}, {"speaker_embed", "spk.bin"}}, "crispasr_cpp");
  ASSERT_TRUE(r.ok()) << r.error();
  auto asr = engine::registry_get(app, "asr");
  ASSERT_TRUE(asr);
  EXPECT_FALSE(asr->process->try_lock()->has_child());
  EXPECT_FALSE(asr->calibrator);
  EXPECT_EQ(asr->launch_concurrency, 1u);
  EXPECT_TRUE(logs.contains("model loaded (task-scoped cli): asr engine=crispasr_cpp"));
  EXPECT_EQ(status_events(), (std::vector<std::string>{"model:starting", "llama:stopped", "reload", "model:loaded"}));
  EXPECT_FALSE(logs.contains("instance watchdog spawned: model=asr"));

  r = load("img", {{"main", "sd.gguf"}, {"vae", "vae.gguf"}, {"text_encoder", "te.gguf"}}, "sd_cpp");
  ASSERT_FALSE(r.ok());
  const std::string text = "StableDiffusion 工件不齐备（模型三件套/引擎二进制缺一），请先完成模型与引擎安装";
  EXPECT_EQ(r.error(), text);
  EXPECT_FALSE(engine::registry_get(app, "img"));
  auto errors = fx.shell.events_named("model-status-changed");
  EXPECT_EQ(errors.back().payload, (json::json{{"model", "img"}, {"status", "error"}, {"message", text}}));
  auto last = json::json::parse(sent().back());
  EXPECT_EQ(last["type"], "client_error_report");
  EXPECT_EQ(last["errorType"], "engine_start_failed");
  EXPECT_EQ(last["message"], text);

  // Once the executable is there, the image model loads too.
  fs::create_directories(fake.root() / "sd_cpp");
  std::ofstream(fake.root() / "sd_cpp" / "sd-cli") << "#!/bin/sh\n";
  r = load("img", {{"main", "sd.gguf"}, {"vae", "vae.gguf"}, {"text_encoder", "te.gguf"}}, "sd_cpp");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(engine::registry_get(app, "img"));
}

TEST_F(LoadTest, LaunchSpecificationFailureAnnouncesTheErrorLikeAFailedStart) {
  link_up();
  fx.shell.set_dirs_unresolvable(true);  // llama-server's log has no data folder to go in
  auto r = load("m");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("无法获取应用数据目录: ", 0), 0u) << r.error();
  EXPECT_EQ(status_events(), (std::vector<std::string>{"model:starting", "llama:starting", "model:error", "llama:error"}));
  EXPECT_EQ(fx.state.llama_status.get(), core::LlamaStatus::failed(r.error()));
  auto err = fx.shell.events_named("llama-status-changed").back().payload;
  EXPECT_EQ(err, (json::json{{"status", "error"}, {"message", r.error()}}));
  EXPECT_FALSE(engine::registry_get(app, "m"));
  EXPECT_EQ(json::json::parse(sent().back())["errorType"], "engine_start_failed");
}

// With the data folder's name another user's link to a folder of the user's, and the models and
// the engine in the user's own folders, a load says the data folder's refusal, as the window does,
// starts nothing, and makes nothing where the link leads.
TEST_F(LoadTest, ALoadWithTheDataFolderRefusedSaysItsRefusalAndWritesNothingThere) {
  link_up();
  const fs::path documents = fx.shell.root() / "Documents";
  fs::create_directories(documents / "logs");
  std::ofstream(documents / "logs" / "llama-server.log.3") << "the oldest";
  fs::remove_all(fx.shell.data_dir());
  fs::create_symlink(documents, fx.shell.data_dir());
  if (!testing::give_to_other_user(fx.shell.data_dir())) GTEST_SKIP() << "needs root to play another user";
  const auto refusal = core::data_folder_refusal(app);
  ASSERT_TRUE(refusal);
  auto r = load("m");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), refusal->text);
  EXPECT_EQ(fx.state.llama_status.get(), core::LlamaStatus::failed(refusal->text));
  EXPECT_TRUE(fake.argv_records().empty());
  EXPECT_FALSE(engine::registry_get(app, "m"));
  std::vector<fs::path> there;
  for (const auto& e : fs::recursive_directory_iterator(documents)) there.push_back(e.path());
  EXPECT_EQ(there, (std::vector<fs::path>{documents / "logs", documents / "logs" / "llama-server.log.3"}));
}

// A launch the machine cannot hold never reaches the engine: the load fails with the text that
// names the context and both figures, and nothing is started or registered.
TEST_F(LoadTest, ALaunchTheMemoryCannotHoldStartsNoEngine) {
  link_up();
  // 2048 tokens of KV cache are 256 MiB, their compute buffer 164 MiB; 200 MiB are available.
  model::test::edit_hooks(fx.state, [&](Hooks& mh) { mh.available_memory = [] { return 200 * kMiB; }; });
  auto r = load("m");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "模型 m 的上下文 2048（1 个并发 × 2048）放不下：需约 421 MB（权重 1 MB + KV 缓存 256 MB + 计算缓冲 "
                       "165 MB），本机可用内存 200 MB，未启动引擎");
  EXPECT_TRUE(fake.argv_records().empty());
  EXPECT_FALSE(engine::registry_get(app, "m"));
  EXPECT_EQ(model_ops_in_flight(app, "m"), 0u);
}

// A CPU engine's model file is mapped, and the kernel counts its pages as memory it could give
// back: a second CPU launch counts the running engine's weights as taken, not as available.
TEST_F(LoadTest, ASecondCpuLaunchCountsTheWeightsOfTheEngineRunning) {
  link_up();
  // 3 GiB available; the first model's 2 GiB of weights run, the second needs 1 GiB of weights
  // beside 256 MiB of KV cache and 165 MiB of compute buffer: alone it fits.
  model::test::edit_hooks(fx.state, [&](Hooks& mh) { mh.available_memory = [] { return 3072 * kMiB; }; });
  write_gguf(models / "m.gguf", 2048);
  write_gguf(models / "n.gguf", 1024);
  seed("n", 100.0);
  ASSERT_TRUE(load("m").ok());
  auto r = load("n", {{"main", "n.gguf"}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "模型 n 的上下文 2048（1 个并发 × 2048）放不下：需约 1.5 GB（权重 1.0 GB + KV 缓存 256 MB + 计算缓冲 "
                       "165 MB），本机可用内存 1.0 GB（已除去运行中的引擎映射的模型文件 2.0 GB），未启动引擎");
  EXPECT_EQ(fake.argv_records().size(), 1u);
  EXPECT_FALSE(engine::registry_get(app, "n"));

  // Once the first engine is gone, its file is no longer counted.
  ASSERT_TRUE(run(unload_model(app, "m")).ok());
  auto again = load("n", {{"main", "n.gguf"}});
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_TRUE(engine::registry_get(app, "n"));
}

TEST_F(LoadTest, EngineStartFailureIsReportedAndNothingIsRegistered) {
  link_up();
  fake.set_control({{"exit_after_ms", 0}, {"exit_code", 3}});
  auto r = load("m");
  ASSERT_FALSE(r.ok());
  // Named in terms of what was asked: the model, its context and its slots.
  EXPECT_EQ(r.error(), "引擎进程在就绪前已退出（退出码 3），启动所请求: 模型 m，上下文 2048（1 个并发 × 2048）（详见 llama-server.log）");
  EXPECT_EQ(status_events(), (std::vector<std::string>{"model:starting", "llama:starting", "model:error", "llama:error"}));
  EXPECT_FALSE(engine::registry_get(app, "m"));
  // The port stayed free: no second start.
  EXPECT_EQ(fake.argv_records().size(), 1u);
  auto last = json::json::parse(sent().back());
  EXPECT_EQ(last["errorType"], "engine_start_failed");
  EXPECT_EQ(last["message"], r.error());
}

// An engine that dies while loaded is taken down at once, with the reports of a take-down.
TEST_F(LoadTest, AKilledEngineIsTakenDownAtOnce) {
  link_up();
  wire_engine_reports(fx.state, false);
  engine::InstancePtr inst;
  std::shared_ptr<engine::ChildProcess> child;
  ASSERT_NO_FATAL_FAILURE(load_m(inst, child));
  const std::size_t sent_before = sent().size();

  ASSERT_TRUE(child->signal(SIGKILL));
  ASSERT_TRUE(testing::wait_until([&] { return logs.contains("instance_down 完成: model=m"); }));
  const std::string reason = "引擎进程意外退出（信号 9），该模型已停止共享。点击“加载”可重新启动";
  EXPECT_FALSE(engine::registry_get(app, "m"));
  auto ev = fx.shell.events_named("model-status-changed");
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back().payload, (json::json{{"message", reason}, {"model", "m"}, {"status", "error"}}));
  std::vector<std::string> reports;
  const auto frames = sent();
  for (std::size_t i = sent_before; i < frames.size(); ++i) {
    auto j = json::json::parse(frames[i]);
    if (j["type"] == "model_status") reports.push_back("model_status " + j["status"].get<std::string>());
    if (j["type"] == "client_error_report")
      reports.push_back(j["errorType"].get<std::string>() + " " + j["message"].get<std::string>());
  }
  EXPECT_EQ(reports, (std::vector<std::string>{"model_status error", "engine_down m: " + reason}));
}

// A deep queue on a model whose engine is killed: the running tasks (their streams held open by
// the engine until it dies) and those waiting at the gate each get their one result, every one
// of them ahead of the node's "deregister".
TEST_F(LoadTest, AKilledEngineLosesNoResultOfItsDeepQueue) {
  constexpr int kTasks = 20;
  link_up();
  wire_engine_reports(fx.state, true);
  engine::InstancePtr inst;
  std::shared_ptr<engine::ChildProcess> child;
  ASSERT_NO_FATAL_FAILURE(load_m(inst, child));
  const std::size_t running = inst->gate->limit();
  ASSERT_LT(running, static_cast<std::size_t>(kTasks));
  // From here on, every stream of the engine waits before its end for an answer that never comes.
  testing::HttpServer finish;
  auto never = std::make_shared<testing::Gate>();
  testing::Response held = testing::Response::text(200, "ok");
  held.stall_head = true;
  held.head_gate = never;
  finish.route("GET", "/finish", held);
  fake.set_control(json::json{{"finish_gate_port", finish.port()}});
  for (int i = 0; i < kTasks; ++i)
    task::handle_task(app, json::parse(chat_task_frame("q" + std::to_string(i))).value());
  ASSERT_TRUE(finish.wait_for_requests_to("GET", "/finish", running, std::chrono::seconds(60)));
  ASSERT_TRUE(wait_until([&] { return inst->gate->waiting() == kTasks - running; }));

  ASSERT_TRUE(child->signal(SIGKILL));
  ASSERT_TRUE(wait_until([&] { return fx.state.link_stop_requested.get(); }));
  never->open();
  std::size_t deregister_at = 0, deregisters = 0;
  std::map<std::string, std::size_t> results;
  const auto texts = sent();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const auto j = json::json::parse(texts[i]);
    if (j["type"] == "deregister") {
      deregister_at = i;
      ++deregisters;
    }
    if (j["type"] == "task_result") {
      EXPECT_EQ(j["success"], false);
      EXPECT_EQ(deregisters, 0u) << j["inferenceId"] << "'s result came after \"deregister\"";
      results[j.value("inferenceId", "")] += 1;
    }
  }
  EXPECT_EQ(deregisters, 1u);
  EXPECT_GT(deregister_at, 0u);
  EXPECT_EQ(results.size(), static_cast<std::size_t>(kTasks));
  for (const auto& [id, n] : results) EXPECT_EQ(n, 1u) << id;
  EXPECT_FALSE(logs.contains("WS not connected"));
}

// The instance's own chat engine, except that once the probe's answer has begun (its head has
// come), the process lock is taken and the engine killed under the stream.
class KillOnHead final : public engine::ChatExecutor {
 public:
  KillOnHead(std::shared_ptr<engine::ChatExecutor> real, engine::SharedProcess process, engine::ProcessHolder::Guard& held)
      : real_(std::move(real)), process_(std::move(process)), held_(held) {}
  util::Task<engine::EngineResult<engine::ChatOutcome>> chat(engine::ChatRequest rq, engine::TokenCallback on_token) override {
    rq.watch.on_head = [this, theirs = std::move(rq.watch.on_head)](long status, util::Clock::steady_point at) {
      held_ = process_->try_lock();
      if (held_ && held_->child_pid()) ::kill(*held_->child_pid(), SIGKILL);
      if (theirs) theirs(status, at);
    };
    return real_->chat(std::move(rq), std::move(on_token));
  }

 private:
  std::shared_ptr<engine::ChatExecutor> real_;
  engine::SharedProcess process_;
  engine::ProcessHolder::Guard& held_;
};

// An engine that dies under the load's self-probe fails the load, whether the link was down
// (it is not started then) or up, even while the watchdog's take-down has not come yet (it
// waits here for the process lock until the load has answered).
TEST_F(LoadTest, AnEngineThatDiesDuringItsSelfProbeFailsTheLoad) {
  for (const bool link_was_up : {false, true}) {
    SCOPED_TRACE(link_was_up ? "link up" : "link down");
    log::Capture cap;
    if (link_was_up) link_up();
    // The answer stays open after its first event until the engine is killed.
    fake.set_control(json::json{{"chunk_delay_ms", 600000}});
    engine::ProcessHolder::Guard held;
    LoadSteps h;
    h.after_register = [&](std::string model) -> util::Task<void> {
      auto inst = engine::registry_get(app, model);
      inst->chat = std::make_shared<KillOnHead>(inst->chat, inst->process, held);
      co_return;
    };
    model::test::edit_hooks(fx.state, [&](Hooks& mh) { mh.load = h; });
    auto r = load("m");
    model::test::edit_hooks(fx.state, [&](Hooks& mh) { mh.load = {}; });
    ASSERT_TRUE(held);
    held.unlock();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "模型 m 自检时引擎进程已退出");
    ASSERT_TRUE(wait_until([&] { return cap.contains("instance_down 完成: model=m"); }));
    EXPECT_FALSE(engine::registry_get(app, "m"));
    if (!link_was_up) {
      EXPECT_FALSE(fx.state.link_task.get().has_value());
    }
    fake.set_control(json::json::object());
  }
}

// The engine that an unload stops is not reported as failed.
TEST_F(LoadTest, TheEngineAnUnloadStopsIsNotReported) {
  link_up();
  ASSERT_TRUE(load("m").ok());
  auto inst = engine::registry_get(app, "m");
  ASSERT_TRUE(inst);
  auto child = inst->process->child_of(inst->generation->load());
  ASSERT_TRUE(child);
  ASSERT_TRUE(logs.contains("instance watchdog spawned: model=m"));

  ASSERT_TRUE(run(unload_model(app, "m")).ok());
  EXPECT_TRUE(child->reaped());
  ASSERT_TRUE(testing::wait_until([&] { return logs.contains("instance watchdog exiting") || logs.contains("instance_down"); }));
  EXPECT_TRUE(logs.contains("instance watchdog exiting, instance retired: model=m"));
  for (const auto& t : sent()) EXPECT_NE(json::json::parse(t)["type"], "client_error_report") << t;
  for (const auto& e : fx.shell.events_named("model-status-changed")) EXPECT_NE(e.payload.value("status", ""), "error");
  EXPECT_FALSE(logs.contains("instance_down"));
}

// An engine root that others can write to: the engine is not started, and the refusal reaches
// the page and the platform as a failed start does.
TEST_F(LoadTest, AnEngineInAFolderOthersCanWriteIsNotStarted) {
  link_up();
  fs::permissions(fake.root(), fs::perms(01777));
  auto r = load("m");
  fs::permissions(fake.root(), fs::perms(0755));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "引擎程序未通过安全检查，已拒绝运行：" + fs::canonical(fake.root()).native() + " 可被同组或其他用户写入");
  EXPECT_EQ(status_events(), (std::vector<std::string>{"model:starting", "llama:starting", "model:error", "llama:error"}));
  auto err = fx.shell.events_named("model-status-changed").back().payload;
  EXPECT_EQ(err, (json::json{{"message", r.error()}, {"model", "m"}, {"status", "error"}}));
  EXPECT_FALSE(engine::registry_get(app, "m"));
  EXPECT_TRUE(fake.argv_records().empty());
  auto last = json::json::parse(sent().back());
  EXPECT_EQ(last["errorType"], "engine_start_failed");
  EXPECT_EQ(last["message"], r.error());
}

TEST_F(LoadTest, PortTakenBeforeTheEngineBindsMovesTheLoadToAFreshPort) {
  link_up();
  std::uint16_t first_port = 0;
  int holder = -1;
  LoadSteps h;
  h.after_port = [&](std::string, std::uint16_t port) -> util::Task<void> {
    if (first_port != 0) co_return;
    first_port = port;
    holder = listen_on(port);  // another program takes the port
    co_return;
  };
  model::test::edit_hooks(fx.state, [&](Hooks& mh) { mh.load = h; });
  auto r = load("m");
  if (holder >= 0) ::close(holder);
  ASSERT_NE(first_port, 0);
  ASSERT_TRUE(r.ok()) << r.error();
  auto inst = engine::registry_get(app, "m");
  ASSERT_TRUE(inst);
  EXPECT_NE(inst->port, first_port);
  EXPECT_TRUE(child_running(inst));
  EXPECT_TRUE(logs.contains(fmt::format("引擎端口 {} 被占用，改用端口 {} 重新启动: model=m", first_port, inst->port)));

  // Taken again on the fresh port: the load fails after that one move.
  ASSERT_TRUE(run(unload_model(app, "m")).ok());
  std::vector<int> holders;
  std::vector<std::uint16_t> handed;
  LoadSteps every;
  every.after_port = [&](std::string, std::uint16_t port) -> util::Task<void> {
    handed.push_back(port);
    holders.push_back(listen_on(port));
    co_return;
  };
  model::test::edit_hooks(fx.state, [&](Hooks& mh) { mh.load = every; });
  auto r2 = load("m");
  for (int fd : holders)
    if (fd >= 0) ::close(fd);
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(handed.size(), 2u);
  EXPECT_FALSE(engine::registry_get(app, "m"));
  EXPECT_EQ(fx.shell.events_named("model-status-changed").back().payload["status"], "error");
}

// An engine that cannot bind its port exits before it is ready. Whether the port still reads as
// taken afterwards (the closed end of an old connection on it, which a server binding with
// SO_REUSEPORT cannot share) or not any more (the engine only says so in its log), the load
// moves to a fresh port once.
TEST_F(LoadTest, AnEngineThatCannotBindItsPortMovesTheLoadToAFreshPort) {
  struct Case {
    const char* name;
    std::function<void(std::uint16_t)> block;
  };
  const Case cases[] = {
      {"closed connection on the port", [](std::uint16_t p) { ASSERT_TRUE(testing::leave_closed_connection_on(p)); }},
      {"engine log only", [this](std::uint16_t p) { fake.set_control({{"refuse_port", p}}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    link_up();
    std::uint16_t first_port = 0;
    LoadSteps h;
    h.after_port = [&](std::string, std::uint16_t port) -> util::Task<void> {
      if (first_port == 0) {
        first_port = port;
        c.block(port);
      }
      co_return;
    };
    model::test::edit_hooks(fx.state, [&](Hooks& mh) { mh.load = h; });
    auto r = load("m");
    fake.set_control(json::json::object());
    ASSERT_NE(first_port, 0);
    ASSERT_TRUE(r.ok()) << r.error();
    auto inst = engine::registry_get(app, "m");
    ASSERT_TRUE(inst);
    EXPECT_NE(inst->port, first_port);
    EXPECT_TRUE(child_running(inst));
    EXPECT_TRUE(logs.contains(fmt::format("引擎端口 {} 被占用，改用端口 {} 重新启动: model=m", first_port, inst->port)));
    ASSERT_TRUE(run(unload_model(app, "m")).ok());
  }
}

// An engine killed during its start is not moved to another port: it took no other program's
// port, and the closed ends of the connections it had accepted, which keep its port from a plain
// bind for a while, are no sign of one. Killed by the kernel for want of memory (the count of
// such kills in the client's cgroup went up, or none can be read), the failure says so, and ends
// with what the user can do about it.
TEST_F(LoadTest, AnEngineKilledDuringItsStartStaysOnItsPortAndAKillForMemoryIsSaidAsSuch) {
  const std::string events = "sys/fs/cgroup/engines/memory.events";
  // The advice fits the mode selected: the switch to "无感挂机" only from the other one.
  const std::string in_full = "。可关闭其他占用内存的程序、换用更小的模型，或切换到“无感挂机”后重新加载";
  const std::string in_idle = "。可关闭其他占用内存的程序，或换用更小的模型后重新加载";
  const struct {
    const char* name;
    bool events_file;  // the cgroup's count can be read
    bool counted;      // and goes up before the kill
    std::string said;
    inference::ConcurrencyMode mode;
    std::string advice;  // what the failure ends with; empty: no advice
  } cases[] = {
      {"the cgroup's count went up", true, true, "内存不足，引擎被系统终止（信号 9）", inference::ConcurrencyMode::Full,
       in_full},
      {"the cgroup's count stayed", true, false, "引擎进程在就绪前已退出（信号 9）", inference::ConcurrencyMode::Full, ""},
      {"nothing counted", false, false, "内存不足，引擎被系统终止（信号 9）", inference::ConcurrencyMode::Idle, in_idle},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fx.state.concurrency_mode.set(c.mode);
    testing::TempDir tree;
    auto write = [&](const std::string& path, const std::string& text) {
      fs::create_directories((tree.path() / path).parent_path());
      std::ofstream(tree.path() / path) << text;
    };
    write("proc/meminfo", "MemTotal:       67108864 kB\nMemAvailable:   62914560 kB\n");
    write("proc/self/cgroup", "0::/engines\n");
    if (c.events_file) write(events, "oom 0\noom_kill 0\n");
    link_up();
    std::vector<std::uint16_t> handed;
    LoadSteps h;
    h.after_port = [&](std::string, std::uint16_t port) -> util::Task<void> {
      handed.push_back(port);
      co_return;
    };
    model::test::edit_hooks(fx.state, [&](Hooks& mh) {
      mh.load = h;
      mh.memory_root = tree.path();
    });
    fake.set_control({{"killed_after_ms", 0}, {"oom_kill_file", c.counted ? (tree.path() / events).native() : ""}});
    const std::size_t starts = fake.argv_records().size();
    auto r = load("m");
    fake.set_control(json::json::object());
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find(c.said), std::string::npos) << r.error();
    if (!c.advice.empty()) {
      EXPECT_TRUE(r.error().ends_with(c.advice)) << r.error();
    }
    for (const std::string& advice : {in_full, in_idle}) {
      if (advice != c.advice) {
        EXPECT_FALSE(r.error().ends_with(advice)) << r.error();
      }
    }
    EXPECT_EQ(handed.size(), 1u);
    EXPECT_EQ(fake.argv_records().size(), starts + 1);
    EXPECT_FALSE(logs.contains("改用端口"));
    EXPECT_FALSE(engine::registry_get(app, "m"));
    auto err = fx.shell.events_named("model-status-changed").back().payload;
    EXPECT_EQ(err["status"], "error");
    EXPECT_NE(err["message"].get<std::string>().find(c.said), std::string::npos) << err["message"];
    const std::string message = err["message"].get<std::string>();
    if (!c.advice.empty()) {
      EXPECT_TRUE(message.ends_with(c.advice)) << message;
    }
    for (const std::string& advice : {in_full, in_idle}) {
      if (advice != c.advice) {
        EXPECT_FALSE(message.ends_with(advice)) << message;
      }
    }
  }
}

TEST_F(LoadTest, ConcurrentLoadsOfTwoModelsGetTheirOwnPorts) {
  link_up();
  write_gguf(models / "n.gguf", 0);
  seed("n", 100.0);
  // Both loads hold their port before either instance claims it: each waits in the hook
  // until the test has seen both arrive.
  auto both = std::make_shared<util::Notify>();
  auto arrived = std::make_shared<std::atomic<int>>(0);
  LoadSteps h;
  h.after_port = [both, arrived](std::string, std::uint16_t) -> util::Task<void> {
    auto t = both->ticket();
    // A move to a fresh port (another program took one) passes without waiting.
    if (arrived->fetch_add(1) >= 2) co_return;
    auto w = both->notified(t);
    co_await std::move(w);
  };
  model::test::edit_hooks(fx.state, [&](Hooks& mh) { mh.load = h; });
  auto f1 = std::async(std::launch::async, [&] { return load("m"); });
  auto f2 = std::async(std::launch::async, [&] { return load("n", {{"main", "n.gguf"}}); });
  auto ready = [](auto& f) { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
  EXPECT_TRUE(wait_until([&] { return arrived->load() == 2 || ready(f1) || ready(f2); }));
  EXPECT_EQ(arrived->load(), 2);
  both->notify_waiters();
  ASSERT_EQ(f1.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  ASSERT_EQ(f2.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  auto r1 = f1.get();
  auto r2 = f2.get();
  ASSERT_TRUE(r1.ok()) << r1.error();
  ASSERT_TRUE(r2.ok()) << r2.error();
  auto a = engine::registry_get(app, "m");
  auto b = engine::registry_get(app, "n");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->port, b->port);
  EXPECT_TRUE(child_running(a));
  EXPECT_TRUE(child_running(b));
}

TEST_F(LoadTest, LoadsAndUnloadsOfOneModelTakeTurns) {
  link_up();
  auto release = std::make_shared<util::Notify>();
  std::promise<void> in_hook;
  std::atomic<bool> first{true};
  LoadSteps h;
  h.after_port = [release, &in_hook, &first](std::string, std::uint16_t) -> util::Task<void> {
    if (!first.exchange(false)) co_return;
    auto t = release->ticket();
    in_hook.set_value();
    auto w = release->notified(t);
    co_await std::move(w);
  };
  model::test::edit_hooks(fx.state, [&](Hooks& mh) { mh.load = h; });
  auto loading = std::async(std::launch::async, [&] { return load("m"); });
  in_hook.get_future().wait();

  // A second load of the same model while the first runs is a duplicate.
  auto dup = load("m");
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error(), "模型已加载，请先卸载");

  // An unload waits for the load instead of finding nothing.
  std::atomic<bool> unload_done{false};
  auto unloading = std::async(std::launch::async, [&] {
    auto r = run(unload_model(app, "m"));
    unload_done = true;
    return r;
  });
  // The unload is parked behind the load.
  ASSERT_TRUE(wait_until([&] { return model_ops_in_flight(app, "m") == 2; }));
  EXPECT_FALSE(unload_done.load());
  release->notify_waiters();
  auto lr = loading.get();
  ASSERT_TRUE(lr.ok()) << lr.error();
  auto ur = unloading.get();
  ASSERT_TRUE(ur.ok()) << ur.error();
  EXPECT_FALSE(engine::registry_get(app, "m"));
  auto ev = status_events();
  auto loaded = std::find(ev.begin(), ev.end(), "model:loaded");
  auto unloaded = std::find(ev.begin(), ev.end(), "model:unloaded");
  EXPECT_LT(loaded, unloaded);
  EXPECT_NE(unloaded, ev.end());
  EXPECT_EQ(model_ops_in_flight(app, "m"), 0u);
}

// A mode switch that comes after the load sized its engine and before it registered the
// instance does not see the instance; the load brings it to the new mode itself.
TEST_F(LoadTest, AModeSwitchWhileALoadStartsItsEngineAppliesToTheNewInstance) {
  link_up();
  write_gguf(models / "m.gguf", 4096);
  seed("m", 600.0);
  // All free: the same sizing, running or not.
  model::test::edit_hooks(fx.state, [&](Hooks& mh) { mh.detect_gpu = [] { return cuda_gpu(24576, 24576); }; });
  LoadSteps h;
  h.before_register = [this](std::string) -> util::Task<void> {
    auto op = switch_concurrency_mode(app, core::ConcurrencyMode::Full);
    co_await std::move(op);
  };
  model::test::edit_hooks(fx.state, [&](Hooks& mh) { mh.load = h; });
  auto r = load("m");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(fx.state.concurrency_mode.get(), core::ConcurrencyMode::Full);
  auto inst = engine::registry_get(app, "m");
  ASSERT_TRUE(inst);
  auto idle = slot_sized_startup_for_mode(app, inference::ConcurrencyMode::Idle, inst);
  auto full = slot_sized_startup_for_mode(app, inference::ConcurrencyMode::Full, inst);
  ASSERT_TRUE(idle && full);
  ASSERT_NE(idle->np, full->np);
  EXPECT_EQ(inst->launch_concurrency.load(), full->np);
  EXPECT_EQ(inst->gate->limit(), std::max(full->gate, 1u));
  const auto argv = fake.argv_records().back()["argv"];
  auto np = std::find(argv.begin(), argv.end(), "-np");
  ASSERT_NE(np, argv.end());
  EXPECT_EQ(*(np + 1), std::to_string(full->np));
  EXPECT_TRUE(child_running(inst));
}

// While external GPU load pauses admission, a model loaded meanwhile admits nothing either; the
// monitor's resume opens it with the others. A pause or a resume that lands while the engine
// starts counts as well: the new instance is not registered yet, so neither visits it.
TEST_F(LoadTest, AModelLoadedWhileExternalLoadPausesAdmissionStartsPaused) {
  link_up();
  std::ofstream(models / "asr.bin") << "x";
  fs::create_directories(fake.root() / "crispasr");
  std::ofstream(fake.root() / "crispasr" / "crispasr") << "#!/bin/sh\n";
  // A monitor that keeps running (and never moves by itself) stays in charge of the pause.
  model::test::edit_hooks(fx.state, [&](Hooks& mh) {
    mh.sample_gpu_util = [] { return std::optional<std::uint32_t>(10); };
  });
  ASSERT_TRUE(load("m").ok());
  ASSERT_TRUE(wait_until([&] { return logs.contains("external load monitor spawned"); }));

  enum class When { Before, WhileStarting };
  struct Case {
    const char* model;
    const char* type;
    When when;
    bool pause;  // the monitor pauses (true) or resumes (false) admission
    bool paused_after;
  };
  const Case cases[] = {
      {"p1", "llama_cpp", When::Before, true, true},
      {"p2", "llama_cpp", When::WhileStarting, true, true},
      {"p3", "llama_cpp", When::WhileStarting, false, false},
      {"asr", "crispasr_cpp", When::Before, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    model::external_load::resume_admission(app);
    const bool llama = std::string_view(c.type) == "llama_cpp";
    if (llama) {
      write_gguf(models / (std::string(c.model) + ".gguf"), 0);
      seed(c.model, 100.0);
    }
    // Paused from the start, unless the case pauses while the engine starts.
    if (c.when == When::Before || !c.pause) model::external_load::pause_admission(app, 95);
    LoadSteps h;
    if (c.when == When::WhileStarting) {
      h.before_register = [&](std::string) -> util::Task<void> {
        if (c.pause) model::external_load::pause_admission(app, 95);
        else model::external_load::resume_admission(app);
        co_return;
      };
    }
    model::test::edit_hooks(fx.state, [&](Hooks& mh) { mh.load = h; });
    const std::vector<ModelFileSpec> files =
        llama ? std::vector<ModelFileSpec>{{"main", std::string(c.model) + ".gguf"}}
              : std::vector<ModelFileSpec>{{"main", "asr.bin"}, {"speaker_embed", "asr.bin"}};
    auto r = load(c.model, files, c.type);
    model::test::edit_hooks(fx.state, [&](Hooks& mh) { mh.load = {}; });
    ASSERT_TRUE(r.ok()) << r.error();
    auto inst = engine::registry_get(app, c.model);
    ASSERT_TRUE(inst);
    EXPECT_EQ(inst->gate->external_paused(), c.paused_after);
    EXPECT_EQ(inst->gate->paused(), c.paused_after);
    EXPECT_EQ(fx.state.external_load_paused.load(), c.pause);

    model::external_load::resume_admission(app);
    EXPECT_FALSE(inst->gate->paused());
  }
}

// A load whose instance is taken out of service after its registration (the node stopped, the
// engine taken down) fails and leaves the link down: the node is not brought online with nothing
// loaded.
TEST_F(LoadTest, ALoadWhoseInstanceIsGoneBeforeItsEndFailsAndLeavesTheLinkDown) {
  enum class Meanwhile { StopNode, TakeDown };
  for (auto meanwhile : {Meanwhile::StopNode, Meanwhile::TakeDown}) {
    SCOPED_TRACE(meanwhile == Meanwhile::StopNode ? "stop_node" : "take-down");
    engine::InstancePtr seen;
    LoadSteps h;
    h.after_register = [&](std::string model) -> util::Task<void> {
      seen = engine::registry_get(app, model);
      if (meanwhile == Meanwhile::StopNode) {
        auto op = node::stop_node(app);
        auto st = co_await std::move(op);
        EXPECT_TRUE(st.ok());
      } else {
        auto op = engine::instance_down(app, seen, "引擎探活失败");
        co_await std::move(op);
      }
    };
    model::test::edit_hooks(fx.state, [&](Hooks& mh) { mh.load = h; });
    auto r = load("m");  // the link is down: a successful load would start it
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "模型 m 在加载完成前已被停止");
    ASSERT_TRUE(seen);
    EXPECT_TRUE(seen->retired.load());
    EXPECT_FALSE(child_running(seen));
    EXPECT_FALSE(engine::registry_get(app, "m"));
    EXPECT_FALSE(fx.state.link_task.get().has_value());
    EXPECT_EQ(node_ws.upgrades(), 0u);
    model::test::edit_hooks(fx.state, [&](Hooks& mh) { mh.load = {}; });
  }
}

// Stopping the node while a load is under way waits for the load, then stops its model: the
// load does not bring the node back online after the user stopped sharing.
TEST_F(LoadTest, StopNodeWaitsForALoadUnderWayThenStopsItsModel) {
  link_up();
  node::test::ModelControlFns nh;
  nh.take_every_model_turn = take_every_model_turn;
  node::test::set_model_control(fx.state, nh);
  auto release = std::make_shared<util::Notify>();
  std::promise<void> in_hook;
  std::atomic<bool> first{true};
  LoadSteps h;
  h.after_port = [release, &in_hook, &first](std::string, std::uint16_t) -> util::Task<void> {
    if (!first.exchange(false)) co_return;
    auto t = release->ticket();
    in_hook.set_value();
    auto w = release->notified(t);
    co_await std::move(w);
  };
  model::test::edit_hooks(fx.state, [&](Hooks& mh) { mh.load = h; });
  auto loading = std::async(std::launch::async, [&] { return load("m"); });
  in_hook.get_future().wait();
  auto stopping = std::async(std::launch::async, [&] { return run(node::stop_node(app)); });
  // The stop waits for the load's turn.
  EXPECT_TRUE(wait_until([&] { return model_ops_in_flight(app, "m") == 2; }));
  release->notify_waiters();
  auto lr = loading.get();
  ASSERT_TRUE(lr.ok()) << lr.error();
  auto sr = stopping.get();
  node::test::set_model_control(fx.state);
  ASSERT_TRUE(sr.ok()) << sr.error().message;
  EXPECT_FALSE(engine::registry_get(app, "m"));
  EXPECT_TRUE(fx.state.link_stop_requested.get());
  EXPECT_FALSE(fx.state.node_id.get());
  EXPECT_FALSE(fx.state.link_task.get().has_value());
  EXPECT_EQ(model_ops_in_flight(app, "m"), 0u);
}

// --- Unloading and going offline ----------------------------------------------------------------

TEST_F(LoadTest, UnloadingTheLastModelReportsDeregistersAndStopsTheLink) {
  link_up();
  ASSERT_TRUE(load("m").ok());
  auto inst = engine::registry_get(app, "m");
  ASSERT_TRUE(inst);
  const auto pid = run(inst->process->lock())->child_pid();
  ASSERT_TRUE(pid);
  taken.clear();
  sent();
  taken.clear();
  const auto before = fx.shell.events().size();

  auto r = run(unload_model(app, "m"));
  ASSERT_TRUE(r.ok()) << r.error();
  auto texts = sent();
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(json::json::parse(texts[0]), (json::json{{"model", "m"}, {"nodeId", 7}, {"status", "unloaded"}, {"type", "model_status"}}));
  EXPECT_EQ(json::json::parse(texts[1])["type"], "heartbeat");
  EXPECT_EQ(json::json::parse(texts[1])["draining"], true);
  EXPECT_EQ(json::json::parse(texts[2])["type"], "deregister");

  // The unload's own events: the mirror after the removal, "unloaded", then going offline
  // (the node id, the mirror again, the stopped llama status).
  std::vector<std::string> tail;
  const auto events = fx.shell.events();
  for (std::size_t i = before; i < events.size(); ++i) {
    const auto& e = events[i];
    if (e.name == "model-status-changed" && e.payload.value("status", "") == "unloaded") tail.push_back("unloaded");
    if (e.name == "node-id-changed") tail.push_back("node-id:" + e.payload["node_id"].dump());
    if (e.name == "llama-status-changed") tail.push_back("llama:" + e.payload["status"].get<std::string>());
  }
  EXPECT_EQ(tail, (std::vector<std::string>{"llama:stopped", "unloaded", "node-id:null", "llama:stopped", "llama:stopped"}));
  EXPECT_FALSE(engine::registry_get(app, "m"));
  EXPECT_TRUE(inst->retired.load());
  EXPECT_TRUE(fx.state.link_stop_requested.get());
  EXPECT_EQ(fx.state.ws_status.get(), core::WsStatus::Disconnected);
  EXPECT_FALSE(fx.state.node_id.get());
  EXPECT_EQ(fx.state.llama_status.get(), core::LlamaStatus::stopped());
  EXPECT_TRUE(testing::wait_exited(*pid));
  EXPECT_TRUE(logs.contains("卸载模型: m engine=llama_cpp"));
  EXPECT_TRUE(logs.contains("注册表已空，执行节点级下线"));
}

TEST_F(LoadTest, UnloadingOneOfTwoKeepsTheNodeOnline) {
  link_up();
  auto other = instance("other", EngineType::LlamaCpp, {}, 1);
  ASSERT_TRUE(engine::registry_insert(app, other).ok());
  ASSERT_TRUE(load("m").ok());
  sent();
  taken.clear();
  ASSERT_TRUE(run(unload_model(app, "m")).ok());
  EXPECT_EQ(sent_types(), (std::vector<std::string>{"model_status", "heartbeat"}));
  EXPECT_EQ(fx.state.node_id.get(), std::optional<std::int64_t>(7));
  EXPECT_FALSE(fx.state.link_stop_requested.get());
  EXPECT_EQ(fx.state.primary_model.get(), std::optional<std::string>("other"));
  EXPECT_TRUE(engine::registry_get(app, "other"));
}

TEST_F(LoadTest, UnloadingAModelThatIsNotLoadedChangesNothing) {
  link_up();
  auto r = run(unload_model(app, "m"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "模型未加载");
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(fx.shell.events().empty());
  EXPECT_EQ(fx.state.node_id.get(), std::optional<std::int64_t>(7));
}

TEST_F(LoadTest, CommandsReachLoadAndUnload) {
  core::CommandTable table(app);
  register_commands(table);
  auto call = [&](std::string_view name, const json::json& args) {
    std::promise<core::IpcAnswer> p;
    auto f = p.get_future();
    table.dispatch(name, core::IpcPayload{args.dump()}, [&p](core::IpcAnswer a) { p.set_value(std::move(a)); });
    return f.get();
  };
  link_up();
  auto a = call("load_model", {{"modelName", "m"},
                               {"modelFiles", json::json::array({{{"role", "main"}, {"filename", "m.gguf"}}})},
                               {"engineType", "llama_cpp"}});
  EXPECT_TRUE(a.ok) << a.json;
  EXPECT_EQ(a.json, "null");
  EXPECT_TRUE(engine::registry_get(app, "m"));
  auto dup = call("load_model", {{"modelName", "m"}, {"modelFiles", json::json::array()}, {"engineType", "llama_cpp"}});
  EXPECT_FALSE(dup.ok);
  EXPECT_EQ(dup.json, "\"模型已加载，请先卸载\"");
  auto u = call("unload_model", {{"modelName", "m"}});
  EXPECT_TRUE(u.ok);
  EXPECT_EQ(u.json, "null");
  EXPECT_FALSE(engine::registry_get(app, "m"));
  auto none = call("unload_model", {{"modelName", "m"}});
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.json, "\"模型未加载\"");
}

}  // namespace
}  // namespace orvanta::model::test
