#include <gtest/gtest.h>
#include "fakes/blocking_file.hpp"
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <vector>
#include <fstream>
#include <thread>

#include "core/config.hpp"
#include "core/folder_check.hpp"
#include "core/state.hpp"
#include "fakes/recording_shell.hpp"
#include "fakes/wait.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/runtime.hpp"

using namespace orvanta;
namespace fs = std::filesystem;

namespace {

void write(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}
std::string slurp(const fs::path& p) {
  auto r = util::read_file(p);
  return r.ok() ? r.value() : std::string("<missing>");
}

class ConfigTest : public ::testing::Test {
 protected:
  orvanta::testing::AppFixture fx;
  core::AppHandle app = fx.handle();
  fs::path cfg() { return core::config_file_path(app); }
  std::string models() { return (fx.shell.local_data_dir() / "models").string(); }
  std::string bin() { return (fx.shell.local_data_dir() / "bin").string(); }
};

}  // namespace

TEST_F(ConfigTest, NoFileWritesDefaultsByteExact) {
  log::Capture cap;
  auto c = core::settle_config(app);
  EXPECT_EQ(c.modelsDir, models());
  EXPECT_EQ(c.engineDir, bin());
  EXPECT_TRUE(fs::is_directory(models()));
  EXPECT_TRUE(fs::is_directory(bin()));
  const std::string expected = "{\n  \"modelsDir\": \"" + models() + "\",\n  \"engineDir\": \"" + bin() +
                               "\",\n  \"llamaServerPath\": \"\",\n  \"concurrencyMode\": null,\n"
                               "  \"engineBuildNo\": null,\n  \"engineVersion\": null,\n  \"enginePackages\": null\n}";
  EXPECT_EQ(slurp(cfg()), expected);
  EXPECT_TRUE(cap.contains("config saved to \"" + cfg().string() + "\""));
}

TEST_F(ConfigTest, RoundTripKeepsEveryKeyAndNonAscii) {
  core::Config c;
  c.modelsDir = "/模型/dir \"q\"";
  c.engineDir = "/e";
  c.concurrencyMode = "full";
  c.engineBuildNo = 7;
  c.engineVersion = "b7";
  c.enginePackages = std::map<std::string, core::EnginePackageRecord>{{"llama_cpp", {"b7", 7}}, {"sd_cpp", {"x", -1}}};
  core::save_config(app, c);
  const std::string text = slurp(cfg());
  EXPECT_NE(text.find("/模型/dir \\\"q\\\""), std::string::npos);
  EXPECT_NE(text.find("\"enginePackages\": {\n    \"llama_cpp\": {\n      \"version\": \"b7\",\n      \"buildNo\": 7\n    },"),
            std::string::npos)
      << text;
  auto back = core::parse_config(text);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back.value(), c);
  EXPECT_EQ(c.to_page_text().rfind(R"({"modelsDir":"/模型/dir \"q\"","engineDir":"/e")", 0), 0u) << c.to_page_text();
}

TEST_F(ConfigTest, UnreadableFilesFallBackToDefaults) {
  const char* bad[] = {
      R"({"modelsDir":"/m","engineDir":"/e",})",                                  // trailing comma
      R"({"engineDir":"/e"})",                                                    // no modelsDir
      R"({"modelsDir":null})",                                                    // null modelsDir
      R"({"modelsDir":"/m","engineDir":null})",                                   // null engineDir
      R"({"modelsDir":"/m","enginePackages":{"llama_cpp":{"version":"b1"}}})",    // record without buildNo
      R"({"modelsDir":"/m","modelsDir":"/m"})",                                   // duplicate key
      R"({"modelsDir":"/m","engineBuildNo":1.5})",                                // fractional integer
      R"({"modelsDir":"/m","engineBuildNo":"7"})",                                // text for a number
      R"({"modelsDir":5})",                                                       // number for text
      R"({"modelsDir":"/m"} x)",                                                  // trailing data
      "{\"modelsDir\":\"/m\xff\"}",                                               // not UTF-8
      "",
  };
  for (const char* text : bad) {
    write(cfg(), text);
    auto read = core::load_config(app);
    EXPECT_EQ(read.modelsDir, models()) << text;
    EXPECT_EQ(slurp(cfg()), text);  // a read leaves the file as it is
    auto c = core::settle_config(app);
    EXPECT_EQ(c, read) << text;
    EXPECT_EQ(c.concurrencyMode, std::nullopt) << text;
    auto again = core::parse_config(slurp(cfg()));
    ASSERT_TRUE(again.ok()) << text;  // replaced by the defaults on disk at start-up
    EXPECT_EQ(again.value().modelsDir, models());
  }
}

