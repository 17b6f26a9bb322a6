#include <sys/statvfs.h>

#include <fstream>
#include <future>
#include <set>

#include "fakes/api_base_at.hpp"
#include "fakes/file_server.hpp"
#include "fakes/http_server.hpp"
#include "engine/process.hpp"
#include "engine/registry.hpp"
#include "node/commands.hpp"
#include "node/messages.hpp"
#include "node/post_register.hpp"
#include "node/registration.hpp"
#include "task/entry.hpp"
#include "support.hpp"
#include "util/fs.hpp"
#include "ws/dispatch.hpp"

namespace orvanta::node::test {
namespace {

class CommandsTest : public NodeTest {};

TEST_F(CommandsTest, RetryRegisterNeedsAConnectedLink) {
  fx.state.ws_status.set(core::WsStatus::Connecting);
  auto r = fx.runtime.block_on(retry_register(app));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "连接已断开，平台会自动重连并重新注册，请稍候");
  EXPECT_TRUE(sent().empty());
  fx.state.ws_status.set(core::WsStatus::Connected);
  ASSERT_TRUE(fx.runtime.block_on(retry_register(app)).ok());
  EXPECT_EQ(sent_of_type("register").size(), 1u);
}

TEST_F(CommandsTest, SwitchModeComparesExactlyAndReportsTheLlamaError) {
  std::vector<inference::ConcurrencyMode> switched;
  ModelControlFns h;
  h.switch_concurrency_mode = [&](core::AppHandle a, inference::ConcurrencyMode m) -> util::Task<void> {
    switched.push_back(m);
    if (m == inference::ConcurrencyMode::Full) a.state->llama_status.set(core::LlamaStatus::failed("显存不足"));
    co_return;
  };
  set_model_control(fx.state, h);
  struct Case {
    const char* mode;
    std::optional<std::string> error;
  };
  const Case cases[] = {{"IDLE", "未知挂机模式: IDLE"}, {"Full", "未知挂机模式: Full"}, {"idle", std::nullopt},
                        {"full", "显存不足"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto r = fx.runtime.block_on(switch_concurrency_mode_cmd(app, c.mode));
    if (c.error) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), *c.error);
    } else {
      EXPECT_TRUE(r.ok());
    }
  }
  EXPECT_EQ(switched, (std::vector<inference::ConcurrencyMode>{inference::ConcurrencyMode::Idle,
                                                               inference::ConcurrencyMode::Full}));
}

TEST_F(CommandsTest, CommandsAreRegisteredUnderTheirNames) {
  core::CommandTable t(app);
  register_commands(t);
  for (const char* n : {"retry_register", "stop_node", "switch_concurrency_mode_cmd"}) {
    EXPECT_TRUE(t.has(n)) << n;
    EXPECT_TRUE(t.is_async(n)) << n;
  }
}

TEST_F(CommandsTest, StopNodeWhileRegisteredDrainsReportsAndGoesOffline) {
  util::set_clock(std::make_shared<util::TestClock>());
  auto inst = add_instance("qwen", engine::EngineType::LlamaCpp, 2, 0);
  inst->process = engine::ProcessHolder::create(std::make_shared<std::atomic<std::uint64_t>>(0));
  fx.state.node_id.set(6);
  bool offline = false;
  ModelControlFns h;
  h.go_offline_after_models_stopped = [&](core::AppHandle a) -> util::Task<void> {
    offline = a.state->lifecycle_lock.is_locked();  // called under the lifecycle lock
    send_deregister(a);
    co_return;
  };
  set_model_control(fx.state, h);
  auto r = fx.runtime.block_on(stop_node(app));
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(offline);
  auto texts = sent();
  ASSERT_EQ(texts.size(), 3u);
  EXPECT_EQ(json::json::parse(texts[0])["draining"], true);
  EXPECT_EQ(texts[1], R"({"model":"qwen","nodeId":6,"status":"unloaded","type":"model_status"})");
  EXPECT_EQ(json::json::parse(texts[2])["type"], "deregister");
  EXPECT_TRUE(fx.state.engines.get().empty());
  EXPECT_TRUE(inst->retired.load());  // nothing may start its engine again
  EXPECT_EQ(log_count(R"(停止共享: models=["qwen"])"), 1u);
}

