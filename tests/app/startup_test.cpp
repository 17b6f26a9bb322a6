#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <map>
#include <vector>

#include "core/config.hpp"
#include "core/folder_check.hpp"
#include "app/startup.hpp"
#include "auth/session.hpp"
#include "feedback/feedback.hpp"
#include "node/messages.hpp"
#include "core/state.hpp"
#include "engine/process.hpp"
#include "engine/registry.hpp"
#include "engine/types.hpp"
#include "fakes/recording_shell.hpp"
#include "gpu/detect.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"

using namespace orvanta;
namespace fs = std::filesystem;

namespace {

void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

core::Config legacy(std::optional<std::int64_t> build, std::optional<std::string> version) {
  core::Config c;
  c.modelsDir = "/m";
  c.engineBuildNo = build;
  c.engineVersion = std::move(version);
  return c;
}

}  // namespace

TEST(Startup, LegacyEngineKeysFoldIntoEnginePackages) {
  using Packages = std::map<std::string, core::EnginePackageRecord>;
  struct Case {
    core::Config config;
    Packages packages;
    std::string line_part;
  };
  core::Config kept = legacy(7, "b7");
  kept.enginePackages = Packages{{"sd_cpp", {"s1", 3}}};  // a present map is never rebuilt
  const Case cases[] = {
      {legacy(7, "b7"), Packages{{"llama_cpp", {"b7", 7}}}, "| 引擎 b7 (build 7) |"},
      {legacy(7, std::nullopt), Packages{{"llama_cpp", {"", 7}}}, "| 引擎  (build 7) |"},
      {legacy(std::nullopt, "b7"), Packages{}, "| 引擎 无记录 (build -) |"},
      {legacy(std::nullopt, std::nullopt), Packages{}, "| 引擎 无记录 (build -) |"},
      {kept, Packages{{"sd_cpp", {"s1", 3}}}, "| 引擎 无记录 (build -) |"},
  };
  for (const Case& k : cases) {
    core::Config c = k.config;
    app::fold_legacy_engine_packages(c);
    ASSERT_TRUE(c.enginePackages.has_value());
    EXPECT_EQ(*c.enginePackages, k.packages);
    EXPECT_EQ(c.engineBuildNo, k.config.engineBuildNo);  // the legacy keys stay as they were
    EXPECT_NE(app::startup_line(c, false).find(k.line_part), std::string::npos) << app::startup_line(c, false);
  }
}

TEST(Startup, ModeRuleTakesOnlyExactTexts) {
  struct Case {
    std::optional<std::string> text;
    std::optional<core::ConcurrencyMode> mode;
  };
  const Case cases[] = {
      {"idle", core::ConcurrencyMode::Idle}, {"full", core::ConcurrencyMode::Full}, {"FULL", std::nullopt},
      {"full ", std::nullopt},              {"", std::nullopt},                   {std::nullopt, std::nullopt},
  };
  for (const Case& k : cases) {
    core::Config c;
    c.concurrencyMode = k.text;
    EXPECT_EQ(app::configured_mode(c), k.mode) << k.text.value_or("<null>");
  }
}

TEST(Startup, StartupLines) {
  core::Config c;
  c.modelsDir = "/data/模型";
  c.enginePackages = std::map<std::string, core::EnginePackageRecord>{{"llama_cpp", {"b5880", 5880}}};
  EXPECT_EQ(app::startup_line(c, true),
            "客户端启动 v0.4.9 | linux x86_64 | 引擎 b5880 (build 5880) | 模型目录 /data/模型 | 登录态恢复: 已恢复");
  EXPECT_EQ(app::startup_line(c, false).substr(app::startup_line(c, false).rfind('|')), "| 登录态恢复: 无凭据");
  EXPECT_EQ(app::platform_line("wss://h/ws/node", "https://h/orv"), "平台连接地址: ws=wss://h/ws/node, http=https://h/orv");
  gpu::GpuInfo g = gpu::cpu_only_info();
  EXPECT_EQ(app::gpu_detection_line(g), "启动 GPU 检测: CPU (No GPU detected) total=0MB backend=cpu");
  g.model = "RTX 4090";
  g.vramMb = 24564;
  g.backend = gpu::LlamaBackend::CudaV12;
  EXPECT_EQ(app::gpu_detection_line(g), "启动 GPU 检测: RTX 4090 total=24564MB backend=cuda12");
}

class SetupTest : public ::testing::Test {
 protected:
  orvanta::testing::AppFixture fx;
  core::AppHandle app = fx.handle();
  fs::path data() { return fx.shell.data_dir(); }
};