TEST_F(ConfigTest, AFifoInPlaceOfTheFileReadsAsUnreadable) {
  orvanta::testing::make_fifo(cfg());
  std::optional<core::Config> c;
  EXPECT_TRUE(orvanta::testing::returns_without_blocking([&] { c = core::settle_config(app); }, {cfg()}));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->modelsDir, models());
  auto again = core::parse_config(slurp(cfg()));  // replaced by the defaults, as an unreadable file is
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value().modelsDir, models());
}

// Settings that choose the folders engines run from are read only from a file of this user's that
// nobody else can have put there or changed: a refused one is logged with why and reads as the
// defaults, which start-up then writes in its place, as for an unreadable file.
TEST_F(ConfigTest, ASettingsFileSomeoneElseCouldHaveWrittenIsRefused) {
  const bool as_root = ::geteuid() == 0;
  const fs::path data = fx.shell.data_dir();
  const std::string theirs = R"({"modelsDir":"/their/models","engineDir":"/their/engines"})";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string refusal;  // after "设置未读取：<file>"; empty: read
    bool needs_root = false;
  };
  const std::vector<Case> cases = {
      {"the user's own file", [] {}, ""},
      {"a file others can write", [&] { ::chmod(cfg().c_str(), 0646); }, " 可被同组或其他用户写入（权限 0646）"},
      {"a link to a file of the user's",
       [&] {
         fs::rename(cfg(), fx.shell.root() / "elsewhere.json");
         fs::create_symlink(fx.shell.root() / "elsewhere.json", cfg());
       },
       " 是符号链接"},
      {"a data folder its group can write", [&] { ::chmod(data.c_str(), 0770); },
       " 所在的目录不安全：" + data.string() + " 可被同组或其他用户写入（权限 0770）"},
      {"another user's file", [&] { ASSERT_TRUE(orvanta::testing::give_to_other_user(cfg())); },
       " 不属于当前用户（uid " + std::to_string(orvanta::testing::kOtherUid) + "）", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !as_root) continue;
    fs::remove_all(data);
    fs::create_directories(data);
    ::chmod(data.c_str(), 0700);
    ASSERT_TRUE(util::atomic_write(cfg(), theirs, 0600).ok());
    c.arrange();
    log::Capture logs;
    const core::Config read = core::load_config(app);
    if (c.refusal.empty()) {
      EXPECT_EQ(read.modelsDir, "/their/models");
      EXPECT_FALSE(logs.contains("设置未读取"));
      continue;
    }
    EXPECT_EQ(read.modelsDir, models());
    EXPECT_EQ(read.engineDir, bin());
    EXPECT_TRUE(logs.contains("设置未读取：" + cfg().string() + c.refusal + "，使用默认设置"));
    EXPECT_EQ(core::settle_config(app).engineDir, bin());
    if (core::data_folder_refusal(app)) {
      // Nothing is written into a refused data folder: the defaults last for the run.
      EXPECT_EQ(slurp(cfg()), theirs);
      continue;
    }
    EXPECT_FALSE(fs::is_symlink(cfg()));
    EXPECT_EQ(core::parse_config(slurp(cfg())).value_or(core::Config{}).engineDir, bin());
  }
}

TEST_F(ConfigTest, ReadingRulesAcceptedForms) {
  auto c = core::parse_config(
      R"({"modelsDir":"/m","unknown":[1,{"a":2}],"unknown":null,"concurrencyMode":null,
          "enginePackages":{"llama_cpp":{"version":"a","buildNo":1,"x":0},"llama_cpp":{"version":"b","buildNo":2}}} )");
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c.value().engineDir, "");
  EXPECT_EQ(c.value().enginePackages->at("llama_cpp").version, "b");  // a repeated engine type keeps its last value
}

TEST_F(ConfigTest, UnknownKeyDisappearsAtNextSave) {
  write(cfg(), R"({"modelsDir":"/m","engineDir":"/e","extra":1})");
  auto c = core::load_config(app);
  EXPECT_EQ(c.modelsDir, "/m");
  core::save_config(app, c);
  EXPECT_EQ(slurp(cfg()).find("extra"), std::string::npos);
}

