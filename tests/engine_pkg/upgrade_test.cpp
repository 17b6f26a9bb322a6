#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <functional>

#include "engine/types.hpp"
#include "engine_pkg/archive.hpp"
#include "engine_pkg/install.hpp"
#include "engine_pkg/layout.hpp"
#include "engine_pkg/support.hpp"
#include "engine_pkg/upgrade.hpp"
#include "util/log.hpp"

using namespace orvanta;
using namespace orvanta::engine_pkg;
using namespace orvanta::engine_pkg::test;
namespace fs = std::filesystem;

namespace {

class UpgradeTest : public EnginePkgTest {
 protected:
  void add_running(engine::EngineType t) {
    auto inst = std::make_shared<engine::EngineInstance>();
    inst->model_id = "m-" + std::string(t.as_str());
    inst->engine_type = t;
    fx.state.engines.with([&](std::map<std::string, engine::InstancePtr>& m) { m[inst->model_id] = inst; });
  }
  void remove_running() {
    fx.state.engines.with([](std::map<std::string, engine::InstancePtr>& m) { m.clear(); });
  }
  // A package for an engine type whose executable sits at its default place.
  void offer(engine::EngineType t, std::string version, std::int64_t build, int exit_code = 0) {
    const std::string exe(default_exe_name(t));
    const std::string name = std::string(t.as_str()) + "-" + version + ".zip";
    policy_for(t.as_str(), policy_json(version, build, exe, {{name, make_zip({Member::exe(exe, exit_script(exit_code))})}}));
  }
  void use_default_dir() {
    fx.state.config.with([&](core::Config& c) { c.engineDir = core::default_bin_dir(app).string(); });
  }
  fs::path droot() const { return core::default_bin_dir(const_cast<UpgradeTest*>(this)->app); }
};

}  // namespace

TEST_F(UpgradeTest, StatusesWithoutAnyPolicy) {
  write_file(root() / "audiocpp" / "audiocpp_server", "x");
  fs::create_directories(root() / "sd_cpp" / "sd-cli");  // a directory is not an installed executable
  fx.state.config.with([](core::Config& c) {
    c.engineVersion = "b42";
    c.engineBuildNo = 42;
    c.enginePackages = std::map<std::string, core::EnginePackageRecord>{{"audio_cpp", {"a3", 3}}};
  });
  add_running(EngineType::CrispasrCpp);
  auto a = call("get_engine_statuses");
  ASSERT_TRUE(a.ok) << a.json;
  const std::string r = root().string();
  // The rows of the engines written here; the answer has one row per engine type, in the order
  // of the type's values.
  const json::ordered_json want = json::ordered_json::parse(
      R"([{"engineType":"llama_cpp","displayName":"llama.cpp","installed":false,"version":"b42","buildNo":42,"latestVersion":null,"latestBuildNo":null,"path":")" +
      r + R"(/llama/llama-server","autoManaged":false,"running":false,"refused":null},)" +
      R"({"engineType":"audio_cpp","displayName":"audio.cpp","installed":true,"version":"a3","buildNo":3,"latestVersion":null,"latestBuildNo":null,"path":")" +
      r + R"(/audiocpp/audiocpp_server","autoManaged":true,"running":false,"refused":null},)" +
      R"({"engineType":"rapidocr_onnx","displayName":"RapidOCR","installed":false,"version":null,"buildNo":null,"latestVersion":null,"latestBuildNo":null,"path":")" +
      r + R"(/rapidocr/python/bin/python3","autoManaged":true,"running":false,"refused":null},)" +
      R"({"engineType":"crispasr_cpp","displayName":"CrispASR","installed":false,"version":null,"buildNo":null,"latestVersion":null,"latestBuildNo":null,"path":")" +
      r + R"(/crispasr/crispasr","autoManaged":true,"running":true,"refused":null},)" +
      R"({"engineType":"sd_cpp","displayName":"StableDiffusion","installed":false,"version":null,"buildNo":null,"latestVersion":null,"latestBuildNo":null,"path":")" +
      r + R"(/sd_cpp/sd-cli","autoManaged":true,"running":false,"refused":null}])");
  const auto answer = json::ordered_json::parse(a.json);
  ASSERT_TRUE(answer.is_array());
  ASSERT_EQ(answer.size(), EngineType::all().size());
  for (std::size_t i = 0; i < answer.size(); ++i)
    EXPECT_EQ(answer[i]["engineType"], std::string(EngineType(EngineType::all()[i]).as_str()));
  for (const auto& row : want) {
    SCOPED_TRACE(row["engineType"].get<std::string>());
    const auto type = EngineType::from_value(row["engineType"].get<std::string>());
    ASSERT_TRUE(type.has_value());
    EXPECT_EQ(answer[type->value()].dump(), row.dump());
  }

  // With policies, the latest values come from them; rapidocr asks for the backend "any".
  offer(EngineType::RapidocrOnnx, "r9", 9);
  use_default_dir();
  a = call("get_engine_statuses");
  auto rows = json::json::parse(a.json);
  EXPECT_EQ(rows[2]["latestVersion"], "r9");
  EXPECT_EQ(rows[2]["latestBuildNo"], 9);
  EXPECT_EQ(rows[0]["autoManaged"], true);
  bool any = false;
  for (const auto& rq : platform.requests_to("GET", "/supplier-client/engine-package/policy")) {
    if (rq.query_param("engineType") == "rapidocr_onnx") any = rq.query_param("backend") == "any";
    else EXPECT_EQ(rq.query_param("backend"), "cpu");
  }
  EXPECT_TRUE(any);
}

