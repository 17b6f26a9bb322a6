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

TEST(WebProcessModule, WrittenOnceIntoAFolderOfTheUsersOwn) {
  testing::TempDir tmp;
  const auto dir = tmp.path() / "cache" / "web-process";
  const auto file = dir / kWebProcessModuleName;

  ASSERT_TRUE(place_web_process_module(dir, "module v1").ok());
  EXPECT_EQ(util::read_file(file).value(), "module v1");
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(file), 0600u);

  // The same bytes again: the file stays as it is (a web process may be loading it).
  const ino_t first = inode_of(file);
  ASSERT_TRUE(place_web_process_module(dir, "module v1").ok());
  EXPECT_EQ(inode_of(file), first);

  // Another build's module replaces it whole; a folder opened to others is closed again.
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  ASSERT_TRUE(place_web_process_module(dir, "module v2").ok());
  EXPECT_EQ(util::read_file(file).value(), "module v2");
  EXPECT_NE(inode_of(file), first);
  EXPECT_EQ(mode_of(dir), 0700u);
  // Nothing else in the folder (WebKit would load it too), no temporary left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}), 1);
}

TEST(WebProcessModule, RefusesAFolderThatIsNotAFolderOfItsOwn) {
  testing::TempDir tmp;
  // A link to a folder elsewhere: what it names is not written to.
  const auto elsewhere = tmp.path() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_symlink(elsewhere, tmp.path() / "linked");
  auto linked = place_web_process_module(tmp.path() / "linked", "module");
  ASSERT_FALSE(linked.ok());
  EXPECT_NE(linked.error().find("not a folder"), std::string::npos) << linked.error();
  EXPECT_TRUE(fs::is_empty(elsewhere));

  // A file where the folder should be.
  ASSERT_TRUE(util::atomic_write(tmp.path() / "plain", "x").ok());
  auto plain = place_web_process_module(tmp.path() / "plain", "module");
  ASSERT_FALSE(plain.ok());
  EXPECT_NE(plain.error().find((tmp.path() / "plain").string()), std::string::npos) << plain.error();
}

}  // namespace
}  // namespace orvanta::shell
