// The client's own files in a folder another user may write: what stands at a name is written,
// read back or moved into place only when it is a regular file of this user's; a link planted
// there is never followed, and what it names stays as it was.
#include "util/own_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "fakes/blocking_file.hpp"
#include "fakes/temp_dir.hpp"
#include "util/fs.hpp"

namespace orvanta::util {
namespace {

namespace fs = std::filesystem;

// Another user's files can be made only by root; elsewhere those cases are passed over.
constexpr uid_t kOtherUser = 65534;

std::string text_of(const fs::path& p) {
  auto r = read_file(p);
  return r.ok() ? r.value() : std::string("<missing>");
}

bool write_text(int fd, std::string_view s) { return ::write(fd, s.data(), s.size()) == static_cast<ssize_t>(s.size()); }

// What another user (or the user's own earlier run) may have left at the partial file's name.
struct Planted {
  std::string name;
  std::function<void(const fs::path& at, const fs::path& victim)> make;
  std::uint64_t kept;  // bytes the name keeps (an own file is continued); 0: made afresh
  bool replaced;
  bool needs_root = false;
};

std::vector<Planted> planted_cases() {
  return {
      {"nothing", [](const fs::path&, const fs::path&) {}, 0, false},
      {"an own partial file", [](const fs::path& at, const fs::path&) { std::ofstream(at) << "abc"; }, 3, false},
      {"a link to the user's file", [](const fs::path& at, const fs::path& v) { fs::create_symlink(v, at); }, 0, true},
      {"a dangling link", [](const fs::path& at, const fs::path& v) { fs::create_symlink(v.string() + "-gone", at); },
       0, true},
      {"a FIFO", [](const fs::path& at, const fs::path&) { testing::make_fifo(at); }, 0, true},
      {"an empty folder", [](const fs::path& at, const fs::path&) { fs::create_directory(at); }, 0, true},
      {"a hard link to the user's file", [](const fs::path& at, const fs::path& v) { fs::create_hard_link(v, at); }, 0,
       true},
      {"another user's file",
       [](const fs::path& at, const fs::path&) {
         std::ofstream(at) << "theirs";
         ASSERT_EQ(::chown(at.c_str(), kOtherUser, kOtherUser), 0);
       },
       0, true, true},
  };
}

TEST(OwnFile, OnlyAnOwnRegularFileIsContinuedAnythingElseIsMadeAfresh) {
  for (const auto& c : planted_cases()) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;
    testing::TempDir d;
    const fs::path victim = d.path() / "victim";
    std::ofstream(victim) << "secret";
    const fs::path part = d.path() / "m.gguf.part";
    c.make(part, victim);

    auto opened = open_own_for_append(part, 0600);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    EXPECT_EQ(opened->size, c.kept);
    EXPECT_EQ(opened->replaced, c.replaced);
    ASSERT_TRUE(write_text(opened->fd.get(), "XY"));

    EXPECT_FALSE(fs::is_symlink(part));
    EXPECT_TRUE(is_own_file(part));
    EXPECT_EQ(text_of(part), c.kept ? "abcXY" : "XY");
    EXPECT_EQ(text_of(victim), "secret");
  }
}

TEST(OwnFile, RemoveUnlessOwnKeepsOnlyOwnRegularFiles) {
  for (const auto& c : planted_cases()) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;
    if (c.name.starts_with("a hard link")) continue;  // one more name of an own file stays
    testing::TempDir d;
    const fs::path victim = d.path() / "victim";
    std::ofstream(victim) << "secret";
    const fs::path at = d.path() / "m.gguf.download.json";
    c.make(at, victim);
    auto removed = remove_unless_own(at);
    ASSERT_TRUE(removed.ok()) << removed.error().message();
    EXPECT_EQ(removed.value(), c.replaced);
    std::error_code ec;
    EXPECT_EQ(fs::exists(fs::symlink_status(at, ec)), c.kept > 0);
    EXPECT_EQ(text_of(victim), "secret");
  }
  // A folder with something in it is not emptied: the system's reason comes back.
  testing::TempDir d;
  fs::create_directories(d.path() / "full" / "inner");
  auto r = remove_unless_own(d.path() / "full");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), std::errc::directory_not_empty);
  EXPECT_TRUE(fs::exists(d.path() / "full" / "inner"));
}