// The check an engine start makes shows in the row of an installed engine before any load; an
// engine not installed has nothing to refuse.
TEST_F(UpgradeTest, AnInstalledEngineTheStartWouldRefuseSaysSoInItsRow) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& root)> arrange;
    // The llama row's refusal after "引擎程序未通过安全检查，已拒绝运行："; null: none.
    std::function<std::string(const fs::path& root)> refusal;
  };
  const fs::path exe = root() / "llama" / "llama-server";
  const Case cases[] = {
      {"a sound root", [](const fs::path&) {}, nullptr},
      {"a root others can write", [](const fs::path& r) { fs::permissions(r, fs::perms(0777)); },
       [](const fs::path& r) { return fs::canonical(r).native() + " 可被同组或其他用户写入"; }},
      {"a folder above the root others can write",
       [](const fs::path& r) { fs::permissions(r.parent_path(), fs::perms(0777)); },
       [](const fs::path& r) {
         return "引擎目录所在路径上的 " + fs::canonical(r.parent_path()).native() + " 可被同组或其他用户写入";
       }},
      {"a program that leads out of the root",
       [&](const fs::path&) {
         fs::remove(exe);
         fs::create_symlink("/bin/sh", exe);
       },
       [](const fs::path& r) {
         return (fs::canonical(r) / "llama" / "llama-server").native() + " 指向引擎目录 " + r.native() + " 之外";
       }},
      {"a script in the engine's folder others can write",
       [](const fs::path& r) {
         write_file(r / "llama" / "lib" / "server.py", "import os\n");
         fs::permissions(r / "llama" / "lib" / "server.py", fs::perms(0666));
       },
       [](const fs::path& r) { return (fs::canonical(r) / "llama" / "lib" / "server.py").native() + " 可被同组或其他用户写入"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root());
    write_file(exe, exit_script(0));
    for (const fs::path& p : {root(), root() / "llama", exe}) fs::permissions(p, fs::perms(0755));
    fs::permissions(root().parent_path(), fs::perms(0700));
    c.arrange(root());
    auto a = call("get_engine_statuses");
    ASSERT_TRUE(a.ok) << a.json;
    const auto rows = json::json::parse(a.json);
    if (c.refusal)
      EXPECT_EQ(rows[0]["refused"], "引擎程序未通过安全检查，已拒绝运行：" + c.refusal(root()));
    else
      EXPECT_TRUE(rows[0]["refused"].is_null()) << rows[0]["refused"];
    EXPECT_TRUE(rows[1]["refused"].is_null()) << "audio.cpp is not installed";
  }
  fs::permissions(root().parent_path(), fs::perms(0700));
}

