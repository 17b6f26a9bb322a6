// save_config_cmd and the folders it takes: the models and engine folders are where the client
// writes and deletes files, so a system folder (however it is reached), a relative or garbled
// path and a folder it cannot write are refused, and nothing is saved.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include "app/commands.hpp"
#include "core/config.hpp"
#include "core/ipc.hpp"
#include "core/state.hpp"
#include "fakes/recording_shell.hpp"
#include "fakes/temp_dir.hpp"
#include "util/fs.hpp"

using namespace orvanta;
namespace fs = std::filesystem;

namespace {

class FolderSettingsTest : public ::testing::Test {
 protected:
  orvanta::testing::AppFixture fx;
  core::AppHandle app = fx.handle();
  fs::path root = fx.shell.root() / "user";
  core::Config saved;

  void SetUp() override {
    fs::create_directories(root / "models");
    fs::create_directories(root / "engines");
    fs::permissions(root, fs::perms(0755));
    saved.modelsDir = (root / "models").native();
    saved.engineDir = (root / "engines").native();
    fx.state.config.set(saved);
    ASSERT_TRUE(core::save_config(app, saved));
  }

  core::IpcAnswer save(const std::string& models, const std::string& engine) {
    core::CommandTable table(app);
    app::register_app_commands(table);
    std::promise<core::IpcAnswer> p;
    auto f = p.get_future();
    const json::json args = {{"modelsDir", models}, {"engineDir", engine}};
    table.dispatch("save_config_cmd", core::IpcPayload{args.dump()},
                   [&p](core::IpcAnswer a) { p.set_value(std::move(a)); });
    return f.get();
  }
  std::string file_text() {
    auto r = util::read_file(core::config_file_path(app));
    return r.ok() ? r.value() : std::string("<missing>");
  }
};

TEST_F(FolderSettingsTest, SystemFoldersAndUnclearPathsAreRefusedAndNothingIsSaved) {
  fs::create_symlink("/etc", root / "etc-link");
  fs::create_symlink(root / "etc-link", root / "link-to-link");
  fs::create_symlink(root / "nowhere", root / "dangling");
  ASSERT_TRUE(util::atomic_write(root / "file", "x").ok());
  const std::string r = root.native();
  struct Case {
    std::string dir;
    std::string text;  // the text after "模型目录"; "*" only that something is refused
  };
  const std::vector<Case> cases = {
      {"/", "不能设为系统目录: /"},
      {"/etc", "不能设为系统目录: /etc"},
      {"/etc/", "不能设为系统目录: /etc"},
      {"/etc/orvanta/models", "不能设为系统目录: /etc/orvanta/models"},
      {"/proc", "不能设为系统目录: /proc"},
      {"/sys/kernel", "不能设为系统目录: /sys/kernel"},
      {"/dev", "不能设为系统目录: /dev"},
      {"/dev/shm/models", "不能设为系统目录: /dev/shm/models"},
      {"/boot", "不能设为系统目录: /boot"},
      {"/usr", "不能设为系统目录: /usr"},
      {"/usr/local/share/models", "不能设为系统目录: /usr/local/share/models"},
      {"/bin", "*"},  // a link to /usr/bin on some systems
      {"/sbin", "*"},
      {"/lib", "*"},
      {"/lib64/models", "*"},
      {"/var", "不能设为系统目录: /var"},
      {r + "/etc-link", "不能设为系统目录: /etc"},
      {r + "/link-to-link/cron.d", "不能设为系统目录: /etc/cron.d"},
      {r + "/link-to-link/new/models", "不能设为系统目录: /etc/new/models"},
      {"models", "必须是绝对路径: models"},
      {"./models", "必须是绝对路径: ./models"},
      {"~/models", "必须是绝对路径: ~/models"},
      {r + "/a\nb", "路径不能包含控制字符"},
      {r + "/a\tb", "路径不能包含控制字符"},
      {r + "/models/../../etc", "路径不能包含 . 或 ..: " + r + "/models/../../etc"},
      {r + "/./models", "路径不能包含 . 或 ..: " + r + "/./models"},
      {r + "/file", "不是文件夹: " + r + "/file"},
      {r + "/file/models", "不是文件夹: " + r + "/file"},
      {r + "/dangling", "*"},
  };
  const std::string before = file_text();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    for (bool engine : {false, true}) {
      const std::string what = engine ? "引擎目录" : "模型目录";
      // A good value beside the refused one is not saved either.
      auto a = engine ? save((root / "new-models").native(), c.dir) : save(c.dir, (root / "new-engines").native());
      EXPECT_FALSE(a.ok) << a.json;
      auto message = json::json::parse(a.json)["message"].get<std::string>();
      EXPECT_TRUE(message.starts_with(what)) << message;
      if (c.text != "*") {
        EXPECT_EQ(message, what + c.text);
      }
      EXPECT_EQ(fx.state.config.get(), saved);
      EXPECT_EQ(file_text(), before);
    }
  }
  EXPECT_FALSE(fs::exists(root / "new-models"));
  EXPECT_FALSE(fs::exists("/etc/new"));
}