TEST(OwnFile, ReadOwnFileNeverFollowsALinkNorReadsAnotherUsersFile) {
  testing::TempDir d;
  const fs::path p = d.path() / "m.gguf.download.json";
  std::ofstream(d.path() / "real") << "{}";
  struct Case {
    std::string name;
    std::function<void()> make;
    const char* reason;  // nullptr: read
    bool needs_root = false;
  };
  const std::vector<Case> cases = {
      {"an own file", [&] { std::ofstream(p) << "{}"; }, nullptr},
      {"a link to an own file", [&] { fs::create_symlink(d.path() / "real", p); }, "符号链接层数过多"},
      {"a FIFO", [&] { testing::make_fifo(p); }, "不是普通文件"},
      {"another user's file",
       [&] {
         std::ofstream(p) << "{}";
         ASSERT_EQ(::chown(p.c_str(), kOtherUser, kOtherUser), 0);
       },
       "文件属于其他用户", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;
    fs::remove(p);
    c.make();
    std::optional<Result<std::string>> r;
    EXPECT_TRUE(testing::returns_without_blocking([&] { r.emplace(read_own_file(p)); }, {p}));
    ASSERT_TRUE(r);
    if (!c.reason) {
      ASSERT_TRUE(r->ok()) << r->error();
      EXPECT_EQ(r->value(), "{}");
    } else {
      ASSERT_FALSE(r->ok());
      EXPECT_NE(r->error().find(c.reason), std::string::npos) << r->error();
    }
  }
}

// A model file in a folder others can write: only a regular file of the user's or root's, or a
// link of theirs that leads (through links of theirs alone) to one, is used; the refusal names
// what was refused.
TEST(OwnFile, AFileHandedToAnEngineIsTheUsersOrRootsThroughTheUsersLinksAlone) {
  testing::TempDir d;
  const fs::path m = d.path() / "m.gguf";
  const fs::path own = d.path() / "own.gguf";
  const fs::path theirs = d.path() / "theirs.gguf";
  const fs::path root_owned = d.path() / "root.gguf";
  const fs::path hop = d.path() / "hop";
  std::ofstream(own) << "GGUF";
  std::ofstream(theirs) << "GGUF";
  std::ofstream(root_owned) << "GGUF";
  if (!testing::give_to_other_user(theirs)) GTEST_SKIP() << "needs root to play another user";
  ASSERT_EQ(::lchown(root_owned.c_str(), 0, 0), 0);
  auto link = [&](const fs::path& to, bool other_owns = false) {
    fs::create_symlink(to, m);
    if (other_owns) {
      ASSERT_TRUE(testing::give_to_other_user(m));
    }
  };
  struct Case {
    std::string name;
    std::function<void()> make;
    FileTrust trust;
    std::string reason;
    RefusalKind kind = RefusalKind::Other;  // what a refusal says is wrong
  };
  const std::string at = m.string();
  const std::vector<Case> cases = {
      {"the user's file", [&] { std::ofstream(m) << "GGUF"; }, FileTrust::Trusted, ""},
      {"the user's link to the user's file", [&] { link(own); }, FileTrust::Trusted, ""},
      {"the user's relative link", [&] { link("own.gguf"); }, FileTrust::Trusted, ""},
      {"the user's link to root's file", [&] { link(root_owned); }, FileTrust::Trusted, ""},
      {"nothing", [] {}, FileTrust::Missing, ""},
      {"the user's dangling link", [&] { link(d.path() / "gone"); }, FileTrust::Missing, ""},
      {"another user's file",
       [&] {
         std::ofstream(m) << "GGUF";
         ASSERT_TRUE(testing::give_to_other_user(m));
       },
       FileTrust::Refused, at + " 属于其他用户", RefusalKind::Owner},
      {"another user's link to the user's file", [&] { link(own, true); }, FileTrust::Refused,
       at + " 是其他用户创建的符号链接", RefusalKind::Link},
      {"another user's dangling link", [&] { link(d.path() / "gone", true); }, FileTrust::Refused,
       at + " 是其他用户创建的符号链接", RefusalKind::Link},
      {"the user's link to another user's file", [&] { link(theirs); }, FileTrust::Refused,
       at + " 指向其他用户的文件 " + theirs.string(), RefusalKind::Link},
      {"the user's link through another user's link",
       [&] {
         fs::create_symlink(own, hop);
         ASSERT_TRUE(testing::give_to_other_user(hop));
         link(hop);
       },
       FileTrust::Refused, at + " 经由其他用户的符号链接 " + hop.string(), RefusalKind::Link},
      {"a FIFO", [&] { testing::make_fifo(m); }, FileTrust::Refused, at + " 不是普通文件"},
      {"the user's link to a folder", [&] { link(d.path()); }, FileTrust::Refused,
       at + " 指向的 " + d.path().string() + " 不是普通文件"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(m, ec);
    fs::remove(hop, ec);
    c.make();
    const FileJudgement j = judge_user_file(m);
    EXPECT_EQ(j.trust, c.trust);
    EXPECT_EQ(j.reason, c.reason);
    EXPECT_EQ(is_trusted_file(m), c.trust == FileTrust::Trusted);
    const auto refusal = untrusted_file_error(m);
    EXPECT_EQ(refusal.value_or(""), c.reason.empty() ? "" : "模型文件未通过安全检查，已拒绝使用：" + c.reason);
    if (c.trust != FileTrust::Refused) continue;
    EXPECT_EQ(j.kind, c.kind);
    ASSERT_TRUE(untrusted_file(m));
    EXPECT_EQ(untrusted_file(m)->kind, c.kind);
    EXPECT_EQ(untrusted_file(m)->text, *refusal);
  }
}

// The folder a model file lies in, and that of every link's target on the way, is one nobody
// else can change, and so is the file: otherwise its owner (or group) could swap or change the
// file between this check and the engine's open of the path, or put one at a name still missing.
// A link of the user's into such a folder is mended as a link is: by the file itself in its place.
TEST(OwnFile, AFileHandedToAnEngineLiesInFoldersNobodyElseCanChange) {
  testing::TempDir d;
  const fs::path up = fs::canonical(d.path()) / "up";
  const fs::path models = up / "models";
  const fs::path elsewhere = up / "elsewhere";
  const fs::path m = models / "m.gguf";
  const fs::path e = elsewhere / "e.gguf";
  const bool as_root = ::geteuid() == 0;
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string reason;  // empty: used
    bool needs_root = false;
    RefusalKind kind = RefusalKind::Folder;  // what a refusal says is wrong
  };
  auto chmod = [](const fs::path& p, mode_t mode) { ASSERT_EQ(::chmod(p.c_str(), mode), 0); };
  const std::string swap = "，其他用户可以替换其中的文件";
  const std::vector<Case> cases = {
      {"the user's file in a sound folder", [&] { std::ofstream(m) << "GGUF"; }, ""},
      {"the user's link to a file in a sound folder", [&] { fs::create_symlink(e, m); }, ""},
      // The file itself, as a folder is: one anybody else can write may be changed after it was
      // judged.
      {"a file anybody can write",
       [&] {
         std::ofstream(m) << "GGUF";
         chmod(m, 0666);
       },
       m.string() + " 可被同组或其他用户写入（权限 0666）", false, RefusalKind::Writable},
      {"a group-writable file",
       [&] {
         std::ofstream(m) << "GGUF";
         chmod(m, 0620);
       },
       m.string() + " 可被同组或其他用户写入（权限 0620）", false, RefusalKind::Writable},
      {"the user's link to a file anybody can write",
       [&] {
         fs::create_symlink(e, m);
         chmod(e, 0666);
       },
       m.string() + " 指向的 " + e.string() + " 可被同组或其他用户写入（权限 0666）", false, RefusalKind::Writable},
      {"a group-writable models folder",
       [&] {
         std::ofstream(m) << "GGUF";
         chmod(models, 0775);
       },
       m.string() + " 所在的目录不安全：" + models.string() + " 可被同组或其他用户写入（权限 0775）" + swap},
      {"nothing at the name in a group-writable folder", [&] { chmod(models, 0775); },
       m.string() + " 所在的目录不安全：" + models.string() + " 可被同组或其他用户写入（权限 0775）" + swap},
      {"a models folder below a folder open to all",
       [&] {
         std::ofstream(m) << "GGUF";
         chmod(up, 0777);
       },
       m.string() + " 所在的目录不安全：" + up.string() + " 可被同组或其他用户写入（权限 0777）" + swap},
      {"the user's link to a file in a group-writable folder",
       [&] {
         fs::create_symlink(e, m);
         chmod(elsewhere, 0775);
       },
       m.string() + " 指向的 " + e.string() + " 所在的目录不安全：" + elsewhere.string() +
           " 可被同组或其他用户写入（权限 0775）" + swap,
       false, RefusalKind::Link},
      {"another user's models folder",
       [&] {
         std::ofstream(m) << "GGUF";
         ASSERT_TRUE(testing::give_to_other_user(models));
       },
       m.string() + " 所在的目录不安全：" + models.string() + " 不属于当前用户或 root（uid " +
           std::to_string(testing::kOtherUid) + "）" + swap,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !as_root) continue;
    std::error_code ec;
    fs::remove_all(up, ec);
    fs::create_directories(models);
    fs::create_directories(elsewhere);
    for (const fs::path& dir : {up, models, elsewhere}) fs::permissions(dir, fs::perms(0755));
    std::ofstream(e) << "GGUF";
    c.make();
    const auto refusal = untrusted_file_error(m);
    EXPECT_EQ(refusal.value_or(""), c.reason.empty() ? "" : "模型文件未通过安全检查，已拒绝使用：" + c.reason);
    const auto judged = untrusted_file(m);
    EXPECT_EQ(judged.has_value(), refusal.has_value());
    if (judged) {
      EXPECT_EQ(judged->kind, c.kind);
    }
    // The one judgement the models folder's list makes too: what the load refuses is never
    // listed as loadable.
    const FileJudgement listed = judge_user_file(m);
    EXPECT_EQ(listed.trust == FileTrust::Refused, refusal.has_value());
    EXPECT_EQ(is_trusted_file(m), !refusal && fs::exists(m));
    if (refusal) {
      EXPECT_EQ(listed.kind, c.kind);
      EXPECT_EQ("模型文件未通过安全检查，已拒绝使用：" + listed.reason, *refusal);
    }
  }
}

TEST(OwnFile, RenameOpenedMovesOnlyTheFileItWrote) {
  testing::TempDir d;
  const fs::path part = d.path() / "m.gguf.part", target = d.path() / "m.gguf", victim = d.path() / "victim";
  std::ofstream(victim) << "secret";

  // The part was swapped for a link after it was opened: nothing moves.
  auto opened = open_own_for_append(part, 0600);
  ASSERT_TRUE(opened.ok());
  ASSERT_TRUE(write_text(opened->fd.get(), "model"));
  fs::rename(part, d.path() / "moved-away");
  fs::create_symlink(victim, part);
  auto swapped = rename_opened(opened->fd.get(), part, target);
  ASSERT_FALSE(swapped.ok());
  EXPECT_EQ(swapped.error(), std::errc::device_or_resource_busy);
  EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
  EXPECT_TRUE(fs::is_symlink(part));

  // Back in place, with a link planted at the model's name: the link is replaced, not followed.
  fs::remove(part);
  fs::rename(d.path() / "moved-away", part);
  fs::create_symlink(victim, target);
  auto moved = rename_opened(opened->fd.get(), part, target);
  ASSERT_TRUE(moved.ok()) << moved.error().message();
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(text_of(target), "model");
  EXPECT_FALSE(fs::exists(fs::symlink_status(part)));
  EXPECT_EQ(text_of(victim), "secret");
}

}  // namespace
}  // namespace orvanta::util