// A chat engine that holds every call until it is let go, then answers it with success.
class HeldChat final : public engine::ChatExecutor {
 public:
  std::atomic<int> entered{0};
  std::atomic<bool> let_go{false};
  util::Notify go;

  util::Task<engine::EngineResult<engine::ChatOutcome>> chat(engine::ChatRequest, engine::TokenCallback) override {
    entered.fetch_add(1);
    for (;;) {
      auto ticket = go.ticket();
      if (let_go.load()) break;
      auto woken = go.notified(ticket);
      co_await std::move(woken);
    }
    engine::ChatOutcome done;
    done.content = "ok";
    co_return done;
  }
  void release() {
    let_go.store(true);
    go.notify_waiters();
  }
};

// Stopping while tasks run and more wait: the tasks at the gate behind a running one.
class StopWithTasksTest : public NodeTest {
 protected:
  std::shared_ptr<HeldChat> chat = std::make_shared<HeldChat>();
  engine::InstancePtr inst;

  void SetUp() override {
    NodeTest::SetUp();
    inst = add_instance("m", engine::EngineType::LlamaCpp, 1);
    inst->chat = chat;
    fx.state.node_id.set(6);
    ModelControlFns h;
    // The link stays, so that a result sent after "deregister" would still be seen.
    h.go_offline_after_models_stopped = [](core::AppHandle a) -> util::Task<void> {
      send_deregister(a);
      co_return;
    };
    set_model_control(fx.state, h);
  }
  void TearDown() override {
    chat->release();
    wait_until([&] { return fx.state.live_tasks.get().empty(); });
    NodeTest::TearDown();
  }
  void send_chat(const std::string& id) {
    const std::string frame = R"({"type":"task","inferenceMode":"autoregressive","inferenceId":")" + id +
                              R"(","model":"m","messages":[{"role":"user","content":"hi"}],"maxTokens":8,)"
                              R"("temperature":0.5,"cachePrompt":false,"nKeep":0})";
    task::handle_task(app, json::parse(frame).value());
  }
  std::vector<json::json> results() {
    std::vector<json::json> out;
    for (const auto& t : sent_of_type("task_result")) out.push_back(json::json::parse(t));
    return out;
  }
  // The types of what went out, in order, with every result before the last message and the
  // single "deregister" last; each id with exactly one result.
  void expect_one_result_each_before_the_deregister(const std::set<std::string>& ids) {
    auto texts = sent();
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(json::json::parse(texts.back())["type"], "deregister");
    EXPECT_EQ(sent_of_type("deregister").size(), 1u);
    std::multiset<std::string> answered;
    for (const auto& r : results()) answered.insert(r["inferenceId"].get<std::string>());
    EXPECT_EQ(answered, std::multiset<std::string>(ids.begin(), ids.end()));
  }
};

// The tasks waiting at the gate, and one that comes during the stop, are failed at once; the
// running one is given its time and its own result goes out; all of them before "deregister".
TEST_F(StopWithTasksTest, WaitingTasksFailAtOnceAndTheRunningOneEndsBeforeTheDeregister) {
  constexpr std::size_t kWaiting = 20;
  send_chat("run");
  ASSERT_TRUE(wait_until([&] { return chat->entered.load() == 1; }));
  std::set<std::string> ids{"run", "late"};
  for (std::size_t i = 0; i < kWaiting; ++i) {
    ids.insert("q" + std::to_string(i));
    send_chat("q" + std::to_string(i));
  }
  ASSERT_TRUE(wait_until([&] { return inst->gate->waiting() == kWaiting; }));

  auto stopping = std::async(std::launch::async, [&] { return fx.runtime.block_on(stop_node(app)); });
  ASSERT_TRUE(wait_until([&] { return results().size() == kWaiting; }));
  for (const auto& r : results()) {
    EXPECT_EQ(r["success"], false);
    EXPECT_EQ(r["errorMessage"], "模型 m 未加载或已卸载");
  }
  send_chat("late");
  ASSERT_EQ(results().size(), kWaiting + 1u);  // answered before the entry returned
  EXPECT_EQ(results().back()["inferenceId"], "late");
  EXPECT_TRUE(sent_of_type("deregister").empty());  // the running task holds the stop

  chat->release();
  ASSERT_TRUE(stopping.get().ok());
  expect_one_result_each_before_the_deregister(ids);
  EXPECT_EQ(results()[kWaiting + 1]["inferenceId"], "run");
  EXPECT_EQ(results()[kWaiting + 1]["success"], true);
  EXPECT_EQ(chat->entered.load(), 1);
}