TEST_F(UpgradeTest, PassUpgradesDefersRunningAndSkipsAUserChosenLlamaFolder) {
  // A user-chosen engine folder: llama is left alone, the others are upgraded.
  record_engine_version(app, EngineType::LlamaCpp, "b1", 1);
  record_engine_version(app, EngineType::AudioCpp, "a12", 12);
  record_engine_version(app, EngineType::SdCpp, "s1", 1);
  record_engine_version(app, EngineType::CrispasrCpp, "c5", 5);
  offer(EngineType::LlamaCpp, "b2", 2);
  offer(EngineType::AudioCpp, "a10", 10);  // lower than recorded: still an upgrade
  offer(EngineType::SdCpp, "s2", 2);
  offer(EngineType::CrispasrCpp, "c5", 5);  // same build: nothing to do
  add_running(EngineType::SdCpp);

  log::Capture cap;
  auto a = call("check_engine_update");
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.json, "null");
  EXPECT_TRUE(cap.contains("引擎目录为用户自选，跳过 llama 自动升级"));
  EXPECT_TRUE(cap.contains("引擎 audio_cpp 自动升级: 12 → build_no=10 (a10)"));
  EXPECT_TRUE(cap.contains("引擎 audio_cpp 已升级到 a10 (build_no=10)"));
  EXPECT_TRUE(cap.contains("引擎 sd_cpp 运行中，升级延后到节点停止后 (1 → s2)"));
  EXPECT_TRUE(fx.state.engine_upgrade_deferred.load());
  auto ups = fx.shell.events_named("engine-upgraded");
  ASSERT_EQ(ups.size(), 1u);
  EXPECT_EQ(ups[0].payload, (json::json{{"engineType", "audio_cpp"}, {"version", "a10"}, {"buildNo", 10}}));
  EXPECT_TRUE(progress().empty());
  EXPECT_TRUE(fs::exists(root() / "audiocpp" / "audiocpp_server"));
  EXPECT_FALSE(fs::exists(root() / "llama"));
  EXPECT_FALSE(fs::exists(root() / "sd_cpp"));
  EXPECT_EQ(installed_build_no(app, EngineType::SdCpp), 1);
  EXPECT_EQ(installed_build_no(app, EngineType::CrispasrCpp), 5);

  // The node goes offline: the deferred engine is upgraded by the next pass.
  remove_running();
  ASSERT_TRUE(fx.state.engine_upgrade_deferred.exchange(false));
  run(check_and_upgrade_engine(app));
  EXPECT_EQ(installed_build_no(app, EngineType::SdCpp), 2);
  EXPECT_TRUE(fs::exists(root() / "sd_cpp" / "sd-cli"));
  EXPECT_EQ(fx.shell.events_named("engine-upgraded").size(), 2u);
  EXPECT_FALSE(fx.state.engine_upgrade_deferred.load());
}

TEST_F(UpgradeTest, LlamaInTheDefaultFolderIsUpgradedAndAFailedCheckClearsTheRecord) {
  util::set_clock(nullptr);  // the self-check runs llama-server in real time
  use_default_dir();
  record_engine_version(app, EngineType::LlamaCpp, "b1", 1);
  offer(EngineType::LlamaCpp, "b2", 2);
  run(check_and_upgrade_engine(app));
  EXPECT_EQ(installed_build_no(app, EngineType::LlamaCpp), 2);
  EXPECT_TRUE(fs::exists(droot() / "llama" / "llama-server"));

  offer(EngineType::LlamaCpp, "b3", 3, /*exit_code=*/1);
  log::Capture cap;
  auto a = call("update_engine", {{"engineType", "llama_cpp"}});
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(error_message(a), "引擎升级自检失败");
  EXPECT_TRUE(cap.contains("引擎升级自检失败: llama-server --version 异常退出（code=Some(1)），安装可能损坏"));
  auto c = fx.state.config.get();
  EXPECT_EQ(c.enginePackages->count("llama_cpp"), 0u);
  EXPECT_EQ(c.engineBuildNo, std::nullopt);
  EXPECT_EQ(c.engineVersion, std::nullopt);
  EXPECT_TRUE(progress().empty());
}