TEST_F(SetupTest, RunsTheStepsInOrderAndFoldsInMemoryOnly) {
  const std::string file_text =
      "{\n  \"modelsDir\": \"" + (data() / "models").string() +
      "\",\n  \"engineDir\": \"\",\n  \"concurrencyMode\": \"FULL\",\n  \"engineBuildNo\": 7,\n  \"engineVersion\": "
      "\"b7\"\n}";
  write(core::config_file_path(app), file_text);
  write(data() / "gpu_bandwidth.json", "{}");
  // Left by a run killed while it wrote auth.json.
  write(data() / ".auth.json.tmp-0123456789ab", "{\"accessToken\":\"jwt-par");

  std::vector<std::string> order;
  app::SetupHooks hooks;
  hooks.add_updater = [&] {
    order.push_back("updater");
    return Status<std::string>{};
  };
  hooks.register_deep_link = [&] {
    order.push_back("deep-link:" + std::to_string(fs::is_directory(data() / "logs")));
  };
  hooks.start_orphan_sweep = [&](const core::AppHandle&) { order.push_back("sweep"); };
  hooks.start_gpu_detection = [&](const core::AppHandle&) { order.push_back("gpu"); };
  hooks.setup_tray = [&] {
    order.push_back("tray:" + std::to_string(fs::exists(data() / "gpu_bandwidth.json")));
    return Status<std::string>{};
  };
  hooks.watch_main_window = [&] { order.push_back("window"); };

  log::Capture cap;
  auto st = app::run_setup(app, hooks);
  ASSERT_TRUE(st.ok()) << st.error();

  EXPECT_EQ(order, (std::vector<std::string>{"updater", "deep-link:1", "sweep", "gpu", "tray:0", "window"}));
  EXPECT_FALSE(fs::exists(data() / ".auth.json.tmp-0123456789ab"));
  // The legacy keys are folded in memory only; "FULL" is not a mode.
  auto cfg = fx.state.config.get();
  ASSERT_TRUE(cfg.enginePackages.has_value());
  EXPECT_EQ(cfg.enginePackages->at("llama_cpp"), (core::EnginePackageRecord{"b7", 7}));
  EXPECT_EQ(fx.state.concurrency_mode.get(), core::ConcurrencyMode::Idle);
  // On disk the legacy keys stay as they were until the next save of the configuration.
  auto on_disk = core::parse_config(util::read_file(core::config_file_path(app)).value_or(""));
  ASSERT_TRUE(on_disk.ok());
  EXPECT_FALSE(on_disk->enginePackages.has_value());
  EXPECT_EQ(on_disk->engineBuildNo, std::optional<std::int64_t>(7));

  const auto messages = cap.messages();
  auto at = [&](std::string_view prefix) {
    for (std::size_t i = 0; i < messages.size(); ++i)
      if (messages[i].rfind(prefix, 0) == 0) return static_cast<long>(i);
    return -1L;
  };
  const long line = at("客户端启动 v0.4.9 | linux x86_64 | 引擎 b7 (build 7) | 模型目录 ");
  ASSERT_GE(line, 0);
  EXPECT_NE(messages[line].find("| 登录态恢复: 无凭据"), std::string::npos);
  EXPECT_EQ(at("平台连接地址: ws="), line + 1);
  // The log file is open in the logs folder.
  EXPECT_NE(util::read_file(data() / "logs" / "Orvanta.log").value_or("").find("客户端启动 v0.4.9"),
            std::string::npos);
}

// The data folders and the logs are this user's alone: made so on a first start, and an older
// install's wider modes tightened.
TEST_F(SetupTest, DataFoldersAndLogsAreOwnerOnly) {
  auto mode = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
  };
  const mode_t old_mask = ::umask(022);
  app::SetupHooks hooks;
  hooks.start_orphan_sweep = [](const core::AppHandle&) {};
  hooks.start_gpu_detection = [](const core::AppHandle&) {};

  // A first start.
  ASSERT_TRUE(app::run_setup(app, hooks).ok());
  EXPECT_EQ(mode(data()), 0700u);
  EXPECT_EQ(mode(fx.shell.local_data_dir()), 0700u);
  EXPECT_EQ(mode(data() / "logs" / "Orvanta.log"), 0600u);
  EXPECT_EQ(mode(core::config_file_path(app)), 0600u);

  // An older install: everything readable by all.
  for (const fs::path& dir : {data(), fx.shell.local_data_dir()}) ::chmod(dir.c_str(), 0755);
  const fs::path logs = data() / "logs";
  for (const char* name : {"Orvanta.log", "Orvanta_2026-01-01_00-00-00.log", "llama-server.log", "sd-cpp.log"}) {
    write(logs / name, "old line\n");
    ::chmod((logs / name).c_str(), 0644);
  }
  ASSERT_TRUE(app::run_setup(app, hooks).ok());
  EXPECT_EQ(mode(data()), 0700u);
  EXPECT_EQ(mode(fx.shell.local_data_dir()), 0700u);
  for (const char* name : {"Orvanta.log", "Orvanta_2026-01-01_00-00-00.log", "llama-server.log", "sd-cpp.log"}) {
    EXPECT_EQ(mode(logs / name), 0600u) << name;
  }
  ::umask(old_mask);
}

