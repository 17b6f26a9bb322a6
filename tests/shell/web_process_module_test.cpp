#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <limits>

#include "fakes/recording_shell.hpp"
#include "shell/web_process/allocator_pace.hpp"
#include "shell/web_process/module_file.hpp"
#include "util/fs.hpp"

namespace orvanta::shell {
namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

ino_t inode_of(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

TEST(AllocatorPace, SetsOnlyAPlausiblePeriod) {
  struct Case {
    double before;
    bool set;
  };
  const Case cases[] = {
      {100, true},
      {1, true},
      {60000, true},
      {0, false},
      {-100, false},
      {60001, false},
      {std::numeric_limits<double>::quiet_NaN(), false},
      {std::numeric_limits<double>::infinity(), false},
      // An integer 100 where a double was: its bits read as a tiny double.
      {std::bit_cast<double>(std::uint64_t{100}), false},
  };
  for (const auto& c : cases) {
    double period = c.before;
    EXPECT_EQ(pace_allocator(&period, 1000), c.set) << c.before;
    if (c.set) {
      EXPECT_EQ(period, 1000);
    } else {
      EXPECT_EQ(std::bit_cast<std::uint64_t>(period), std::bit_cast<std::uint64_t>(c.before));
    }
  }
  EXPECT_FALSE(pace_allocator(nullptr, 1000));
  // No WebKit in this process: nothing to set, and nothing else touched.
  EXPECT_FALSE(pace_own_allocator());
}

// The module's folder under a cache folder of the test's own: tmp/cache/app/web-process.
struct ModuleFolder {
  testing::TempDir tmp;
  fs::path cache = tmp.path() / "cache";
  fs::path app = cache / "app";
  fs::path dir = app / kWebProcessModuleFolder;
  fs::path file = dir / kWebProcessModuleName;

  Result<WebProcessModuleDir> place(std::string_view bytes) { return place_web_process_module(cache, "app", bytes); }
};

TEST(WebProcessModule, WrittenOnceIntoAFolderOfTheUsersOwn) {
  ModuleFolder m;

  auto placed = m.place("module v1");
  ASSERT_TRUE(placed.ok()) << placed.error();
  EXPECT_EQ(util::read_file(m.file).value(), "module v1");
  EXPECT_EQ(mode_of(m.cache), 0700u);
  EXPECT_EQ(mode_of(m.app), 0700u);
  EXPECT_EQ(mode_of(m.dir), 0700u);
  EXPECT_EQ(mode_of(m.file), 0600u);

  // The same bytes again: the file stays as it is (a web process may be loading it).
  const ino_t first = inode_of(m.file);
  ASSERT_TRUE(m.place("module v1").ok());
  EXPECT_EQ(inode_of(m.file), first);

  // Another build's module replaces it whole; a folder opened to others is closed again.
  ASSERT_EQ(::chmod(m.dir.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(m.app.c_str(), 0755), 0);
  ASSERT_TRUE(m.place("module v2").ok());
  EXPECT_EQ(util::read_file(m.file).value(), "module v2");
  EXPECT_NE(inode_of(m.file), first);
  EXPECT_EQ(mode_of(m.dir), 0700u);
  EXPECT_EQ(mode_of(m.app), 0700u);
  // Nothing else in the folder (WebKit would load it too), no temporary left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(m.dir), fs::directory_iterator{}), 1);
}

TEST(WebProcessModule, RefusesAFolderThatIsNotAFolderOfItsOwn) {
  testing::TempDir tmp;
  const auto cache = tmp.path() / "cache";
  fs::create_directories(cache);
  // A link to a folder elsewhere: what it names is not written to.
  const auto elsewhere = tmp.path() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_symlink(elsewhere, cache / "linked");
  auto linked = place_web_process_module(cache, "linked", "module");
  ASSERT_FALSE(linked.ok());
  EXPECT_NE(linked.error().find("not a folder"), std::string::npos) << linked.error();
  EXPECT_TRUE(fs::is_empty(elsewhere));

  // A file where the folder should be.
  ASSERT_TRUE(util::atomic_write(cache / "plain", "x").ok());
  auto plain = place_web_process_module(cache, "plain", "module");
  ASSERT_FALSE(plain.ok());
  EXPECT_NE(plain.error().find((cache / "plain").string()), std::string::npos) << plain.error();
}

// The cache folder may be the user's or root's, but no one else may write to it: a folder other
// users share is refused before anything is made in it, and so is a folder of the client's that
// another user made.
TEST(WebProcessModule, RefusesACacheFolderThatOthersShare) {
  struct Case {
    const char* what;
    mode_t cache_mode;
    bool cache_of_another;
    bool app_of_another;
  };
  const Case cases[] = {
      {"a cache open to everyone, sticky as /tmp", 01777, false, false},
      {"a cache open to everyone", 0777, false, false},
      {"a cache open to the group", 0770, false, false},
      {"a cache of another user's", 0755, true, false},
      {"the client's folder made by another user", 0755, false, true},
  };
  const bool can_chown = ::geteuid() == 0;
  for (const auto& c : cases) {
    if ((c.cache_of_another || c.app_of_another) && !can_chown) continue;
    ModuleFolder m;
    fs::create_directories(m.cache);
    ASSERT_EQ(::chmod(m.cache.c_str(), c.cache_mode), 0);
    if (c.cache_of_another) {
      ASSERT_EQ(::chown(m.cache.c_str(), 65534, 65534), 0);
    }
    if (c.app_of_another) {
      ASSERT_EQ(::mkdir(m.app.c_str(), 0700), 0);
      ASSERT_EQ(::chown(m.app.c_str(), 65534, 65534), 0);
    }
    auto placed = m.place("module");
    ASSERT_FALSE(placed.ok()) << c.what;
    EXPECT_FALSE(fs::exists(m.dir)) << c.what;
    EXPECT_EQ(mode_of(m.cache), c.cache_mode) << c.what;
  }
  // The cache folder may be root's when no one else may write to it.
  ModuleFolder root_owned;
  fs::create_directories(root_owned.cache);
  ASSERT_EQ(::chmod(root_owned.cache.c_str(), 0755), 0);
  if (can_chown) {
    ASSERT_EQ(::chown(root_owned.cache.c_str(), 0, 0), 0);
  }
  EXPECT_TRUE(root_owned.place("module").ok());
}

// Whatever was in the module's place, what stays is the module as carried, in a file of its own,
// alone in its folder.
TEST(WebProcessModule, LeavesOnlyTheModuleAsCarried) {
  ModuleFolder m;
  ASSERT_TRUE(m.place("module").ok());

  // A link to a file with the same bytes: replaced by the file itself.
  const auto same = m.tmp.path() / "same-bytes";
  ASSERT_TRUE(util::atomic_write(same, "module", 0600).ok());
  fs::remove(m.file);
  fs::create_symlink(same, m.file);
  ASSERT_TRUE(m.place("module").ok());
  EXPECT_FALSE(fs::is_symlink(m.file));
  EXPECT_EQ(util::read_file(m.file).value(), "module");

  // The same bytes open to others: written again, closed.
  ASSERT_EQ(::chmod(m.file.c_str(), 0666), 0);
  ASSERT_TRUE(m.place("module").ok());
  EXPECT_EQ(mode_of(m.file), 0600u);

  // Anything else in the folder goes: WebKit would load another module too.
  ASSERT_TRUE(util::atomic_write(m.dir / "other.so", "other", 0600).ok());
  fs::create_directories(m.dir / "sub");
  ASSERT_TRUE(m.place("module").ok());
  EXPECT_EQ(std::distance(fs::directory_iterator(m.dir), fs::directory_iterator{}), 1);
}

// WebKit is named the folder through the descriptor held for it: when the names are swapped
// afterwards, a web process starting then still loads the module that was checked.
TEST(WebProcessModule, NamedToWebKitThroughTheCheckedFolder) {
  ModuleFolder m;
  auto placed = m.place("checked module");
  ASSERT_TRUE(placed.ok()) << placed.error();
  const fs::path loader = placed.value().loader_path();
  ASSERT_FALSE(loader.empty());
  EXPECT_EQ(util::read_file(loader / kWebProcessModuleName).value(), "checked module");

  // The client's folder renamed away, and another one with another module put in its place.
  fs::rename(m.app, m.cache / "moved");
  fs::create_directories(m.dir);
  ASSERT_TRUE(util::atomic_write(m.file, "swapped module", 0600).ok());
  EXPECT_EQ(util::read_file(placed.value().loader_path() / kWebProcessModuleName).value(), "checked module");

  // The folder is held while the object lives, and no longer.
  WebProcessModuleDir moved = std::move(placed).value();
  EXPECT_EQ(moved.loader_path(), loader);
  moved = WebProcessModuleDir();
  EXPECT_FALSE(moved.held());
  EXPECT_FALSE(fs::exists(loader / kWebProcessModuleName));
}

}  // namespace
}  // namespace orvanta::shell
