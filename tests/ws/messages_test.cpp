/*
 * Pins the JSON texts a node sends over its WebSocket connection, the logging of messages dropped
 * when there is none, and the way a machine id is found, stored and replaced. The message tests
 * set values in the fixture's application state, call a send function and compare what reached an
 * in-memory queue that stands in for the connection. The machine id tests need no queue: they lay
 * out files in temporary folders and call the lookup with those paths. Wire texts are compared as
 * whole strings, so an added, renamed or reordered key fails them.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <chrono>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "core/state.hpp"
#include "engine/types.hpp"
#include "fakes/blocking_file.hpp"
#include "fakes/recording_shell.hpp"
#include "fakes/temp_dir.hpp"
#include "node/heartbeat.hpp"
#include "node/messages.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"
#include "ws/messages.hpp"

namespace orvanta::ws::test {
namespace {

class MessagesTest : public ::testing::Test {
 protected:
  testing::AppFixture fx;
  // Taken from fx, so it must stay declared after it: members are initialised in declaration
  // order.
  core::AppHandle app = fx.handle();
  std::shared_ptr<util::UnboundedQueue<std::string>> queue = std::make_shared<util::UnboundedQueue<std::string>>();

  // The state and the test share one queue through the shared pointer, so whatever the code under
  // test pushes can be popped here.
  void SetUp() override { fx.state.ws_sender.set(queue); }
  // Drains the queue, so each call returns just the texts sent since the one before. Tests that
  // send several times and read at(0) rely on that.
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    while (auto t = queue->try_pop()) out.push_back(*t);
    return out;
  }
  // Puts an instance straight into the engine map under its id, replacing one already there. The
  // gate and both concurrency fields get the same number, so they agree at the start. The returned
  // pointer is the object the state holds, so a test can still change it, for example pause its
  // gate.
  std::shared_ptr<engine::EngineInstance> add_instance(const std::string& id, engine::EngineType type,
                                                       std::uint32_t eff) {
    auto i = std::make_shared<engine::EngineInstance>();
    i->model_id = id;
    i->engine_type = type;
    i->gate = inference::ConcurrencyGate::create(eff);
    i->effective_concurrency = eff;
    i->launch_concurrency = eff;
    fx.state.engines.with([&](auto& m) -> void { m[id] = i; });
    return i;
  }
};

TEST_F(MessagesTest, RegisterWireTextWithNothingLoaded) {
  // Cleared so that registering has to find the id itself; the test reads it back after the send
  // to build the expected text.
  fx.state.machine_id.set(std::nullopt);
  std::filesystem::create_directories(fx.shell.data_dir());
  node::send_register(app);
  auto texts = sent();
  ASSERT_EQ(texts.size(), 1u);
  std::string mid = *fx.state.machine_id.get();
  // The id and the memory size depend on the host and are spliced in. Shifting bytes right by 30
  // gives whole GiB rounded down: 17179869184 becomes 16.
  std::string expected = R"({"arch":"x86_64","backend":"","clientVersion":"0.4.9","concurrencyMode":"idle",)"
                         R"("cpuModel":"x86_64","draining":false,"engineBuildNo":0,"engineCtxPerSlot":0,)"
                         R"("enginePackages":null,"engineVersion":"","gpuModel":"","machineId":")" +
                         mid + R"(","maxConcurrency":0,"memoryGb":)" + std::to_string(node::total_memory_bytes() >> 30) +
                         R"(,"modelName":"","models":{},"os":"linux x86_64","platform":"LINUX","type":"register","vramMb":0})";
  EXPECT_EQ(texts[0], expected);
}

TEST_F(MessagesTest, RegisterCarriesEngineRecordsGpuProbeAndModels) {
  // Where the version and build come from: a llama_cpp record beats the old config fields, so
  // b5000 and 5000 win over old and 1. Records for other engines alone leave the old fields in
  // force, and with neither the result is an empty string and 0.
  struct Case {
    const char* name;
    std::optional<std::map<std::string, core::EnginePackageRecord>> packages;
    std::optional<std::string> old_version;
    std::optional<std::int64_t> old_build;
    const char* version;
    std::int64_t build;
  };
  const Case cases[] = {
      {"llama record wins", std::map<std::string, core::EnginePackageRecord>{{"llama_cpp", {"b5000", 5000}}}, "old", 1,
       "b5000", 5000},
      {"records without llama fall back", std::map<std::string, core::EnginePackageRecord>{{"sd_cpp", {"s1", 7}}},
       "old", 1, "old", 1},
      {"nothing at all", std::nullopt, std::nullopt, std::nullopt, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core::Config cfg;
    cfg.enginePackages = c.packages;
    cfg.engineVersion = c.old_version;
    cfg.engineBuildNo = c.old_build;
    fx.state.config.set(cfg);
    node::send_register(app);
    auto j = json::json::parse(sent().at(0));
    EXPECT_EQ(j["engineVersion"], c.version);
    EXPECT_EQ(j["engineBuildNo"], c.build);
    if (c.packages)
      EXPECT_EQ(j["enginePackages"], core::engine_packages_registration_form(*c.packages));
    else
      EXPECT_TRUE(j["enginePackages"].is_null());
  }

  fx.state.gpu_info.set(gpu::GpuInfo{"RTX 4090", 24564, 20000, gpu::LlamaBackend::CudaV12, "NVIDIA"});
  // JSON has no infinity, so the infinite speed must arrive as null, while the other probe values
  // stay as they are.
  fx.state.last_self_probe.set(core::SelfProbeResult{420, std::numeric_limits<double>::infinity(), true});
  fx.state.primary_model.set("qwen");
  // Keyed by the primary model's id: its context per request is what registration reports as
  // engineCtxPerSlot.
  fx.state.launch_params.with([](auto& m) -> void {
    inference::ModelLaunchParams p;
    p.ctxPerRequest = 8192;
    m["qwen"] = p;
  });
  auto a = add_instance("qwen", engine::EngineType::LlamaCpp, 3);
  add_instance("tts", engine::EngineType::AudioCpp, 2);
  // One paused gate out of two is enough for draining to be true. The paused model still counts
  // towards capacity: 3 + 2 gives the 5 expected below.
  a->gate->pause();
  fx.state.concurrency_mode.set(core::ConcurrencyMode::Full);
  node::send_register(app);
  auto j = json::json::parse(sent().at(0));
  EXPECT_EQ(j["backend"], "cuda");
  EXPECT_EQ(j["gpuModel"], "RTX 4090");
  EXPECT_EQ(j["vramMb"], 24564);
  EXPECT_EQ(j["modelName"], "qwen");
  EXPECT_EQ(j["engineCtxPerSlot"], 8192);
  EXPECT_EQ(j["maxConcurrency"], 5);
  EXPECT_EQ(j["models"], (json::json{{"qwen", 3}, {"tts", 2}}));
  EXPECT_EQ(j["concurrencyMode"], "full");
  EXPECT_EQ(j["draining"], true);
  EXPECT_EQ(j["selfProbe"].dump(), R"({"firstTokenMs":420,"ok":true,"tokPerSec":null})");
}

TEST_F(MessagesTest, MessagesThatNeedANodeIdSendNothingBeforeTheAcknowledgement) {
  node::send_heartbeat(app);
  node::send_model_status(app, "m", "loaded");
  node::send_error_report(app, "engine_down", "x");
  node::send_deregister(app);
  EXPECT_TRUE(sent().empty());
  // A client report is identified by the machine id instead, so it goes out with nodeId null.
  fx.state.machine_id.set("mid-1");
  node::send_client_report(app, "vram_precheck_blocked", json::json{{"needMb", 100}});
  EXPECT_EQ(sent(), std::vector<std::string>{R"({"clientVersion":"0.4.9","kind":"vram_precheck_blocked","machineId":"mid-1","nodeId":null,"payload":{"needMb":100},"type":"client_report"})"});
}

// Six calls give five texts. The loaded status carries the context size from the launch parameters
// and the error status leaves it out. Deregistering sends its text with id 77 and then clears the
// id, which silences the last heartbeat.
TEST_F(MessagesTest, WireTextsWithANodeId) {
  fx.state.node_id.set(77);
  add_instance("qwen", engine::EngineType::LlamaCpp, 2);
  fx.state.launch_params.with([](auto& m) -> void {
    inference::ModelLaunchParams p;
    p.ctxPerRequest = 4096;
    m["qwen"] = p;
  });
  node::send_heartbeat(app);
  node::send_model_status(app, "qwen", "loaded");
  node::send_model_status(app, "qwen", "error");
  node::send_error_report(app, "engine_down", "boom");
  node::send_deregister(app);
  node::send_heartbeat(app);  // the node id is gone: nothing
  std::vector<std::string> expected = {
      R"({"concurrencyMode":"idle","draining":false,"maxConcurrency":2,"models":{"qwen":2},"nodeId":77,"type":"heartbeat"})",
      R"({"engineCtxPerSlot":4096,"model":"qwen","nodeId":77,"status":"loaded","type":"model_status"})",
      R"({"model":"qwen","nodeId":77,"status":"error","type":"model_status"})",
      R"({"clientVersion":"0.4.9","errorType":"engine_down","message":"boom","nodeId":77,"type":"client_error_report"})",
      R"({"nodeId":77,"reason":"客户端正常退出","type":"deregister"})",
  };
  EXPECT_EQ(sent(), expected);
  EXPECT_FALSE(fx.state.node_id.get().has_value());
}

TEST_F(MessagesTest, HeartbeatWithMetricsKeepsKeysInByteOrder) {
  json::json beat = node::heartbeat_payload(app, 5, 0);
  json::json sample = json::json::object();
  // Inserted out of byte order on purpose: memUsedGb comes before inflight here and after it in
  // the dump. The keys not set here, such as modeCap, are added by fill_decision_context.
  sample["cpuUtil"] = 12;
  sample["memUsedGb"] = 7.25;
  sample["inflight"] = 0;
  node::fill_decision_context(app, sample);
  beat["metrics"] = sample;
  EXPECT_EQ(beat.dump(),
            R"({"concurrencyMode":"idle","draining":false,"maxConcurrency":0,"metrics":{"bandwidthGain":1.0,"cpuUtil":12,"inflight":0,"launchConcurrency":1,"memUsedGb":7.25,"modeCap":16,"targetTokS":60.0,"vramRatio":0.15},"models":{},"nodeId":5,"type":"heartbeat"})");
}

// Without a connection a message is dropped and counted: the first drop is logged at once, the
// later ones in one line per interval with their count, and what is left untold when a
// connection comes is told then. (On a virtual clock.)
TEST_F(MessagesTest, MessagesDroppedWithoutAConnectionAreToldOncePerIntervalWithTheirCount) {
  auto clock = std::make_shared<util::TestClock>();
  // The clock is replaced for the whole process, so it has to be reset at the end. The checks in
  // between are EXPECT, which carry on after a failure; an ASSERT would return early and leave the
  // test clock in place for later tests.
  util::set_clock(clock);
  // Takes away the queue that SetUp installed, which is what makes every send below a drop.
  fx.state.ws_sender.set(std::nullopt);
  log::Capture cap;
  // Filters everything captured so far, so the lists are cumulative and grow by one for each new
  // line.
  const auto told = [&] {
    std::vector<std::string> out;
    for (const auto& m : cap.messages())
      if (m.find("WS not connected") != std::string::npos) out.push_back(m);
    return out;
  };
  // The first drop is told at once; the other 999 are only counted.
  for (int i = 0; i < 1000; ++i) ws::send(app, "x");
  EXPECT_EQ(told(), std::vector<std::string>{"WS not connected, dropped 1 message(s)"});
  // One millisecond short of the interval: the next drop is held too, making 1000. The one sent
  // after the last millisecond brings the told count to 1001.
  clock->advance(ws::kDroppedLogInterval - std::chrono::milliseconds(1));
  ws::send(app, "x");
  EXPECT_EQ(told().size(), 1u);
  clock->advance(std::chrono::milliseconds(1));
  ws::send(app, "x");
  EXPECT_EQ(told(), (std::vector<std::string>{"WS not connected, dropped 1 message(s)",
                                              "WS not connected, dropped 1001 message(s)"}));
  for (int i = 0; i < 5; ++i) ws::send(app, "x");
  EXPECT_EQ(told().size(), 2u);
  ws::tell_dropped(app);  // a connection came
  // The call before told the 5 held drops without waiting for the interval and reset the count, so
  // this one has nothing to tell.
  ws::tell_dropped(app);
  EXPECT_EQ(told().size(), 3u);
  EXPECT_EQ(told().back(), "WS not connected, dropped 5 message(s)");
  util::set_clock(nullptr);
}

TEST(MachineId, SourcesInOrderThenAStoredNewId) {
  testing::TempDir dir;
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // lookup reads it.
  auto write = [](const std::filesystem::path& p, const std::string& s) { std::ofstream(p) << s; };
  auto sys = dir.path() / "etc-machine-id";
  auto dbus = dir.path() / "dbus-machine-id";
  auto data = dir.path() / "data";
  struct Case {
    const char* name;
    std::optional<std::string> sys, dbus, stored;
    std::string expected;
  };
  // Surrounding whitespace is trimmed, and a source that is blank after that counts as missing: a
  // space, newline and tab lead on to the dbus file.
  const Case cases[] = {
      {"system file", "  sys-id\n", "dbus-id", "stored", "sys-id"},
      {"blank system file is skipped", " \n\t", "dbus-id\n", "stored", "dbus-id"},
      {"stored file with trailing newline", std::nullopt, std::nullopt, "stored-id\n", "stored-id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every source is removed first, so an empty optional really means an absent file and no id is
    // left from the round before.
    std::filesystem::remove_all(data);
    std::filesystem::remove(sys);
    std::filesystem::remove(dbus);
    std::filesystem::create_directories(data);
    if (c.sys) write(sys, *c.sys);
    if (c.dbus) write(dbus, *c.dbus);
    if (c.stored) write(data / "machine_id", *c.stored);
    EXPECT_EQ(node::machine_id_from(sys, dbus, data), c.expected);
  }
  // With no source left, a new id of 32 lowercase hex digits is made.
  std::filesystem::remove_all(data);
  std::filesystem::remove(sys);
  std::filesystem::remove(dbus);
  std::string fresh = node::machine_id_from(sys, dbus, data);
  EXPECT_EQ(fresh.size(), 32u);
  EXPECT_EQ(fresh.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(node::machine_id_from(sys, dbus, data), fresh);  // stored on the first call

  // A source that cannot be read (a folder in its place) is skipped, not thrown out of.
  std::filesystem::create_directories(sys);
  write(dbus, "dbus-id");
  EXPECT_EQ(node::machine_id_from(sys, dbus, data), "dbus-id");
}

// Opening a FIFO for reading normally waits for a writer, so a plain open would hang here. The two
// missing system paths make the lookup get as far as the stored id.
TEST(MachineId, AFifoInPlaceOfTheStoredIdIsSkipped) {
  testing::TempDir dir;
  const auto data = dir.path() / "data";
  testing::make_fifo(data / "machine_id");
  std::string id;
  EXPECT_TRUE(testing::returns_without_blocking(
      [&] { id = node::machine_id_from(dir.path() / "none-1", dir.path() / "none-2", data); }, {data / "machine_id"}));
  EXPECT_EQ(id.size(), 32u);
}

// The stored id is read as the saved login is: one that someone else could have put there
// (another user's, one that others can write, a link) is never the node's. It is logged with why
// and replaced by a new id of the user's own, which later reads return.
TEST(MachineId, AStoredIdSomeoneElseCouldHaveWrittenIsReplaced) {
  namespace fs = std::filesystem;
  // Giving a file to another user takes root, so that case is skipped for ordinary users.
  const bool as_root = ::geteuid() == 0;
  testing::TempDir dir;
  const fs::path data = dir.path() / "data";
  const fs::path file = data / "machine_id";
  // Each arrange step starts from an acceptable stored file and spoils one thing, so the logged
  // reason can be tied to it.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string why;
    bool needs_root = false;
  };
  const std::vector<Case> cases = {
      {"another user's file", [&] { ASSERT_TRUE(testing::give_to_other_user(file)); },
       " 不属于当前用户（uid " + std::to_string(testing::kOtherUid) + "）", true},
      {"a file others can write", [&] { ::chmod(file.c_str(), 0666); }, " 可被同组或其他用户写入（权限 0666）"},
      {"a link",
       [&] {
         // The link points at the user's own file with the same content, so being a link is the
         // sole ground for refusal.
         fs::rename(file, dir.path() / "planted");
         fs::create_symlink(dir.path() / "planted", file);
       },
       " 是符号链接"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !as_root) continue;
    fs::remove_all(data);
    fs::create_directories(data);
    ::chmod(data.c_str(), 0700);
    std::ofstream(file) << "planted-id\n";
    ::chmod(file.c_str(), 0644);
    c.arrange();
    log::Capture logs;
    const std::string id = node::machine_id_from(dir.path() / "none-1", dir.path() / "none-2", data);
    EXPECT_NE(id, "planted-id");
    EXPECT_EQ(id.size(), 32u);
    EXPECT_TRUE(logs.contains("机器标识未读取：" + file.string() + c.why));
    // lstat looks at the entry itself; stat would follow a remaining link and report its target as
    // a regular file.
    struct stat st {};
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(node::machine_id_from(dir.path() / "none-1", dir.path() / "none-2", data), id);
  }
}

// Without a system id, the node's id is one for the whole run: where the data folder cannot keep
// one (it is refused, so nothing is read from it or written to it) as where it can.
TEST(MachineId, OneIdForTheRunWithoutASystemId) {
  namespace fs = std::filesystem;
  for (const bool refused : {true, false}) {
    SCOPED_TRACE(refused ? "refused data folder" : "sound data folder");
    // Built anew for each round, so the second does not start with the first one's state or
    // folder.
    testing::AppFixture fx;
    const core::AppHandle app = fx.handle();
    const fs::path root = fx.shell.root();
    fs::create_directories(fx.shell.data_dir());
    // An empty file and one with just a newline both count as having no system id.
    std::ofstream(root / "empty-1") << "";
    std::ofstream(root / "empty-2") << "\n";
    // Opening the root folder to writing by everyone is what gets the data folder below it
    // refused.
    ASSERT_EQ(::chmod(root.c_str(), refused ? 0777 : 0700), 0);
    const std::string first = node::run_machine_id(app, root / "empty-1", root / "empty-2");
    const std::string second = node::run_machine_id(app, root / "empty-1", root / "empty-2");
    ::chmod(root.c_str(), 0700);
    EXPECT_EQ(first.size(), 32u);
    // In the refused round no file exists to read the id back from, so the equal second answer
    // shows that it is also kept in memory.
    EXPECT_EQ(second, first);
    EXPECT_EQ(fs::exists(fx.shell.data_dir() / "machine_id"), !refused);
  }
}

}  // namespace
}  // namespace orvanta::ws::test