TEST_F(ConfigTest, LegacyExecutablePath) {
  // Equal to the default location: emptied, engineDir unchanged, saved.
  write(cfg(), R"({"modelsDir":"/m","engineDir":"/e","llamaServerPath":")" + bin() + R"(/llama-server"})");
  auto c = core::settle_config(app);
  EXPECT_EQ(c.engineDir, "/e");
  EXPECT_EQ(c.llamaServerPath, "");
  EXPECT_NE(slurp(cfg()).find("\"llamaServerPath\": \"\""), std::string::npos);

  // Somewhere else: engineDir follows it.
  log::Capture cap;
  write(cfg(), R"({"modelsDir":"/m","engineDir":"/e","llamaServerPath":"/opt/llama/llama-server"})");
  c = core::settle_config(app);
  EXPECT_EQ(c.engineDir, "/opt/llama");
  EXPECT_TRUE(cap.contains("engine_dir migrated from legacy llama_server_path: /opt/llama"));
}

// A read changes nothing on disk: no folder made, no legacy path migrated, no file written.
TEST_F(ConfigTest, LoadingOnlyReads) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::string engine_dir;
    std::string legacy_path;
  };
  const Case cases[] = {
      {"no file", std::nullopt, bin(), ""},
      {"empty folders", R"({"modelsDir":""})", bin(), ""},
      {"legacy path", R"({"modelsDir":"","engineDir":"/e","llamaServerPath":"/opt/llama/llama-server"})", "/e",
       "/opt/llama/llama-server"},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    fs::remove(cfg(), ec);
    if (c.file) write(cfg(), *c.file);
    const auto read = core::load_config(app);
    EXPECT_EQ(read.modelsDir, models()) << c.name;
    EXPECT_EQ(read.engineDir, c.engine_dir) << c.name;
    EXPECT_EQ(read.llamaServerPath, c.legacy_path) << c.name;
    EXPECT_EQ(slurp(cfg()), c.file.value_or("<missing>")) << c.name;
    EXPECT_FALSE(fs::exists(models())) << c.name;
    EXPECT_FALSE(fs::exists(bin())) << c.name;
  }
}

TEST_F(ConfigTest, PageCommandsKeepAndReplace) {
  fx.state.config.set(core::load_config(app));
  core::save_config_cmd(app, fx.state, "", "/new/engines");
  auto live = core::get_config(fx.state);
  EXPECT_EQ(live.modelsDir, models());
  EXPECT_EQ(live.engineDir, "/new/engines");
  EXPECT_EQ(core::parse_config(slurp(cfg())).value(), live);

  const std::string before = slurp(cfg());
  auto d = core::get_default_paths(app, fx.state);
  EXPECT_EQ(d.engineDir, bin());
  EXPECT_EQ(d.concurrencyMode, std::nullopt);
  EXPECT_EQ(slurp(cfg()), before);
}