// A task still running when its time is up is failed by the stop before "deregister"; its own
// result, when the engine answers later, is not sent.
TEST_F(StopWithTasksTest, TasksStillRunningWhenTheTimeIsUpAreFailedOnce) {
  auto clock = std::make_shared<util::TestClock>();
  util::set_clock(clock);
  fx.state.inference_timeout_sec.set(100);
  inst->gate->set_limit(2);
  send_chat("a");
  send_chat("b");
  ASSERT_TRUE(wait_until([&] { return chat->entered.load() == 2; }));

  const auto t0 = clock->now();
  ASSERT_TRUE(fx.runtime.block_on(stop_node(app)).ok());
  EXPECT_GE(clock->now() - t0, std::chrono::seconds(125));  // the running tasks got their time
  expect_one_result_each_before_the_deregister({"a", "b"});
  for (const auto& r : results()) EXPECT_EQ(r["errorMessage"], "节点已停止共享，任务未完成");

  chat->release();
  ASSERT_TRUE(wait_until([&] { return fx.state.live_tasks.get().empty(); }));
  EXPECT_EQ(results().size(), 2u);
  EXPECT_EQ(log_count("task result not sent, the task was answered already"), 2u);
}

// An instance of the same model registered while the stop runs (taken down and loaded again)
// is not the one the stop stopped: it stays registered, where unloading can still stop it.
TEST_F(CommandsTest, StopNodeUnregistersOnlyTheInstancesItStopped) {
  auto a = add_instance("a", engine::EngineType::LlamaCpp, 1);
  a->process = engine::ProcessHolder::create(std::make_shared<std::atomic<std::uint64_t>>(0));
  auto old_m = add_instance("m", engine::EngineType::LlamaCpp, 1);
  old_m->process = engine::ProcessHolder::create(std::make_shared<std::atomic<std::uint64_t>>(0));
  auto busy = fx.runtime.block_on(a->process->lock());
  auto stopping = std::async(std::launch::async, [&] { return fx.runtime.block_on(stop_node(app)); });
  // The stop has retired "a" and waits for its process.
  ASSERT_TRUE(wait_until([&] { return a->retired.load(); }));
  auto new_m = std::make_shared<engine::EngineInstance>();
  new_m->model_id = "m";
  new_m->engine_type = engine::EngineType::LlamaCpp;
  new_m->gate = inference::ConcurrencyGate::create(1);
  fx.state.engines.with([&](auto& m) -> void { m["m"] = new_m; });
  busy.unlock();
  ASSERT_TRUE(stopping.get().ok());
  EXPECT_TRUE(old_m->retired.load());
  EXPECT_EQ(fx.state.engines.get().count("a"), 0u);
  auto left = fx.state.engines.get();
  ASSERT_EQ(left.count("m"), 1u);
  EXPECT_EQ(left.at("m"), new_m);
  EXPECT_FALSE(new_m->retired.load());
}

