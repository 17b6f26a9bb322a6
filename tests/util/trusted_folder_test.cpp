// The one rule for the folders the client keeps files in: nobody but the user or root can change
// the folder or any folder on the way to it; only on the way may a sticky folder of root's or the
// user's be open to all. Another user is played by root handing an entry to a uid no account has.
#include "util/trusted_folder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "fakes/blocking_file.hpp"
#include "fakes/temp_dir.hpp"

namespace orvanta::util {
namespace {

namespace fs = std::filesystem;
using testing::give_to_other_user;
using testing::kOtherUid;

// base/up/folder, every folder 0755 and the user's.
struct Tree {
  testing::TempDir tmp;
  fs::path base = fs::canonical(tmp.path());
  fs::path up = base / "up";
  fs::path folder = up / "folder";
  Tree() {
    fs::create_directories(folder);
    for (const fs::path& d : {up, folder}) fs::permissions(d, fs::perms(0755));
  }
};

void mode(const fs::path& p, mode_t m) { ASSERT_EQ(::chmod(p.c_str(), m), 0) << p; }
void theirs(const fs::path& p) { ASSERT_TRUE(give_to_other_user(p)) << p; }

TEST(TrustedFolder, FoldersSomeoneElseCanChangeAreRefusedOthersTaken) {
  using Kind = FolderFault::Kind;
  const bool as_root = ::geteuid() == 0;
  struct Case {
    const char* name;
    std::function<void(const Tree&)> arrange;
    // The folder judged, and the fault expected: none when `kind` is empty.
    std::function<fs::path(const Tree&)> judged;
    std::optional<Kind> kind;
    std::function<fs::path(const Tree&)> at;
    bool above = false;
    mode_t fault_mode = 0;
    bool needs_root = false;
  };
  auto folder = [](const Tree& t) { return t.folder; };
  auto up = [](const Tree& t) { return t.up; };
  auto to_make = [](const Tree& t) { return t.folder / "new" / "models"; };
  const std::vector<Case> cases = {
      {"the user's 0755 folder", [](const Tree&) {}, folder, std::nullopt, nullptr},
      {"the user's 0700 folder", [](const Tree& t) { mode(t.folder, 0700); }, folder, std::nullopt, nullptr},
      {"a folder still to be made in a sound one", [](const Tree&) {}, to_make, std::nullopt, nullptr},
      {"a group-writable folder", [](const Tree& t) { mode(t.folder, 0775); }, folder, Kind::OpenToOthers, folder,
       false, 0775},
      {"a folder open to all", [](const Tree& t) { mode(t.folder, 0777); }, folder, Kind::OpenToOthers, folder, false,
       0777},
      // The sticky bit keeps others from renaming what is not theirs, but they can still put
      // names of their own in the folder itself.
      {"the user's sticky folder open to all", [](const Tree& t) { mode(t.folder, 01777); }, folder,
       Kind::OpenToOthers, folder, false, 01777},
      {"a group-writable folder above", [](const Tree& t) { mode(t.up, 0775); }, folder, Kind::OpenToOthers, up, true,
       0775},
      {"a folder to be made in a group-writable one", [](const Tree& t) { mode(t.folder, 0775); }, to_make,
       Kind::OpenToOthers, folder, true, 0775},
      // Anybody could make the rest first: the folder it will be made in is judged as the folder
      // (as root the tree is root's, so that folder is a sticky one of root's, as /tmp is).
      {"a folder to be made in a sticky folder of root's", [](const Tree& t) { mode(t.folder, 01777); }, to_make,
       Kind::OpenToOthers, folder, true, 01777, true},
      {"another user's folder", [](const Tree& t) { theirs(t.folder); }, folder, Kind::OtherOwner, folder, false, 0755,
       true},
      {"another user's sticky folder open to all",
       [](const Tree& t) {
         theirs(t.folder);
         mode(t.folder, 01777);
       },
       folder, Kind::OtherOwner, folder, false, 01777, true},
      {"a folder under another user's 0755 folder", [](const Tree& t) { theirs(t.up); }, folder, Kind::OtherOwner, up,
       true, 0755, true},
      {"a folder under another user's sticky folder",
       [](const Tree& t) {
         theirs(t.up);
         mode(t.up, 01777);
       },
       folder, Kind::OtherOwner, up, true, 01777, true},
      // As /tmp: nobody else can move the folder away, whether the sticky folder is root's or the
      // user's (the tests' user owns it, root when they run as root).
      {"a folder under a sticky folder of the user's or root's", [](const Tree& t) { mode(t.up, 01777); }, folder,
       std::nullopt, nullptr},
      {"a link of the user's to a group-writable folder",
       [](const Tree& t) {
         mode(t.folder, 0775);
         fs::create_directory_symlink("folder", t.up / "link");
       },
       [](const Tree& t) { return t.up / "link"; }, Kind::OpenToOthers, folder, false, 0775},
      {"a link of the user's to a sound folder", [](const Tree& t) { fs::create_directory_symlink(t.folder, t.up / "link"); },
       [](const Tree& t) { return t.up / "link"; }, std::nullopt, nullptr},
      // Passed on the way, then reached as the folder itself.
      {"a link of the user's up to a sticky folder of root's",
       [](const Tree& t) {
         mode(t.up, 01777);
         fs::create_directory_symlink("..", t.folder / "back");
       },
       [](const Tree& t) { return t.folder / "back"; }, Kind::OpenToOthers, up, false, 01777, true},
      // A link that stays where it is ends the path in the folder it lies in, judged as the
      // folder itself: a link to "." in /tmp leads to /tmp.
      {"a link of the user's to . in a sticky folder of root's",
       [](const Tree& t) {
         mode(t.up, 01777);
         fs::create_directory_symlink(".", t.up / "here");
       },
       [](const Tree& t) { return t.up / "here"; }, Kind::OpenToOthers, up, false, 01777, true},
      {"a link of the user's to . in a sound folder", [](const Tree& t) { fs::create_directory_symlink(".", t.folder / "here"); },
       [](const Tree& t) { return t.folder / "here"; }, std::nullopt, nullptr},
      {"another user's link to a sound folder",
       [](const Tree& t) {
         fs::create_directory_symlink(t.folder, t.up / "link");
         theirs(t.up / "link");
       },
       [](const Tree& t) { return t.up / "link"; }, Kind::OtherOwner, [](const Tree& t) { return t.up / "link"; },
       true, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !as_root) continue;
    Tree t;
    c.arrange(t);
    const auto fault = folder_fault(c.judged(t));
    if (!c.kind) {
      EXPECT_FALSE(fault.has_value()) << fault->why_zh();
      continue;
    }
    ASSERT_TRUE(fault.has_value());
    EXPECT_EQ(fault->kind, *c.kind);
    EXPECT_EQ(fault->at, c.at(t));
    EXPECT_EQ(fault->above, c.above);
    if (c.fault_mode != 0) {
      EXPECT_EQ(fault->mode, c.fault_mode);
    }
  }
}

// As /tmp is (root's, sticky, open to all): a folder there that exists and is the user's passes,
// one still to be made there does not, since another user could make it first.
TEST(TrustedFolder, AFolderStillToBeMadeInTmpIsRefused) {
  struct stat st {};
  if (::lstat("/tmp", &st) != 0 || st.st_uid != 0 || (st.st_mode & 07777) != 01777) GTEST_SKIP() << "/tmp is no sticky folder of root's";
  testing::TempDir tmp;
  const fs::path mine = fs::path("/tmp") / ("orvanta-folder-test-" + fs::canonical(tmp.path()).filename().string());
  ASSERT_FALSE(fs::exists(mine));
  const auto fault = folder_fault(mine / "models");
  ASSERT_TRUE(fault.has_value());
  EXPECT_EQ(fault->kind, FolderFault::Kind::OpenToOthers);
  EXPECT_EQ(fault->at, fs::path("/tmp"));
  EXPECT_EQ(fault->why_zh(), "/tmp 可被同组或其他用户写入（权限 1777）");
  // The first part still to be made, which the user can make their own there.
  EXPECT_EQ(fault->to_make, mine);

  ASSERT_TRUE(fs::create_directory(mine));
  fs::permissions(mine, fs::perms(0700));
  EXPECT_EQ(folder_fault(mine), std::nullopt);
  fs::remove(mine);
}

// A folder of the client's own (logs/, the web view's) is made the user's alone, a wider mode
// narrowed; one that still breaks the rule, or cannot be made, is refused naming the entry.
TEST(TrustedFolder, APrivateFolderIsMadeOwnerOnlyOrRefused) {
  Tree t;
  const fs::path logs = t.folder / "logs";
  EXPECT_EQ(private_folder_refusal(logs), std::nullopt);
  struct stat st {};
  ASSERT_EQ(::lstat(logs.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  mode(logs, 0777);
  EXPECT_EQ(private_folder_refusal(logs), std::nullopt);
  ASSERT_EQ(::lstat(logs.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  mode(t.up, 0775);
  EXPECT_EQ(private_folder_refusal(logs), t.up.string() + " 可被同组或其他用户写入（权限 0775）");
  mode(t.up, 0755);
  fs::remove(logs);
  fs::create_directory_symlink(t.folder, logs);
  EXPECT_EQ(private_folder_refusal(logs).value_or("").rfind(logs.string() + " 无法使用（", 0), 0u);
}

TEST(TrustedFolder, TheReasonNamesTheEntryAndWhy) {
  FolderFault f;
  f.at = "/srv/模型";
  f.kind = FolderFault::Kind::OpenToOthers;
  f.mode = 0775;
  EXPECT_EQ(f.why_zh(), "/srv/模型 可被同组或其他用户写入（权限 0775）");
  f.kind = FolderFault::Kind::OtherOwner;
  f.owner = kOtherUid;
  EXPECT_EQ(f.why_zh(), "/srv/模型 不属于当前用户或 root（uid 12345）");
  f.kind = FolderFault::Kind::Unreadable;
  f.error = ENOTDIR;
  EXPECT_EQ(f.why_zh().rfind("/srv/模型 无法检查（", 0), 0u) << f.why_zh();
}

// The saved login and the settings are read only when they are this user's and nobody else can
// have put them there or changed them: the file (not a link, judged on what was opened) and the
// folder it lies in, all the way up.
TEST(TrustedFolder, APrivateFileIsReadOnlyWhenNobodyElseCanHaveWrittenIt) {
  const bool as_root = ::geteuid() == 0;
  struct Case {
    const char* name;
    std::function<void(const Tree&, const fs::path& file)> arrange;
    // The refusal, after "<file> " (a folder's after "<file> 所在的目录不安全："); empty: read.
    std::function<std::string(const Tree&)> refusal;
    bool in_folder = false;  // the refusal is the folder's
    bool needs_root = false;
  };
  auto none = [](const Tree&) { return std::string(); };
  const std::vector<Case> cases = {
      {"the user's 0600 file", [](const Tree&, const fs::path&) {}, none},
      {"the user's 0644 file", [](const Tree&, const fs::path& f) { mode(f, 0644); }, none},
      {"a file others can write", [](const Tree&, const fs::path& f) { mode(f, 0666); },
       [](const Tree&) { return std::string("可被同组或其他用户写入（权限 0666）"); }},
      {"a file its group can write", [](const Tree&, const fs::path& f) { mode(f, 0620); },
       [](const Tree&) { return std::string("可被同组或其他用户写入（权限 0620）"); }},
      {"a link to the user's own file",
       [](const Tree& t, const fs::path& f) {
         fs::rename(f, t.up / "elsewhere.json");
         fs::create_symlink(t.up / "elsewhere.json", f);
       },
       [](const Tree&) { return std::string("是符号链接"); }},
      {"a folder others can write", [](const Tree& t, const fs::path&) { mode(t.folder, 0777); },
       [](const Tree& t) { return t.folder.string() + " 可被同组或其他用户写入（权限 0777）"; }, true},
      {"a folder below one its group can write", [](const Tree& t, const fs::path&) { mode(t.up, 0775); },
       [](const Tree& t) { return t.up.string() + " 可被同组或其他用户写入（权限 0775）"; }, true},
      {"another user's file", [](const Tree&, const fs::path& f) { theirs(f); },
       [](const Tree&) { return "不属于当前用户（uid " + std::to_string(kOtherUid) + "）"; }, false, true},
      {"a file in another user's folder", [](const Tree& t, const fs::path&) { theirs(t.folder); },
       [](const Tree& t) { return t.folder.string() + " 不属于当前用户或 root（uid " + std::to_string(kOtherUid) + "）"; },
       true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !as_root) continue;
    Tree t;
    const fs::path file = t.folder / "auth.json";
    ASSERT_TRUE(atomic_write(file, "{\"jwt\":\"mine\"}", 0600).ok());
    c.arrange(t, file);
    const auto read = read_private_file(file);
    const std::string why = c.refusal(t);
    if (why.empty()) {
      ASSERT_TRUE(read.ok()) << read.error();
      EXPECT_EQ(read.value(), std::optional<std::string>("{\"jwt\":\"mine\"}"));
    } else {
      ASSERT_FALSE(read.ok());
      EXPECT_EQ(read.error(), file.string() + (c.in_folder ? " 所在的目录不安全：" : " ") + why);
    }
  }
}

// Nothing at the name of a sound folder is no refusal; a FIFO there is refused without waiting
// for a writer.
TEST(TrustedFolder, AMissingPrivateFileIsNothingAndAFifoIsRefused) {
  Tree t;
  const fs::path file = t.folder / "config.json";
  const auto missing = read_private_file(file);
  ASSERT_TRUE(missing.ok()) << missing.error();
  EXPECT_EQ(missing.value(), std::nullopt);
  testing::make_fifo(file);
  std::optional<Result<std::optional<std::string>>> read;
  EXPECT_TRUE(testing::returns_without_blocking([&] { read.emplace(read_private_file(file)); }, {file}));
  ASSERT_TRUE(read && !read->ok());
  EXPECT_EQ(read->error(), file.string() + ": 不是普通文件");
}

}  // namespace
}  // namespace orvanta::util