TEST_F(FolderSettingsTest, UsersFoldersAreSavedAndAnEmptyValueKeepsTheFolder) {
  const std::string r = root.native();
  const mode_t old_mask = ::umask(0);
  struct Case {
    std::string models, engine;
    std::string models_after, engine_after;
  };
  const std::vector<Case> cases = {
      {r + "/models2", r + "/engines2", r + "/models2", r + "/engines2"},              // still to be made
      {r + "/deep/er/models", "", r + "/deep/er/models", r + "/engines2"},              // made with its parents
      {"", r + "/engines/", r + "/deep/er/models", r + "/engines/"},
      {r + "/models", r + "/engines", r + "/models", r + "/engines"},                   // existing folders
      {"", "", r + "/models", r + "/engines"},                                          // the defaults' own way
      {r + "/模型 目录", "", r + "/模型 目录", r + "/engines"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.models + " | " + c.engine);
    auto a = save(c.models, c.engine);
    ASSERT_TRUE(a.ok) << a.json;
    EXPECT_EQ(a.json, "null");
    auto live = fx.state.config.get();
    EXPECT_EQ(live.modelsDir, c.models_after);
    EXPECT_EQ(live.engineDir, c.engine_after);
    EXPECT_EQ(core::parse_config(file_text()).value(), live);
    // Made at the save, writable by the user alone, whatever the mask.
    for (const std::string& dir : {live.modelsDir, live.engineDir}) {
      struct stat st {};
      ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
      EXPECT_EQ(st.st_mode & (S_IWGRP | S_IWOTH), 0u) << dir;
    }
  }

  // The page sends the configured engine folder back with a new models folder: a value that is
  // no change is not judged again, even one no longer accepted.
  fx.state.config.with([](core::Config& c) { c.engineDir = "/usr/share/orvanta"; });
  auto a = save(r + "/models3", "/usr/share/orvanta");
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(fx.state.config.get().modelsDir, r + "/models3");
  EXPECT_EQ(fx.state.config.get().engineDir, "/usr/share/orvanta");
  ::umask(old_mask);
}

TEST_F(FolderSettingsTest, AFolderTheClientCannotWriteIsRefused) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes every folder";
  fs::create_directories(root / "locked");
  ASSERT_EQ(::chmod((root / "locked").c_str(), 0555), 0);
  const std::string r = root.native();
  EXPECT_EQ(save(r + "/locked", "").json, core::AppError{"模型目录没有写入权限: " + r + "/locked"}.to_json());
  EXPECT_EQ(save(r + "/locked/models", "").json, core::AppError{"模型目录没有写入权限: " + r + "/locked"}.to_json());
  EXPECT_EQ(save("", r + "/locked").json, core::AppError{"引擎目录没有写入权限: " + r + "/locked"}.to_json());
  EXPECT_EQ(fx.state.config.get(), saved);
  ::chmod((root / "locked").c_str(), 0755);
}

