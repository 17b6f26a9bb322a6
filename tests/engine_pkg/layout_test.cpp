/*
 * Checks how the engine folder is laid out on disk and how installed versions are recorded. The
 * tests call the layout functions directly on temporary folders and compare the result with the
 * file system, the in-memory configuration and the saved configuration file. The later tests go
 * through core::settle_config, which is handed sort_engine_root and moves loose llama files from
 * the root into llama/. They write the configuration file first, since that is where the engine
 * folder is read from.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>

#include "core/config.hpp"
#include "core/state.hpp"
#include "engine_pkg/layout.hpp"
#include "engine_pkg/policy.hpp"
#include "engine_pkg/support.hpp"
#include "fakes/recording_shell.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"

using namespace orvanta;
using namespace orvanta::engine_pkg;
using engine_pkg::test::slurp;
namespace fs = std::filesystem;

namespace {

void write(const fs::path& p, std::string_view text) { engine_pkg::test::write_file(p, text); }

// Supplies an application with its own temporary folders, and helpers that find the configuration
// file and the default engine directory.
class LayoutTest : public ::testing::Test {
 protected:
  orvanta::testing::AppFixture fx;
  core::AppHandle app = fx.handle();
  fs::path cfg() { return core::config_file_path(app); }
  std::string bin() { return (fx.shell.local_data_dir() / "bin").string(); }
  // Reads the configuration back from disk, not from memory, so a test can tell whether a change
  // was really saved. Text that does not parse gives nullopt, which equals no Config.
  std::optional<core::Config> saved() {
    auto r = core::parse_config(slurp(cfg()));
    if (!r.ok()) return std::nullopt;
    return r.value();
  }
};

}  // namespace

TEST_F(LayoutTest, PathsOfTheEngineRoot) {
  // This folder need not exist: the paths are put together from the root, the engine type and the
  // executable name.
  const fs::path r = "/e/root";
  EXPECT_EQ(engine_exe_path(EngineType::RapidocrOnnx, r, default_exe_name(EngineType::RapidocrOnnx)),
            fs::path("/e/root/rapidocr/python/bin/python3"));
  EXPECT_EQ(engine_extract_tmp_dir(r, EngineType::AudioCpp), fs::path("/e/root/_extract_tmp_audio_cpp"));
  const std::pair<EngineType, std::string> exes[] = {{EngineType::LlamaCpp, "/e/root/llama/llama-server"},
                                                     {EngineType::AudioCpp, "/e/root/audiocpp/audiocpp_server"},
                                                     {EngineType::CrispasrCpp, "/e/root/crispasr/crispasr"},
                                                     {EngineType::SdCpp, "/e/root/sd_cpp/sd-cli"}};
  for (const auto& [t, want] : exes) EXPECT_EQ(engine_exe_path(t, r, default_exe_name(t)).string(), want);

  // engineDir: empty means the default directory; any other text is used unchanged.
  fx.state.config.with([](core::Config& c) { c.engineDir = ""; });
  EXPECT_EQ(configured_engine_dir(app).string(), bin());
  EXPECT_TRUE(is_default_engine_dir(app));
  // The default directory comes last on purpose, so that the check after the loop sees it written
  // out in full instead of left empty.
  for (const std::string& dir : {std::string("rel/engines"), std::string("/x/y//"), bin()}) {
    fx.state.config.with([&](core::Config& c) { c.engineDir = dir; });
    EXPECT_EQ(configured_engine_dir(app).string(), dir);
  }
  EXPECT_TRUE(is_default_engine_dir(app));
  // The comparison is made on the text: the same directory with a trailing slash no longer counts
  // as the default.
  fx.state.config.with([&](core::Config& c) { c.engineDir = bin() + "/"; });
  EXPECT_FALSE(is_default_engine_dir(app));
}

// A file named llama takes the very name the directory needs, so it has to step aside, let the
// directory be made and then move in as llama/llama. The check on .llama_legacy_stash makes sure
// that no such stash is left over.
TEST_F(LayoutTest, EnsureLlamaSubdirMovesALegacyFileInside) {
  const fs::path root = fx.shell.root() / "engines";
  write(root / "llama", "legacy");
  ASSERT_TRUE(ensure_llama_subdir(root / "llama").ok());
  EXPECT_TRUE(fs::is_directory(root / "llama"));
  EXPECT_EQ(slurp(root / "llama" / "llama"), "legacy");
  EXPECT_FALSE(fs::exists(root / ".llama_legacy_stash"));

  // An existing directory is left as it is.
  write(root / "llama" / "llama-server", "exe");
  ASSERT_TRUE(ensure_llama_subdir(root / "llama").ok());
  EXPECT_EQ(engine_pkg::test::tree(root / "llama"), (std::vector<std::string>{"llama", "llama-server"}));

  // A link to a directory counts as not a directory: it is moved inside too.
  const fs::path other = fx.shell.root() / "engines2";
  fs::create_directories(other / "elsewhere");
  fs::create_symlink(other / "elsewhere", other / "llama");
  ASSERT_TRUE(ensure_llama_subdir(other / "llama").ok());
  // symlink_status looks at the entry itself. A plain is_directory follows links and would have
  // been true before the call as well.
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(other / "llama")));
  EXPECT_TRUE(fs::is_symlink(other / "llama" / "llama"));

  // Nothing there: made with parents.
  ASSERT_TRUE(ensure_llama_subdir(fx.shell.root() / "a" / "b" / "llama").ok());
  EXPECT_TRUE(fs::is_directory(fx.shell.root() / "a" / "b" / "llama"));
}

TEST_F(LayoutTest, SetExecutablePermissionReplacesTheBits) {
  const fs::path f = fx.shell.root() / "exe";
  write(f, "x");
  // 06777 sets setuid, setgid and all the ordinary bits. Ending at exactly 0755 shows that the
  // mode is replaced: adding bits would have left the special ones set.
  ASSERT_EQ(::chmod(f.c_str(), 06777), 0);
  ASSERT_TRUE(set_executable_permission(f).ok());
  struct stat st {};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  EXPECT_FALSE(set_executable_permission(fx.shell.root() / "missing").ok());

  // A link is never followed (it could lead out of the engine folder).
  const fs::path outside = fx.shell.root() / "outside";
  write(outside, "y");
  ASSERT_EQ(::chmod(outside.c_str(), 0600), 0);
  fs::create_symlink(outside, fx.shell.root() / "link");
  // The call has to fail and also leave the target alone, so the mode of the file behind the link
  // is read again afterwards.
  EXPECT_FALSE(set_executable_permission(fx.shell.root() / "link").ok());
  ASSERT_EQ(::stat(outside.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST_F(LayoutTest, RemoveDirAllRetryTriesThreeTimesOnAVirtualClock) {
  auto clock = std::make_shared<util::TestClock>();
  const auto start = clock->now();
  int pauses = 0;
  // Stands in for the real wait: it counts the pauses and moves the test clock forward, so the
  // retries take no real time.
  BlockingPause pause = [&](std::chrono::milliseconds d) {
    ++pauses;
    clock->advance(d);
  };
  // A missing folder is an error for this function, which makes it an easy way to have every
  // attempt fail. It gives up after three pauses that add up to 1500 ms.
  auto r = remove_dir_all_retry(fx.shell.root() / "does-not-exist", pause);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().rfind("引擎目录被占用，无法清理旧版本（可能有任务运行或杀毒软件扫描中），请稍后重试: ", 0), 0u)
      << r.error();
  EXPECT_EQ(pauses, 3);
  EXPECT_EQ(clock->now() - start, std::chrono::milliseconds(1500));

  pauses = 0;
  write(fx.shell.root() / "tree" / "a" / "b", "x");
  ASSERT_TRUE(remove_dir_all_retry(fx.shell.root() / "tree", pause).ok());
  EXPECT_FALSE(fs::exists(fx.shell.root() / "tree"));
  // The first attempt succeeds, so no pause is taken.
  EXPECT_EQ(pauses, 0);
}

TEST_F(LayoutTest, VersionRecordsAndTheLegacyMirror) {
  // Fills in the older fields alone, with no per-engine map, as a configuration from before the
  // map would look. Llama then falls back to 42, while audio_cpp has no such fallback.
  fx.state.config.with([](core::Config& c) {
    c.modelsDir = "/m";
    c.engineBuildNo = 42;
    c.engineVersion = "b42";
  });
  EXPECT_EQ(installed_build_no(app, EngineType::LlamaCpp), 42);
  EXPECT_EQ(installed_build_no(app, EngineType::AudioCpp), std::nullopt);

  record_engine_version(app, EngineType::AudioCpp, "a1", 7);
  auto c = fx.state.config.get();
  EXPECT_EQ(c.enginePackages->at("audio_cpp"), (core::EnginePackageRecord{"a1", 7}));
  EXPECT_EQ(c.engineBuildNo, 42);  // untouched by another engine
  EXPECT_EQ(c.engineVersion, "b42");
  EXPECT_EQ(installed_build_no(app, EngineType::AudioCpp), 7);
  // Memory and file must agree after a record is written, so the call saves as well as updates.
  EXPECT_EQ(saved(), c);

  record_engine_version(app, EngineType::LlamaCpp, "b50", 50);
  c = fx.state.config.get();
  EXPECT_EQ(c.engineBuildNo, 50);
  EXPECT_EQ(c.engineVersion, "b50");
  EXPECT_EQ(installed_build_no(app, EngineType::LlamaCpp), 50);

  // Clearing has to remove the map entry and the older fields together. If engineBuildNo stayed at
  // 50, the fallback shown above would go on reporting llama as installed.
  clear_engine_version_record(app, EngineType::LlamaCpp);
  c = fx.state.config.get();
  EXPECT_EQ(c.engineBuildNo, std::nullopt);
  EXPECT_EQ(c.engineVersion, std::nullopt);
  EXPECT_EQ(c.enginePackages->count("llama_cpp"), 0u);
  EXPECT_EQ(installed_build_no(app, EngineType::LlamaCpp), std::nullopt);
  EXPECT_EQ(saved(), c);

  // Clearing an engine without a record still saves; the map stays present when empty.
  clear_engine_version_record(app, EngineType::AudioCpp);
  // The file is deleted between the two calls, so whatever saved() finds next was written by
  // clearing SdCpp, which never had a record.
  std::error_code ec;
  fs::remove(cfg(), ec);
  clear_engine_version_record(app, EngineType::SdCpp);
  ASSERT_TRUE(saved().has_value());
  EXPECT_TRUE(saved()->enginePackages.has_value());
  EXPECT_TRUE(saved()->enginePackages->empty());
}

// --- The start-up sort of the engine root (moved here from the configuration tests) -----------

TEST_F(LayoutTest, EngineLayoutMigrationMovesOnlyLlamaFiles) {
  // The root mixes llama programs, a library and a llama release archive with unrelated files.
  // Being a zip is not enough to be touched: holiday.zip stays, while the llama archive leaves the
  // root.
  const fs::path root = fx.shell.root() / "engines";
  fs::create_directories(root / "photos");
  write(root / "llama-server", "exe");
  write(root / "llama-cli", "exe");
  write(root / "libggml.so.1", "lib");
  write(root / "llama-b7000-bin-ubuntu-x64.zip", "archive");
  // The user's own files in the same folder stay where they are.
  write(root / "notes.txt", "mine");
  write(root / "holiday.zip", "mine");
  write(root / "photos" / "a.jpg", "mine");
  // A file that already exists inside llama/ stays at the root.
  write(root / "llama" / "llama-quantize", "old");
  write(root / "llama-quantize", "new");
  write(cfg(), R"({"modelsDir":"/m","engineDir":")" + root.string() + R"("})");

  log::Capture cap;
  // The sorter is passed in as an argument, so settle_config moves files just when its caller asks
  // for it.
  auto c = core::settle_config(app, sort_engine_root);
  EXPECT_EQ(slurp(root / "llama" / "llama-server"), "exe");
  EXPECT_EQ(slurp(root / "llama" / "llama-cli"), "exe");
  EXPECT_EQ(slurp(root / "llama" / "libggml.so.1"), "lib");
  EXPECT_FALSE(fs::exists(root / "llama-b7000-bin-ubuntu-x64.zip"));
  EXPECT_EQ(slurp(root / "notes.txt"), "mine");
  EXPECT_EQ(slurp(root / "holiday.zip"), "mine");
  EXPECT_EQ(slurp(root / "photos" / "a.jpg"), "mine");
  // On a name clash neither copy is overwritten: the root keeps "new" and llama/ keeps "old".
  EXPECT_EQ(slurp(root / "llama-quantize"), "new");
  EXPECT_EQ(slurp(root / "llama" / "llama-quantize"), "old");
  EXPECT_TRUE(cap.contains("engine layout migration done: root llama files moved into " + (root / "llama").string()));

  // Nothing more to move on the next load: no second done line.
  log::Capture cap2;
  // llama-quantize is still at the root and still clashes, so this run finds a llama file but
  // moves nothing. The done line must depend on files moved, not on files found.
  core::settle_config(app, sort_engine_root);
  EXPECT_FALSE(cap2.contains("engine layout migration done"));
  EXPECT_EQ(slurp(root / "llama-quantize"), "new");
}

// Runs one setup through three calls that must not move anything and then one that must. The last
// shows that the file was movable all along, so the earlier checks did not pass by accident.
TEST_F(LayoutTest, MigrationLeavesRootAloneOutsideStartupAndDuringEngineInstall) {
  const fs::path root = fx.shell.root() / "engines";
  write(root / "llama-server", "exe");
  write(cfg(), R"({"modelsDir":"/m","engineDir":")" + root.string() + R"("})");
  core::load_config(app);  // a plain read
  EXPECT_TRUE(fs::exists(root / "llama-server"));
  core::settle_config(app);  // no sorter handed in
  EXPECT_TRUE(fs::exists(root / "llama-server"));
  {
    // Marks the engine root as in use for as long as the object lives. Sorting during that time
    // could move files from under an installation; once the block ends, the same call sorts again.
    EngineRootBusy busy(app);
    core::settle_config(app, sort_engine_root);
    EXPECT_TRUE(fs::exists(root / "llama-server"));
  }
  core::settle_config(app, sort_engine_root);
  EXPECT_FALSE(fs::exists(root / "llama-server"));
  EXPECT_TRUE(fs::exists(root / "llama" / "llama-server"));
}

TEST_F(LayoutTest, LegacyFileNamedLlamaIsMovedInside) {
  const fs::path root = fx.shell.root() / "engines";
  write(root / "llama", "legacy");
  write(root / "llama-server", "exe");
  write(cfg(), R"({"modelsDir":"/m","engineDir":")" + root.string() + R"("})");
  // Both steps happen in one call and their order matters: llama-server cannot move into llama/
  // until the file of that name has made way for a directory.
  core::settle_config(app, sort_engine_root);
  EXPECT_TRUE(fs::is_directory(root / "llama"));
  EXPECT_EQ(slurp(root / "llama" / "llama"), "legacy");
  EXPECT_EQ(slurp(root / "llama" / "llama-server"), "exe");
}