TEST_F(ConfigTest, ConcurrentSavesNeverLeaveATornFile) {
  core::Config a;
  a.modelsDir = std::string(20000, 'a');
  core::Config b;
  b.modelsDir = std::string(30000, 'b');
  b.enginePackages = std::map<std::string, core::EnginePackageRecord>{{"llama_cpp", {"v", 1}}};
  core::save_config(app, a);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i) core::save_config(app, i % 2 ? a : b);
    stop = true;
  });
  int reads = 0;
  while (!stop) {
    auto parsed = core::parse_config(slurp(cfg()));
    ASSERT_TRUE(parsed.ok()) << "torn read";
    EXPECT_TRUE(parsed.value() == a || parsed.value() == b);
    ++reads;
  }
  writer.join();
  EXPECT_GT(reads, 0);
  // The file keeps its permissions: the user's alone.
  struct stat st {};
  ASSERT_EQ(::stat(cfg().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The re-save's clock: records each back-off and, at the sleep numbered `room_at`, gives the
// disk its room back; no sleep waits.
class RoomClock final : public util::Clock {
 public:
  RoomClock(std::size_t room_at, std::function<void()> room) : room_at_(room_at), room_(std::move(room)) {}
  steady_point now() const override { return inner_.now(); }
  system_point system_now() const override { return inner_.system_now(); }
  util::Task<void> sleep(std::chrono::steady_clock::duration d) override {
    bool room = false;
    {
      std::lock_guard g(mu_);
      delays_.push_back(std::chrono::duration_cast<std::chrono::seconds>(d));
      room = delays_.size() == room_at_;
    }
    if (room) room_();
    return inner_.sleep(d);
  }
  std::vector<std::chrono::seconds> delays() const {
    std::lock_guard g(mu_);
    return delays_;
  }

 private:
  util::TestClock inner_;
  std::size_t room_at_;
  std::function<void()> room_;
  mutable std::mutex mu_;
  std::vector<std::chrono::seconds> delays_;
};

// A save that fails (the disk is full) leaves the choice in the live record and writes it again
// on a doubling back-off until the disk has room; saves failing meanwhile add no second re-save.
TEST_F(ConfigTest, AFailedSaveIsRepeatedUntilTheDiskHasRoom) {
  core::Config live = core::settle_config(app);
  fx.state.config.set(live);
  const std::string before = slurp(cfg());
  // The file's place taken by a folder: every save fails, for root too, until it goes.
  fs::remove(cfg());
  fs::create_directory(cfg());
  auto clock = std::make_shared<RoomClock>(8, [&] { fs::remove(cfg()); });
  util::set_clock(clock);
  struct Restore {
    ~Restore() { util::set_clock(nullptr); }
  } restore;

  log::Capture cap;
  const bool saved = fx.state.config.with([&](core::Config& c) {
    c.concurrencyMode = "full";
    return core::save_config(app, c);
  });
  EXPECT_FALSE(saved);
  EXPECT_TRUE(cap.contains("config save failed"));
  core::save_config_cmd(app, fx.state, "", "/engines");
  ASSERT_TRUE(orvanta::testing::wait_until([&] { return !core::config_unsaved(fx.state); }));
  // The page is told once, when the write has succeeded.
  ASSERT_TRUE(fx.shell.wait_for_event("config-saved"));
  EXPECT_EQ(fx.shell.events_named("config-saved").size(), 1u);

  auto on_disk = core::parse_config(slurp(cfg()));
  ASSERT_TRUE(on_disk.ok()) << slurp(cfg());
  EXPECT_EQ(on_disk.value().concurrencyMode, "full");
  EXPECT_EQ(on_disk.value().engineDir, "/engines");
  EXPECT_EQ(on_disk.value(), fx.state.config.get());
  using std::chrono::seconds;
  EXPECT_EQ(clock->delays(), (std::vector<seconds>{seconds(5), seconds(10), seconds(20), seconds(40), seconds(80),
                                                   seconds(160), seconds(300), seconds(300)}));
  EXPECT_TRUE(cap.contains("config saved to"));
  EXPECT_NE(before, slurp(cfg()));
}

TEST_F(ConfigTest, RegistrationFormSortsKeys) {
  std::map<std::string, core::EnginePackageRecord> m{{"sd_cpp", {"s", 2}}, {"llama_cpp", {"b7", 7}}};
  EXPECT_EQ(json::dump(core::engine_packages_registration_form(m)),
            R"({"llama_cpp":{"buildNo":7,"version":"b7"},"sd_cpp":{"buildNo":2,"version":"s"}})");
}

// A folder of the settings or a home folder that is not absolute would name a folder under
// wherever the client was started: the settings' folders then read as their defaults, and the
// data folder is not guessed.
TEST_F(ConfigTest, FoldersThatAreNotAbsoluteDependOnNoStartFolder) {
  for (const char* text : {R"({"modelsDir":"m","engineDir":"/e"})", R"({"modelsDir":"/m","engineDir":"e/bin"})",
                           R"({"modelsDir":"./m","engineDir":"../e"})"}) {
    write(cfg(), text);
    const auto c = core::settle_config(app);
    EXPECT_TRUE(fs::path(c.modelsDir).is_absolute()) << text;
    EXPECT_TRUE(fs::path(c.engineDir).is_absolute()) << text;
    EXPECT_TRUE(c.modelsDir == "/m" || c.modelsDir == models()) << text;
    EXPECT_TRUE(c.engineDir == "/e" || c.engineDir == bin()) << text;
  }

  const char* old_home = std::getenv("HOME");
  const std::string saved = old_home ? old_home : "";
  const char* old_xdg = std::getenv("XDG_DATA_HOME");
  const std::string saved_xdg = old_xdg ? old_xdg : "";
  ::unsetenv("XDG_DATA_HOME");
  ::setenv("HOME", "home/someone", 1);
  const auto dir = core::default_app_data_dir();
  ::setenv("HOME", "/home/someone", 1);
  const auto absolute = core::default_app_data_dir();
  if (old_home) ::setenv("HOME", saved.c_str(), 1); else ::unsetenv("HOME");
  if (old_xdg) ::setenv("XDG_DATA_HOME", saved_xdg.c_str(), 1);
  EXPECT_FALSE(dir.ok());
  ASSERT_TRUE(absolute.ok());
  EXPECT_EQ(absolute.value(), fs::path("/home/someone/.local/share") / std::string(core::APP_IDENTIFIER));
}
