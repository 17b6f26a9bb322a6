#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/folder_check.hpp"
#include "fakes/temp_dir.hpp"
#include "util/fs.hpp"
#include "util/json.hpp"
#include "util/own_file.hpp"
#include "util/shown_path.hpp"
#include "util/trusted_folder.hpp"

namespace orvanta::core {
namespace {

namespace fs = std::filesystem;

// A user who is not root, played by a root test in a child process: root is then someone else,
// as /tmp's owner is to a person at the desktop.
constexpr uid_t kDesktopUser = testing::kOtherUid;
// Another user again, whose folder the desktop user finds.
constexpr uid_t kThirdUser = testing::kOtherUid + 1;

void become(std::optional<uid_t> uid) {
  if (!uid) return;
  if (::setgroups(0, nullptr) != 0 || ::setgid(*uid) != 0 || ::setuid(*uid) != 0) ::_exit(126);
}

// What `f` gives, run as `uid` in a child process (here when none is named).
std::string as_user(std::optional<uid_t> uid, const std::function<std::string()>& f) {
  if (!uid) return f();
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    become(uid);
    const std::string out = f();
    const bool written = ::write(fds[1], out.data(), out.size()) == static_cast<ssize_t>(out.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return "the child failed";
  return out;
}

// Runs `command` as a terminal of `uid` would (/bin/sh -c); its exit status.
int run_in_shell(const std::string& command, std::optional<uid_t> uid) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    become(uid);
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The refusal of the data folder `data` as that user's window says it; "" when it is sound.
std::string judged_as(std::optional<uid_t> uid, const fs::path& data) {
  return as_user(uid, [&] {
    const auto fault = util::folder_fault(data);
    return fault ? data_folder_refusal_of(data.string(), *fault).to_json().dump() : std::string();
  });
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A refused data folder is said with what the user does about it, by its cause: each step that a
// command does comes with that command, which, run in a terminal as it is shown by the user the
// window is for, mends the folder whatever its name (spaces, quotes, Chinese), and changes no
// folder the system shares (a sticky one, as /tmp, or anyone else's); the last step is the
// restart. Where nothing run while the client runs mends it, the window's main action is to quit.
TEST(DataFolderRefusal, EachCauseSaysWhatMendsItAndItsCommandDoes) {
  const bool as_root = ::geteuid() == 0;
  testing::TempDir d;
  // The user played below may pass through the test's folder.
  fs::permissions(d.path(), fs::perms(0755));
  // A folder name a plain quoting would break.
  const fs::path parent = fs::canonical(d.path()) / "下载 It's \"mine\" $HOME `x`";
  const fs::path data = parent / "数据 目录";
  // The client's data folder when XDG_DATA_HOME names `data` and it is not made yet.
  const fs::path below = data / "com.orvanta.client";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    fs::path judged;
    std::string first;                   // the first step
    std::optional<std::string> command;  // of the first step
    bool restarts = true;
    bool needs_root = false;
    // Judged and mended by a user who is not root (the folders the test made are root's).
    bool desktop_user = false;
  };
  const std::string quoted_parent = "'" + d.path().string() + "/下载 It'\\''s \"mine\" $HOME `x`'";
  const std::string quoted_data = "'" + d.path().string() + "/下载 It'\\''s \"mine\" $HOME `x`/数据 目录'";
  const std::string xdg = "换一个数据目录：把环境变量 XDG_DATA_HOME 设为一个只属于你自己的目录（不设时为 ~/.local/share），"
                          "退出客户端后在设好该变量的环境中重新启动";
  const std::string make_in_sticky = parent.string() + " 是多个用户共用的目录，不要改它的权限；在其中把 " + data.string() +
                                     " 建成只属于你自己的目录，可在终端中运行：";
  auto sticky_without_data = [&] {
    fs::remove_all(data);
    ASSERT_EQ(::chmod(parent.c_str(), 01777), 0);
  };
  const std::vector<Case> cases = {
      {"a folder above it open to others", [&] { ASSERT_EQ(::chmod(parent.c_str(), 0777), 0); }, data,
       "去掉 " + parent.string() + " 的同组和其他用户写权限（现为 0777），可在终端中运行：", "chmod go-w " + quoted_parent},
      // As XDG_DATA_HOME under /tmp: the folder to be made is made the user's; /tmp stays as it is.
      {"a path not yet made in a sticky folder of root's", sticky_without_data, below, make_in_sticky,
       "mkdir -m 700 " + quoted_data, true, true, true},
      {"a path not yet made in a sticky folder of the user's own", sticky_without_data, below, make_in_sticky,
       "mkdir -m 700 " + quoted_data},
      {"a path not yet made in a sticky folder of the user's own, not root",
       [&] {
         sticky_without_data();
         ASSERT_EQ(::lchown(parent.c_str(), kDesktopUser, kDesktopUser), 0);
       },
       below, make_in_sticky, "mkdir -m 700 " + quoted_data, true, true, true},
      {"another user's data folder", [&] { ASSERT_TRUE(testing::give_to_other_user(data)); }, data,
       "这个数据目录 " + data.string() + " 属于其他用户（uid " + std::to_string(testing::kOtherUid) + "），不能修改。把它移出 " +
           parent.string() + "（删除它需要它的所有者或管理员），可在终端中运行：",
       "mv " + quoted_data + " " + quoted_data.substr(0, quoted_data.size() - 1) + ".old'", true, true},
      // Nothing of another user's can be moved or changed by this one: another data folder.
      {"a folder above it of another user's", [&] { ASSERT_TRUE(testing::give_to_other_user(parent)); }, data, xdg,
       std::nullopt, false, true},
      {"another user's data folder in a sticky folder of root's",
       [&] {
         ASSERT_EQ(::chmod(parent.c_str(), 01777), 0);
         ASSERT_EQ(::lchown(data.c_str(), kThirdUser, kThirdUser), 0);
       },
       data, xdg, std::nullopt, false, true, true},
      // Root's folder open to all, not sticky: what others keep there is not this user's to close.
      {"a folder of root's open to all above it",
       [&] {
         ASSERT_EQ(::chmod(parent.c_str(), 0777), 0);
         ASSERT_EQ(::lchown(data.c_str(), kDesktopUser, kDesktopUser), 0);
       },
       data, xdg,
       std::nullopt, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !as_root) continue;
    fs::remove_all(parent);
    fs::create_directories(data);
    fs::permissions(parent, fs::perms(0755));
    fs::permissions(data, fs::perms(0700));
    c.arrange();
    const std::optional<uid_t> user = c.desktop_user ? std::optional<uid_t>(kDesktopUser) : std::nullopt;
    const std::string judged = judged_as(user, c.judged);
    ASSERT_FALSE(judged.empty());
    const auto refusal = json::json::parse(judged);
    const auto fault = util::folder_fault(c.judged);
    if (!user) {
      ASSERT_TRUE(fault);
      EXPECT_EQ(refusal["text"], "数据目录 " + c.judged.string() + " 不安全：" +
                                     (fault->to_make.empty() ? fault->why_zh() + "，其他用户可以替换其中的文件"
                                                             : data.string() + " 还不存在，而 " + fault->why_zh() +
                                                                   "，其他用户可以抢先建好它"));
    }
    const auto& mends = refusal["mends"];
    ASSERT_FALSE(mends.empty());
    EXPECT_EQ(mends[0]["text"], c.first);
    EXPECT_EQ(mends[0]["command"].is_null() ? std::nullopt : std::optional<std::string>(mends[0]["command"]), c.command);
    EXPECT_EQ(refusal["then"], c.restarts ? "restart" : "quit");
    if (!c.command) {
      EXPECT_EQ(mends.size(), 1u);
      continue;
    }
    ASSERT_EQ(mends.size(), 2u);
    EXPECT_TRUE(mends[1]["text"].get<std::string>().starts_with("然后点“重启客户端”")) << mends[1]["text"];
    EXPECT_TRUE(mends[1]["command"].is_null());
    // Run as it is shown, by that user, it mends the folder: the client then uses (or makes) a
    // sound one. The folder above keeps its mode unless the command is the one that takes it.
    const mode_t parent_mode = mode_of(parent);
    EXPECT_EQ(run_in_shell(*c.command, user), 0) << *c.command;
    EXPECT_EQ(judged_as(user, c.judged), "") << *c.command;
    if (!c.command->starts_with("chmod")) {
      EXPECT_EQ(mode_of(parent), parent_mode);
    }
  }
  ::lchown(parent.c_str(), ::geteuid(), ::getegid());
}

// A path is shown as it is, except for what would make its line read otherwise: a control or a
// bidirectional control is written as \u{…}, and no command is offered for such a path (pasted,
// it would run, but the line on screen says another thing); the words say what to do instead.
TEST(DataFolderRefusal, APathThatDoesNotShowAsItIsIsEscapedAndGetsNoCommand) {
  EXPECT_EQ(util::shown_path("/srv/数据 It's"), "/srv/数据 It's");
  EXPECT_EQ(util::shown_path("/home/li/\u202Egpj.exe"), "/home/li/\\u{202e}gpj.exe");
  EXPECT_EQ(util::shown_path("/a\u2066b\u200Fc\u061Cd\ne\u0085f"), "/a\\u{2066}b\\u{200f}c\\u{61c}d\\u{a}e\\u{85}f");
  EXPECT_TRUE(util::shown_as_is("/srv/数据 It's"));
  EXPECT_FALSE(util::shown_as_is("/home/li/\u202Egpj"));

  testing::TempDir d;
  const fs::path parent = fs::canonical(d.path()) / "abc\u202Efed";
  const fs::path data = parent / "data";
  const std::string shown_parent = fs::canonical(d.path()).string() + "/abc\\u{202e}fed";
  fs::create_directories(data);
  fs::permissions(parent, fs::perms(0777));
  const auto fault = util::folder_fault(data);
  ASSERT_TRUE(fault);
  const DataFolderRefusal refusal = data_folder_refusal_of(data.string(), *fault);
  EXPECT_EQ(refusal.text, "数据目录 " + shown_parent + "/data 不安全：" + shown_parent +
                              " 可被同组或其他用户写入（权限 0777），其他用户可以替换其中的文件");
  ASSERT_EQ(refusal.mends.size(), 2u);
  EXPECT_EQ(refusal.mends[0].command, std::nullopt);
  EXPECT_TRUE(refusal.mends[0].text.starts_with("去掉 " + shown_parent + " 的同组和其他用户写权限（现为 0777）"))
      << refusal.mends[0].text;
  EXPECT_NE(refusal.mends[0].text.find("请在文件管理器中操作"), std::string::npos) << refusal.mends[0].text;
  EXPECT_EQ(refusal.mends[0].text.find("\u202E"), std::string::npos) << "no U+202E left in the words";
  // The models folder's refusal, a model file's, and the kept package's command, alike.
  EXPECT_EQ(folder_refusal("模型目录", data.string(), *fault).find("\u202E"), std::string::npos);
  fs::permissions(parent, fs::perms(0755));
  ASSERT_TRUE(util::atomic_write(data / "m\u202Efug.gguf", "x").ok());
  fs::permissions(data / "m\u202Efug.gguf", fs::perms(0666));
  const auto file = util::untrusted_file_error(data / "m\u202Efug.gguf");
  ASSERT_TRUE(file);
  EXPECT_NE(file->find(shown_parent + "/data/m\\u{202e}fug.gguf 可被同组或其他用户写入"), std::string::npos) << *file;
  EXPECT_EQ(offered_command({TerminalMend::Does::InstallPackage, data / "o.deb"}), std::nullopt);
  EXPECT_EQ(offered_command({TerminalMend::Does::InstallPackage, "/home/li/o.deb"}), "sudo apt install /home/li/o.deb");
}

}  // namespace
}  // namespace orvanta::core