// The logs folder is held to the folder rule: one open to all is made the user's alone and a link
// planted at the log's name is removed, never written through; one that still breaks the rule
// gets no log file, and the warning says why.
TEST_F(SetupTest, TheLogsFolderIsHeldToTheFolderRule) {
  auto mode = [](const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
  };
  app::SetupHooks hooks;
  hooks.start_orphan_sweep = [](const core::AppHandle&) {};
  hooks.start_gpu_detection = [](const core::AppHandle&) {};
  const fs::path logs = data() / "logs";
  const fs::path chosen = fx.shell.root() / "chosen";
  write(chosen, "");
  fs::create_directories(logs);
  ::chmod(logs.c_str(), 0777);
  fs::create_symlink(chosen, logs / "Orvanta.log");

  ASSERT_TRUE(app::run_setup(app, hooks).ok());
  EXPECT_EQ(mode(logs), 0700u);
  EXPECT_EQ(util::read_file(chosen).value_or("?"), "");
  EXPECT_FALSE(fs::is_symlink(logs / "Orvanta.log"));
  EXPECT_NE(util::read_file(logs / "Orvanta.log").value_or("").find("客户端启动 v0.4.9"), std::string::npos);

  // Below a folder its group can write: no log file there.
  fs::remove_all(logs);
  ::chmod(fx.shell.root().c_str(), 0775);
  log::Capture cap;
  ASSERT_TRUE(app::run_setup(app, hooks).ok());
  ::chmod(fx.shell.root().c_str(), 0700);
  EXPECT_TRUE(cap.contains("日志目录 " + logs.string() + " 不安全：" + fx.shell.root().string() +
                           " 可被同组或其他用户写入（权限 0775），日志不写入文件"));
  EXPECT_FALSE(fs::exists(logs / "Orvanta.log"));
}

// A configured folder that someone else can change is reported at start-up, naming it and why:
// it stays configured and its files stay where they are, and an engine's start refuses what it
// holds with the same reason until it is made sound.
TEST_F(SetupTest, AConfiguredFolderSomeoneElseCanChangeIsReportedAndKept) {
  const fs::path shared = fx.shell.root() / "shared";
  const fs::path models = shared / "models";
  const fs::path engines = fx.shell.root() / "engines";
  fs::create_directories(models);
  fs::create_directories(engines);
  for (const fs::path& d : {fx.shell.root(), shared, models, engines}) fs::permissions(d, fs::perms(0755));
  fs::permissions(shared, fs::perms(0775));
  write(models / "m.gguf", "GGUF");
  write(core::config_file_path(app),
        "{\"modelsDir\": \"" + models.string() + "\", \"engineDir\": \"" + engines.string() + "\"}");
  app::SetupHooks hooks;
  hooks.start_orphan_sweep = [](const core::AppHandle&) {};
  hooks.start_gpu_detection = [](const core::AppHandle&) {};

  log::Capture cap;
  ASSERT_TRUE(app::run_setup(app, hooks).ok());
  const std::string refusal = "模型目录 " + models.string() + " 不安全：" + shared.string() +
                              " 可被同组或其他用户写入（权限 0775），其他用户可以替换其中的文件。请换一个目录，或去掉同组和"
                              "其他用户的写权限";
  EXPECT_TRUE(cap.contains(refusal + "（设置与其中的文件保持不变；改为安全之前，不会从中启动引擎或加载模型）"));
  EXPECT_FALSE(cap.contains("引擎目录 "));
  EXPECT_FALSE(cap.contains("数据目录 "));
  EXPECT_EQ(fx.state.config.get().modelsDir, models.string());
  EXPECT_EQ(core::load_config(app).modelsDir, models.string());
  EXPECT_EQ(util::read_file(models / "m.gguf").value_or(""), "GGUF");
  EXPECT_EQ(app::untrusted_folders(app, fx.state.config.get()), std::vector<std::string>{refusal});

  // Another user's engine folder is reported as well, after the models folder.
  if (::geteuid() == 0) {
    ASSERT_TRUE(orvanta::testing::give_to_other_user(engines));
    const auto reports = app::untrusted_folders(app, fx.state.config.get());
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1], "引擎目录 " + engines.string() + " 不安全：" + engines.string() +
                              " 不属于当前用户或 root（uid " +
                              std::to_string(orvanta::testing::kOtherUid) + "），其他用户可以替换其中的文件。请换一个自己的目录");
    ASSERT_EQ(::lchown(engines.c_str(), ::geteuid(), ::getegid()), 0);
  }
  // Made sound, nothing is reported.
  fs::permissions(shared, fs::perms(0755));
  EXPECT_TRUE(app::untrusted_folders(app, fx.state.config.get()).empty());
}