// Where someone else can change the folder, or a folder on the way to it, they can swap a model
// file after the client judged it and before the engine opens it: the folder is refused unless
// nobody but the user or root can change anything on the way. Only above the folder may a sticky
// folder of root's (as /tmp) be open to all, and not where a folder is still to be made (anybody
// could make it first). Both settings are held to the same rule.
TEST_F(FolderSettingsTest, AFolderSomeoneElseCanChangeIsRefused) {
  const bool as_root = ::geteuid() == 0;
  auto folder = [&](const std::string& name, mode_t mode, bool theirs = false) {
    fs::create_directories(root / name);
    ASSERT_EQ(::chmod((root / name).c_str(), mode), 0);
    if (theirs) {
      ASSERT_TRUE(orvanta::testing::give_to_other_user(root / name));
    }
  };
  folder("open", 0777);
  folder("open/mine", 0755);
  folder("sticky", 01777);
  folder("group", 0775);
  folder("mine", 0755);
  fs::create_symlink(root / "open", root / "open-link");
  if (as_root) {
    folder("theirs", 0755, true);
    folder("theirs-sticky", 01777, true);
    folder("under-theirs", 0755, true);
    folder("under-theirs/mine", 0755);
  }
  const std::string r = root.native();
  const std::string open_text = "，其他用户可以替换其中的文件。请换一个目录，或去掉同组和其他用户的写权限";
  const std::string owner_text = "，其他用户可以替换其中的文件。请换一个自己的目录";
  auto writable = [&](const std::string& at, const char* mode) {
    return at + " 可被同组或其他用户写入（权限 " + mode + "）" + open_text;
  };
  auto owned = [&](const std::string& at) {
    return at + " 不属于当前用户或 root（uid " + std::to_string(orvanta::testing::kOtherUid) + "）" + owner_text;
  };
  struct Case {
    std::string dir;
    std::string why;  // after "模型目录 {dir} 不安全："; empty: saved
    bool needs_root = false;
  };
  const std::vector<Case> cases = {
      {r + "/open", writable(r + "/open", "0777")},
      {r + "/open/models", writable(r + "/open", "0777")},  // still to be made in it
      {r + "/open/mine", writable(r + "/open", "0777")},    // the user's own, below it
      {r + "/open-link", writable(r + "/open", "0777")},
      // A sticky folder is shared: no advice touches its permissions.
      {r + "/sticky", r + "/sticky 可被同组或其他用户写入（权限 1777），其他用户可以替换其中的文件。请换一个只属于自己的目录"},
      // To be made in a sticky folder, even one of root's as /tmp is: anybody could make it first,
      // unless the user makes it theirs first.
      {r + "/sticky/models", r + "/sticky 可被同组或其他用户写入（权限 1777），其他用户可以替换其中的文件。请换一个目录，或先把 " +
                                 r + "/sticky/models 建成只属于自己的目录（可在终端运行 mkdir -m 700 '" + r + "/sticky/models'）"},
      {r + "/group", writable(r + "/group", "0775")},
      {r + "/group/models", writable(r + "/group", "0775")},
      {r + "/theirs", owned(r + "/theirs"), true},
      {r + "/theirs-sticky", owned(r + "/theirs-sticky"), true},
      {r + "/theirs-sticky/models", owned(r + "/theirs-sticky"), true},
      {r + "/under-theirs/mine", owned(r + "/under-theirs"), true},
      {r + "/mine", ""},
  };
  for (const auto& c : cases) {
    if (c.needs_root && !as_root) continue;
    for (bool engine : {false, true}) {
      SCOPED_TRACE(c.dir + (engine ? " (engine)" : " (models)"));
      const std::string what = engine ? "引擎目录" : "模型目录";
      const core::Config before = fx.state.config.get();
      const bool existed = fs::exists(c.dir);
      auto a = engine ? save("", c.dir) : save(c.dir, "");
      if (c.why.empty()) {
        EXPECT_TRUE(a.ok) << a.json;
        continue;
      }
      EXPECT_EQ(a.json, core::AppError{what + " " + c.dir + " 不安全：" + c.why}.to_json());
      EXPECT_EQ(fx.state.config.get(), before);
      EXPECT_EQ(fs::exists(c.dir), existed);  // nothing made of a refused folder
    }
  }
}

}  // namespace