// The link comes back while a stop waits for an engine slow to stop: its new connection does
// not register the node (it would advertise the model being stopped), and an answer arriving
// meanwhile stores no node id. The stop ends with its one "deregister".
TEST_F(CommandsTest, AReconnectionDuringAStopDoesNotRegisterTheNode) {
  auto inst = add_instance("m", engine::EngineType::LlamaCpp, 1);
  inst->process = engine::ProcessHolder::create(std::make_shared<std::atomic<std::uint64_t>>(0));
  fx.state.node_id.set(6);
  auto busy = fx.runtime.block_on(inst->process->lock());  // the engine is slow to stop
  auto stopping = std::async(std::launch::async, [&] { return fx.runtime.block_on(stop_node(app)); });
  ASSERT_TRUE(wait_until([&] { return inst->retired.load(); }));

  ws::routes(app)->connected()(app);  // what the link queues first on its new connection
  fx.runtime.block_on(ws::dispatch_text(app, R"({"type":"register_ack","success":true,"nodeId":4242})"));
  EXPECT_TRUE(sent_of_type("register").empty());
  EXPECT_EQ(fx.state.node_id.get(), 6);

  busy.unlock();
  ASSERT_TRUE(stopping.get().ok());  // the default offline sequence: the link stops
  EXPECT_TRUE(sent_of_type("register").empty());
  EXPECT_EQ(sent_of_type("deregister"),
            std::vector<std::string>{R"({"nodeId":6,"reason":"客户端正常退出","type":"deregister"})"});
  EXPECT_EQ(fx.state.node_id.get(), std::nullopt);
  EXPECT_EQ(log_count("REGISTER withheld"), 1u);
}