TEST_F(UpgradeTest, UpdateAndDeleteCommands) {
  // Unknown type and running engine are refused before anything is touched.
  for (const char* cmd : {"update_engine", "delete_engine"}) {
    auto a = call(cmd, {{"engineType", "foo"}});
    EXPECT_EQ(error_message(a), "未知引擎类型: foo") << cmd;
  }
  write_file(root() / "audiocpp" / "audiocpp_server", "x");
  record_engine_version(app, EngineType::AudioCpp, "a1", 1);
  add_running(EngineType::AudioCpp);
  for (const char* cmd : {"update_engine", "delete_engine"}) {
    auto a = call(cmd, {{"engineType", "audio_cpp"}});
    EXPECT_EQ(error_message(a), "该引擎有模型正在运行，请先卸载对应模型") << cmd;
  }
  EXPECT_TRUE(fs::exists(root() / "audiocpp" / "audiocpp_server"));
  EXPECT_EQ(platform.count("GET", "/supplier-client/engine-package/policy"), 0u);
  remove_running();

  // A policy without archives: update answers null and changes nothing.
  policy_for("audio_cpp", policy_json("a9", 9, "audiocpp_server", {}));
  auto a = call("update_engine", {{"engineType", "audio_cpp"}});
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(installed_build_no(app, EngineType::AudioCpp), 1);

  // Delete removes the folder and the record; a missing folder is no error.
  log::Capture cap;
  for (int i = 0; i < 2; ++i) {
    a = call("delete_engine", {{"engineType", "audio_cpp"}});
    ASSERT_TRUE(a.ok) << a.json;
    EXPECT_EQ(a.json, "null");
    EXPECT_FALSE(fs::exists(root() / "audiocpp"));
    EXPECT_EQ(installed_build_no(app, EngineType::AudioCpp), std::nullopt);
  }
  EXPECT_TRUE(cap.contains("引擎已删除: audio_cpp (" + (root() / "audiocpp").string() + ")"));
}

namespace {

// A chain of `depth` folders below dir, each with a file, made one level at a time.
void make_deep_tree(const fs::path& dir, int depth) {
  fs::create_directories(dir);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (int i = 0; i < depth; ++i) {
    const int f = ::openat(fd, "lib.so", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(f, 0) << i;
    ::close(f);
    ASSERT_EQ(::mkdirat(fd, "d", 0755), 0) << i;
    const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(next, 0) << i;
    ::close(fd);
    fd = next;
  }
  ::close(fd);
}

// Lowers the open-descriptor limit to what is open now plus some room, for its lifetime.
class LowDescriptorLimit {
 public:
  LowDescriptorLimit() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    std::size_t open = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/self/fd")) ++open;
    rlimit low = saved_;
    low.rlim_cur = open + 64;
    ::setrlimit(RLIMIT_NOFILE, &low);
  }
  ~LowDescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  rlim_t limit() const {
    rlimit now{};
    ::getrlimit(RLIMIT_NOFILE, &now);
    return now.rlim_cur;
  }

 private:
  rlimit saved_{};
};

}  // namespace

TEST_F(UpgradeTest, EngineFoldersDeeperThanTheDescriptorLimitAreRemoved) {
  // Left by an older client (extraction now refuses such depths): deleting the engine and
  // clearing the folder before a new install must both still work.
  const fs::path audio = root() / "audiocpp";
  ASSERT_NO_FATAL_FAILURE(make_deep_tree(audio, 1100));
  record_engine_version(app, EngineType::AudioCpp, "a1", 1);
  const fs::path stale = root() / "stale";
  ASSERT_NO_FATAL_FAILURE(make_deep_tree(stale, 1100));
  {
    LowDescriptorLimit low;
    ASSERT_LT(low.limit(), 1100u);
    auto a = call("delete_engine", {{"engineType", "audio_cpp"}});
    EXPECT_TRUE(a.ok) << a.json;
    EXPECT_TRUE(remove_dir_all_retry(stale, [](std::chrono::milliseconds) {}).ok());
  }
  EXPECT_FALSE(fs::exists(audio));
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_EQ(installed_build_no(app, EngineType::AudioCpp), std::nullopt);
}