// The data folder is the user's: one of another user's, or one below a folder others may write,
// is refused at start-up naming whose folder or which mode, and neither the login nor the
// settings found there are taken. A folder of the user's own that others could write is made
// the user's alone first (an older install's), and then what it holds is the user's.
TEST_F(SetupTest, ADataFolderSomeoneElseCanChangeIsRefusedAndItsLoginNeverRead) {
  const bool as_root = ::geteuid() == 0;
  const fs::path chosen = fx.shell.root() / "chosen-models";
  fs::create_directories(chosen);
  const std::string tail = "，其他用户可以替换其中的文件。";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string refusal;  // the data folder's refusal; empty: its files are taken
    bool needs_root = false;
  };
  const std::vector<Case> cases = {
      {"the user's own folder open to all", [&] { ::chmod(data().c_str(), 0777); }, ""},
      {"below a folder others may write", [&] { ::chmod(fx.shell.root().c_str(), 0777); },
       fx.shell.root().string() + " 可被同组或其他用户写入（权限 0777）" + tail},
      {"another user's folder open to all",
       [&] {
         for (const fs::path& p : {data() / "auth.json", data() / "config.json", data()})
           ASSERT_TRUE(orvanta::testing::give_to_other_user(p)) << p;
         ::chmod(data().c_str(), 0777);
       },
       data().string() + " 不属于当前用户或 root（uid " + std::to_string(orvanta::testing::kOtherUid) + "）" + tail,
       true},
  };
  app::SetupHooks hooks;
  hooks.start_orphan_sweep = [](const core::AppHandle&) {};
  hooks.start_gpu_detection = [](const core::AppHandle&) {};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !as_root) continue;
    fs::remove_all(data());
    fs::create_directories(data());
    ::chmod(data().c_str(), 0700);
    write(data() / "auth.json", R"({"jwt":"THEIR-JWT"})");
    write(core::config_file_path(app), R"({"modelsDir":")" + chosen.string() + R"(","engineDir":""})");
    fx.state.access_token.set(std::nullopt);
    c.arrange();
    log::Capture cap;
    ASSERT_TRUE(app::run_setup(app, hooks).ok());
    // What the page is told: the same refusal, with what to do; nothing for a folder made sound.
    const auto told = core::data_folder_refusal(app);
    ::chmod(fx.shell.root().c_str(), 0700);
    if (c.refusal.empty()) {
      EXPECT_EQ(told, std::nullopt);
      EXPECT_EQ(fx.state.access_token.get(), std::optional<std::string>("THEIR-JWT"));
      EXPECT_EQ(fx.state.config.get().modelsDir, chosen.string());
      EXPECT_FALSE(cap.contains("数据目录 "));
      continue;
    }
    EXPECT_TRUE(cap.contains("数据目录 " + data().string() + " 不安全：" + c.refusal)) << c.refusal;
    ASSERT_TRUE(told);
    EXPECT_EQ(told->text + "。", "数据目录 " + data().string() + " 不安全：" + c.refusal);
    EXPECT_FALSE(told->mends.empty());
    EXPECT_FALSE(fx.state.access_token.get());
    EXPECT_TRUE(cap.contains("登录态恢复: 无凭据"));
    EXPECT_TRUE(cap.contains("登录信息未读取：" + (data() / "auth.json").string() + " 所在的目录不安全："));
    EXPECT_EQ(fx.state.config.get().modelsDir, (fx.shell.local_data_dir() / "models").string());
  }
  ::lchown(data().c_str(), ::geteuid(), ::getegid());
}