// A register asked for while the node withdraws (a reconnection during a stop or the offline
// tail) goes out when the withdrawal ends with the node still online, as after a stop that
// failed; not when the node went offline meanwhile, nor while the link is down (its next
// connection registers).
TEST_F(CommandsTest, ARegisterWithheldWhileWithdrawingGoesOutOnlyWhenTheNodeStaysOnline) {
  struct Case {
    const char* what;
    std::function<void()> meanwhile;
    std::size_t registers_after;
  };
  const Case cases[] = {
      {"stays online", [] {}, 1},
      {"went offline", [&] { fx.state.link_stop_requested.set(true); }, 0},
      {"link down", [&] { fx.state.ws_status.set(core::WsStatus::Disconnected); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fx.state.link_stop_requested.set(false);
    fx.state.ws_status.set(core::WsStatus::Connected);
    const std::size_t before = sent_of_type("register").size();
    {
      Withdrawal outer(app);
      Withdrawal inner(app);  // a stop and the offline tail at once
      ws::routes(app)->connected()(app);
      c.meanwhile();
      EXPECT_EQ(sent_of_type("register").size(), before);
    }
    EXPECT_EQ(sent_of_type("register").size(), before + c.registers_after);
  }
}

TEST_F(CommandsTest, StopNodeWithoutNodeIdOnlyGoesOffline) {
  auto r = fx.runtime.block_on(stop_node(app));  // default offline sequence
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(fx.state.link_stop_requested.get());
  EXPECT_EQ(fx.state.ws_status.get(), core::WsStatus::Disconnected);
}

class VoicePatchTest : public NodeTest {
 protected:
  testing::HttpServer files;
  // The catalog's addresses are the platform's choice: loopback is reached only at the address
  // of an API base that gives it literally.
  testing::ApiBaseAt api{files.base_url() + "/orv"};
  std::filesystem::path models = fx.shell.root() / "models";
  void SetUp() override {
    NodeTest::SetUp();
    std::filesystem::create_directories(models);
    core::Config c;
    c.modelsDir = models.string();
    fx.state.config.set(c);
  }
  // The post-registration task over this catalog.
  void run_patch(std::vector<CatalogEntry> catalog) {
    ModelControlFns h;
    h.refresh_catalog_seeds = [catalog](core::AppHandle) -> util::Task<Result<std::vector<CatalogEntry>>> {
      co_return catalog;
    };
    set_model_control(fx.state, h);
    fx.runtime.block_on(post_register_task(app));
  }
  // The names in the models folder.
  std::set<std::string> present() const {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(models)) names.insert(e.path().filename().string());
    return names;
  }
};

TEST_F(VoicePatchTest, DownloadsOnlyPlainNamedVoiceFilesOfInstalledModels) {
  std::ofstream(models / "tts.gguf") << "m";
  files.route("GET", "/v1.wav", testing::Response::text(200, "RIFFdata"));
  files.route("GET", "/empty.wav", testing::Response::text(200, ""));
  files.route("GET", "/gone.wav", testing::Response::text(404, "no"));
  files.route("GET", "/other.wav", testing::Response::text(200, "x"));
  std::vector<CatalogEntry> catalog = {
      {"audio_cpp",
       {{"main", "tts.gguf", files.url("/m")},
        {"voice_prompt:alice", "v1.wav", files.url("/v1.wav")},
        {"voice_transcript:alice", "empty.wav", files.url("/empty.wav")},
        {"voice_prompt:bob", "gone.wav", files.url("/gone.wav")},
        {"voice_prompt:eve", "../evil.wav", files.url("/v1.wav")},
        {"voice_prompt:dot", ".bash_login", files.url("/v1.wav")},
        {"voice_prompt:ftp", "ftp.wav", "file:///etc/passwd"}}},
      {"audio_cpp", {{"main", "absent.gguf", files.url("/m")}, {"voice_prompt", "other.wav", files.url("/other.wav")}}},
  };
  run_patch(catalog);

  EXPECT_EQ(present(), (std::set<std::string>{"tts.gguf", "v1.wav"}));
  EXPECT_FALSE(std::filesystem::exists(fx.shell.root() / "evil.wav"));
  EXPECT_EQ(files.requests_to("GET", "/other.wav").size(), 0u);
  EXPECT_EQ(log_count("音色文件补差失败（跳过，下轮重试）: gone.wav → HTTP 404 Not Found"), 1u);
  EXPECT_EQ(log_count("音色文件补差失败（跳过，下轮重试）: empty.wav → 响应体为空"), 1u);
  EXPECT_EQ(log_count("音色文件补差失败（跳过，下轮重试）: ftp.wav → "), 1u);
  EXPECT_FALSE(fx.state.post_register_running.load());
}

// A voice file comes only from an outward address (or the API base's own), and only up to the
// size the catalog declares, or the hard cap where it declares none; a refused file leaves
// nothing behind.
TEST_F(VoicePatchTest, VoiceFilesKeepToOutwardAddressesAndToTheirSize) {
  testing::FileServer srv;
  testing::ApiBaseAt platform(srv.http().base_url() + "/orv");
  testing::HttpServer local;  // a service of the user's on another loopback port
  local.route("GET", "/in", testing::Response::text(200, "LOCAL-SECRET"));
  srv.serve("/declared", testing::ServedFile::of(std::string(4096, 'd')));
  testing::ServedFile streamed = testing::ServedFile::of(std::string(1 << 20, 's'));
  streamed.get_length = false;
  streamed.chunked = true;
  srv.serve("/streamed", streamed);
  srv.serve("/exact", testing::ServedFile::of("RIFFx"));
  const std::filesystem::path huge = fx.shell.root() / "huge.bin";
  std::ofstream(huge).close();
  std::filesystem::resize_file(huge, kVoiceFileMaxBytes + 1);  // sparse: costs no disk
  testing::ServedFile unannounced = testing::ServedFile::of_file(huge);
  unannounced.get_length = false;
  unannounced.chunked = true;
  srv.serve("/huge", unannounced);

  std::ofstream(models / "tts.gguf") << "m";
  std::vector<CatalogEntry> catalog = {{"audio_cpp",
                                        {{"main", "tts.gguf", srv.url("/m"), std::nullopt},
                                         {"voice_prompt:a", "in.wav", local.url("/in"), std::nullopt},
                                         {"voice_prompt:b", "declared.wav", srv.url("/declared"), 100},
                                         {"voice_prompt:c", "streamed.wav", srv.url("/streamed"), 100},
                                         {"voice_prompt:d", "exact.wav", srv.url("/exact"), 5},
                                         {"voice_prompt:e", "huge.wav", srv.url("/huge"), std::nullopt},
                                         {"voice_prompt:f", "vast.wav", srv.url("/huge"), 1ull << 40}}}};
  run_patch(catalog);

  EXPECT_EQ(present(), (std::set<std::string>{"tts.gguf", "exact.wav"}));
  EXPECT_EQ(util::read_file(models / "exact.wav").value_or(""), "RIFFx");
  EXPECT_EQ(local.connection_count(), 0u);
  const std::string failed = "音色文件补差失败（跳过，下轮重试）: ";
  EXPECT_EQ(log_count(failed + "in.wav → 媒体地址指向本机或内网，已拒绝"), 1u);
  EXPECT_EQ(log_count(failed + "declared.wav → 文件超过 100 字节上限"), 1u);
  EXPECT_EQ(log_count(failed + "streamed.wav → 文件超过 100 字节上限"), 1u);
  EXPECT_EQ(log_count(failed + "huge.wav → 文件超过 " + std::to_string(kVoiceFileMaxBytes) + " 字节上限"), 1u);
  // A declared size above the hard cap raises nothing.
  EXPECT_EQ(log_count(failed + "vast.wav → 文件超过 " + std::to_string(kVoiceFileMaxBytes) + " 字节上限"), 1u);
}

// A voice download never takes the disk's last free space: one that would leave less than the
// floor free is not asked for.
TEST_F(VoicePatchTest, AVoiceFileLeavesTheDiskFloorFree) {
  files.route("GET", "/v1.wav", testing::Response::text(200, "RIFFdata"));
  std::ofstream(models / "tts.gguf") << "m";
  std::vector<CatalogEntry> catalog = {
      {"audio_cpp", {{"main", "tts.gguf", files.url("/m")}, {"voice_prompt", "v1.wav", files.url("/v1.wav"), 8}}}};
  struct statvfs sv {};
  ASSERT_EQ(::statvfs(models.c_str(), &sv), 0);
  const std::uint64_t avail = static_cast<std::uint64_t>(sv.f_bavail) * sv.f_frsize;
  // A floor above what is free (by far more than other writers on this machine can change).
  const std::uint64_t floor = avail + (1ull << 40);
  Hooks h;
  h.voice_disk_floor = floor;
  set_hooks(fx.state, h);
  run_patch(catalog);
  EXPECT_EQ(present(), (std::set<std::string>{"tts.gguf"}));
  EXPECT_EQ(files.requests_to("GET", "/v1.wav").size(), 0u);
  EXPECT_EQ(log_count("v1.wav → 磁盘剩余空间不足（需保留 " + std::to_string(floor >> 20) + " MiB），已停止下载"), 1u);
  // Room enough: the file comes.
  set_hooks(fx.state, Hooks{});
  run_patch(catalog);
  EXPECT_EQ(util::read_file(models / "v1.wav").value_or(""), "RIFFdata");
}

// The temporary name in a shared models folder may hold a link planted by another user: the
// download replaces the name and never writes through the link, wherever it points.
TEST_F(VoicePatchTest, ALinkAtTheTemporaryNameIsNotFollowed) {
  files.route("GET", "/v1.wav", testing::Response::text(200, "RIFFdata"));
  std::ofstream(models / "tts.gguf") << "m";
  const std::filesystem::path victim = fx.shell.root() / "victim.txt";
  const std::filesystem::path absent = fx.shell.root() / "planted.txt";
  std::ofstream(victim) << "KEEP";
  std::vector<CatalogEntry> catalog = {
      {"audio_cpp", {{"main", "tts.gguf", files.url("/m")}, {"voice_prompt", "v1.wav", files.url("/v1.wav")}}}};
  for (const auto& link_to : {victim, absent}) {
    SCOPED_TRACE(link_to.string());
    std::filesystem::remove(models / "v1.wav");
    std::filesystem::create_symlink(link_to, models / "v1.wav.patch-tmp");
    run_patch(catalog);
    EXPECT_EQ(util::read_file(victim).value_or(""), "KEEP");
    EXPECT_FALSE(std::filesystem::exists(absent));
    EXPECT_FALSE(std::filesystem::is_symlink(models / "v1.wav"));
    EXPECT_EQ(util::read_file(models / "v1.wav").value_or(""), "RIFFdata");
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(models / "v1.wav.patch-tmp")));
  }
}

TEST_F(VoicePatchTest, ACatalogFailureEndsTheTask) {
  ModelControlFns h;
  h.refresh_catalog_seeds = [](core::AppHandle) -> util::Task<Result<std::vector<CatalogEntry>>> {
    co_return err_text("HTTP 500");
  };
  set_model_control(fx.state, h);
  fx.runtime.block_on(post_register_task(app));
  EXPECT_EQ(log_count("REGISTER 后 catalog 种子刷新失败（下次重连重试）: HTTP 500"), 1u);
}

}  // namespace
}  // namespace orvanta::node::test