TEST_F(UpgradeTest, CommandsReadTheirArguments) {
  for (const char* cmd : {"download_engine", "update_engine", "delete_engine"}) {
    auto a = call(cmd, json::json::object());
    ASSERT_FALSE(a.ok) << cmd;
    EXPECT_EQ(a.json, json::json(fmt::format("invalid args `engineType` for command `{0}`: command {0} missing required key engineType", cmd)).dump());
  }
}

// Any build number other than the recorded one upgrades, a lower one included (the platform rolls
// a bad build back that way); the same number does nothing.
TEST_F(UpgradeTest, AnyOtherBuildNumberUpgradesALowerOneIncluded) {
  struct Case {
    std::int64_t offered;
    bool upgrades;
  };
  const Case cases[] = {{5, false}, {6, true}, {4, true}, {INT64_MIN, true},
                        {INT64_MAX, true}};  // at bound: buildNo
  std::size_t events = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offered);
    record_engine_version(app, EngineType::SdCpp, "s5", 5);
    offer(EngineType::SdCpp, "s" + std::to_string(c.offered), c.offered);
    run(check_and_upgrade_engine(app));
    if (c.upgrades) ++events;
    EXPECT_EQ(installed_build_no(app, EngineType::SdCpp), c.upgrades ? c.offered : 5);
    EXPECT_EQ(fx.shell.events_named("engine-upgraded").size(), events);
  }
  // One past the type: a policy whose build number is no i64 does not read.
  EXPECT_TRUE(parse_policy(R"({"version":"v","buildNo":9223372036854775807,"exeName":"x","packages":[]})").ok());
  EXPECT_FALSE(parse_policy(R"({"version":"v","buildNo":9223372036854775808,"exeName":"x","packages":[]})").ok());  // one past: buildNo
}

// A failed upgrade takes its half-made tree away at once, not at the next start, and the engine
// installed before stays with its record.
TEST_F(UpgradeTest, AFailedUpgradeLeavesNoTreeAndKeepsTheInstalledEngine) {
  record_engine_version(app, EngineType::SdCpp, "s1", 1);
  write_file(root() / "sd_cpp" / "sd-cli", "old");
  const std::uint64_t floor = package_disk_floor().floor();
  std::vector<Member> many;
  for (int i = 0; i < 6; ++i) many.push_back(Member::file("f" + std::to_string(i), ""));
  many.push_back(Member::exe("sd-cli", "new"));
  struct Case {
    const char* name;
    std::uint64_t free;  // what the disk has free while the archive unpacks
    std::string refusal;
  };
  const Case cases[] = {
      {"more members than an archive may hold", floor + (1ull << 30), "归档成员数超出上限（5 个）: f5"},
      {"the disk at its floor while unpacking", floor - 1, "解压失败: 磁盘剩余空间不足（需保留 1024 MiB）"},
  };
  const std::string bytes = make_targz(many);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_max_members(c.free < floor ? kMaxMembers : 5);
    // Room for the download (twice the archive above the floor); the unpacking reads the case's.
    set_package_free_bytes([&, free = c.free](int, const fs::path& p) -> std::optional<std::uint64_t> {
      if (p.filename().string().find(".part") != std::string::npos || p == root()) return floor + 2 * bytes.size();
      return free;
    });
    policy_for("sd_cpp", policy_json("s2", 2, "sd-cli", {{"sd.tar.gz", bytes}}));
    auto a = call("update_engine", {{"engineType", "sd_cpp"}});
    ASSERT_FALSE(a.ok);
    EXPECT_EQ(error_message(a), c.refusal);
    EXPECT_FALSE(fs::exists(root() / "_extract_tmp_sd_cpp"));
    EXPECT_EQ(slurp(root() / "sd_cpp" / "sd-cli"), "old");
    EXPECT_EQ(installed_build_no(app, EngineType::SdCpp), 1);
  }
}