namespace {

// Every entry under `dir`, `dir` included, as it stands: its kind and mode, owner, size,
// modification time and, for a file, what it holds.
std::map<std::string, std::string> tree_state(const fs::path& dir) {
  std::map<std::string, std::string> out;
  const auto add = [&](const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return;
    std::string v = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " " + std::to_string(st.st_size) +
                    " " + std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec);
    if (S_ISREG(st.st_mode)) v += " " + util::read_file(p).value_or("<unreadable>");
    out[p.string()] = std::move(v);
  };
  add(dir);
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) add(it->path());
  return out;
}

}  // namespace

// While the data folder is refused and the user goes on without it, nothing is written into it,
// removed from it or changed there (a file, a folder made, a mode): not at start-up, not at login,
// logout or the end of a session, not for a change of settings, the machine id or the log folder.
// The login and the settings last for the run, in memory.
TEST_F(SetupTest, ARefusedDataFolderIsLeftUntouchedThroughTheRun) {
  const fs::path root = fx.shell.root();
  fs::create_directories(data());
  fs::create_directories(fx.shell.local_data_dir());
  write(data() / "auth.json", R"({"jwt":"THEIR-JWT"})");
  write(core::config_file_path(app), R"({"modelsDir":")" + (root / "their-models").string() + R"(","engineDir":""})");
  write(data() / ".auth.json.tmp-0123456789ab", "{\"jwt\":\"par");  // as a killed writer leaves it
  write(data() / "gpu_bandwidth.json", "{}");
  write(fx.shell.local_data_dir() / "bin" / "llama-server", "#!/bin/sh\n");  // an engine root to sort
  for (const fs::path& d : {data(), fx.shell.local_data_dir()}) ASSERT_EQ(::chmod(d.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(root.c_str(), 0777), 0);  // the folders lie below a folder others may write
  struct Restore {
    fs::path root;
    ~Restore() { ::chmod(root.c_str(), 0700); }
  } restore{root};
  const auto before = tree_state(data());
  const auto local_before = tree_state(fx.shell.local_data_dir());

  app::SetupHooks hooks;
  hooks.start_orphan_sweep = [](const core::AppHandle&) {};
  hooks.start_gpu_detection = [](const core::AppHandle&) {};
  log::Capture cap;
  ASSERT_TRUE(app::run_setup(app, hooks).ok());
  ASSERT_TRUE(core::data_folder_refusal(app));
  // A login, the tokens of a refresh, a change of settings, the end of the session.
  fx.state.access_token.set("MY-JWT");
  auth::save_auth(app, auth::AuthData{"MY-JWT", "MY-NODE", "MY-REFRESH"});
  auth::persist_state(app);
  EXPECT_TRUE(core::save_config(app, fx.state.config.get()));
  core::save_config_cmd(app, fx.state, (root / "other-models").string(), "");
  EXPECT_FALSE(core::config_unsaved(fx.state));
  const std::string id = node::get_machine_id(app);
  EXPECT_EQ(node::get_machine_id(app), id);
  EXPECT_FALSE(feedback::open_log_dir(app).ok());
  // The login and the settings hold for the run.
  EXPECT_EQ(fx.state.access_token.get(), std::optional<std::string>("MY-JWT"));
  EXPECT_EQ(fx.state.config.get().modelsDir, (root / "other-models").string());
  EXPECT_TRUE(cap.contains("登录信息只在本次运行中有效，不写入文件：数据目录 " + data().string() + " 不安全："));
  auth::logout(app);
  auth::clear_auth_and_emit_expired(app);

  EXPECT_EQ(tree_state(data()), before);
  EXPECT_EQ(tree_state(fx.shell.local_data_dir()), local_before);
}

TEST_F(SetupTest, ModeFromConfigAndFailures) {
  write(core::config_file_path(app), "{\"modelsDir\": \"" + (data() / "models").string() + "\", \"concurrencyMode\": \"full\"}");
  app::SetupHooks hooks;
  hooks.start_orphan_sweep = [](const core::AppHandle&) {};
  ASSERT_TRUE(app::run_setup(app, hooks).ok());
  EXPECT_EQ(fx.state.concurrency_mode.get(), core::ConcurrencyMode::Full);

  // A failing tray or updater fails the set-up; so does a data directory that cannot be found.
  hooks.setup_tray = [] { return Status<std::string>(err_text("no menu")); };
  auto tray = app::run_setup(app, hooks);
  ASSERT_FALSE(tray.ok());
  EXPECT_NE(tray.error().find("no menu"), std::string::npos);
  hooks.setup_tray = nullptr;
  hooks.add_updater = [] { return Status<std::string>(err_text("bad key")); };
  EXPECT_FALSE(app::run_setup(app, hooks).ok());
  hooks.add_updater = nullptr;
  fx.shell.set_dirs_unresolvable(true);
  EXPECT_FALSE(app::run_setup(app, hooks).ok());
}

TEST_F(SetupTest, GpuJobCachesTheRecordAndLogsIt) {
  log::Capture cap;
  fx.runtime.block_on(app::gpu_detection_job(app));
  EXPECT_TRUE(fx.state.gpu_info.get().has_value());
  EXPECT_TRUE(cap.contains("启动 GPU 检测: CPU (No GPU detected) total=0MB backend=cpu"));
  // A record already cached is the one reported.
  gpu::GpuInfo g = gpu::cpu_only_info();
  g.model = "Cached";
  fx.state.gpu_info.set(g);
  fx.runtime.block_on(app::gpu_detection_job(app));
  EXPECT_TRUE(cap.contains("启动 GPU 检测: Cached total=0MB"));
}

TEST(Startup, ExitRequestedHidesAVisibleWindow) {
  struct Case {
    std::optional<bool> visible;
    bool restart;
    app::ExitDecision decision;
    std::optional<bool> visible_after;
  };
  const Case cases[] = {
      {true, false, app::ExitDecision::Cancel, false},
      {false, false, app::ExitDecision::Proceed, false},
      {std::nullopt, false, app::ExitDecision::Proceed, std::nullopt},
      {true, true, app::ExitDecision::Proceed, true},  // a restart always proceeds
  };
  for (const Case& k : cases) {
    orvanta::testing::RecordingShell shell;
    shell.set_visible(k.visible);
    EXPECT_EQ(app::on_exit_requested(shell, k.restart), k.decision);
    EXPECT_EQ(shell.window_visible(), k.visible_after);
  }
}

namespace {

// An instance whose process holds a real `sleep` child: the start fails its (empty)
// readiness window and the child stays recorded and running.
engine::InstancePtr sleeping_instance(orvanta::testing::AppFixture& fx, const std::string& model) {
  auto inst = std::make_shared<engine::EngineInstance>();
  inst->model_id = model;
  inst->engine_type = engine::EngineType::LlamaCpp;
  inst->generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  inst->process = engine::ProcessHolder::create(inst->generation);
  engine::LaunchSpec launch_spec;
  launch_spec.exe = "/bin/sleep";
  launch_spec.args = {"60"};
  launch_spec.log_file = model + ".log";
  launch_spec.health_path = "/health";
  launch_spec.ready_window = 0;
  auto started = fx.runtime.block_on([](core::AppHandle app, engine::SharedProcess h, engine::LaunchSpec s) -> util::Task<Status<>> {
    auto g = co_await h->lock();
    co_return co_await g->start(app, s);
  }(fx.handle(), inst->process, launch_spec));
  EXPECT_FALSE(started.ok());
  return inst;
}

}  // namespace

TEST(Startup, ExitTerminatesChildrenWhoseLockIsFree) {
  orvanta::testing::AppFixture fx;
  auto app = fx.handle();
  auto free_one = sleeping_instance(fx, "free");
  auto busy_one = sleeping_instance(fx, "busy");
  ASSERT_TRUE(engine::registry_insert(app, free_one).ok());
  ASSERT_TRUE(engine::registry_insert(app, busy_one).ok());
  auto free_child = free_one->process->try_lock()->child();
  auto busy_child = busy_one->process->try_lock()->child();
  ASSERT_TRUE(free_child && busy_child);
  ASSERT_EQ(free_child->try_status(), engine::ChildStatus::Running);

  {
    auto held = busy_one->process->try_lock();  // a start or stop is in progress
    ASSERT_TRUE(static_cast<bool>(held));
    app::on_exit(fx.state);  // never waits
  }
  auto info = fx.runtime.block_on(free_child->wait());
  EXPECT_TRUE(info.signaled);
  EXPECT_EQ(info.signal, SIGTERM);
  EXPECT_EQ(busy_child->try_status(), engine::ChildStatus::Running);
  busy_child->signal(SIGKILL);
  fx.runtime.block_on(busy_child->wait());
}
