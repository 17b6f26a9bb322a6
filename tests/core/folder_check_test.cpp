#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/folder_check.hpp"
#include "fakes/temp_dir.hpp"
#include "util/trusted_folder.hpp"

namespace orvanta::core {
namespace {

namespace fs = std::filesystem;

// Runs `command` as a terminal would (/bin/sh -c); its exit status.
int run_in_shell(const std::string& command) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A refused data folder is said with what the user does about it, by its cause: each step that a
// command does comes with that command, which, run in a terminal as it is shown, mends the folder
// whatever its name (spaces, quotes, Chinese); the last step is the restart.
TEST(DataFolderRefusal, EachCauseSaysWhatMendsItAndItsCommandDoes) {
  const bool as_root = ::geteuid() == 0;
  testing::TempDir d;
  // A folder name a plain quoting would break.
  const fs::path parent = fs::canonical(d.path()) / "下载 It's \"mine\" $HOME `x`";
  const fs::path data = parent / "数据 目录";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string first;  // the first step
    std::optional<std::string> command;  // of the first step
    bool needs_root = false;
  };
  const std::string quoted_parent = "'" + d.path().string() + "/下载 It'\\''s \"mine\" $HOME `x`'";
  const std::string quoted_data = "'" + d.path().string() + "/下载 It'\\''s \"mine\" $HOME `x`/数据 目录'";
  const std::string xdg = "换一个数据目录：把环境变量 XDG_DATA_HOME 设为一个只属于你自己的目录（不设时为 ~/.local/share），"
                          "退出客户端后在设好该变量的环境中重新启动";
  const std::vector<Case> cases = {
      {"a folder above it open to others", [&] { ASSERT_EQ(::chmod(parent.c_str(), 0777), 0); },
       "去掉 " + parent.string() + " 的同组和其他用户写权限（现为 0777），可在终端中运行：", "chmod go-w " + quoted_parent},
      {"another user's data folder", [&] { ASSERT_TRUE(testing::give_to_other_user(data)); },
       "这个数据目录 " + data.string() + " 属于其他用户（uid " + std::to_string(testing::kOtherUid) + "），不能修改。把它移出 " +
           parent.string() + "（不再需要其中的文件时也可以删除它），可在终端中运行：",
       "mv " + quoted_data + " " + quoted_data.substr(0, quoted_data.size() - 1) + ".old'", true},
      // Nothing of another user's can be moved or changed by this one: another data folder.
      {"a folder above it of another user's", [&] { ASSERT_TRUE(testing::give_to_other_user(parent)); }, xdg,
       std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !as_root) continue;
    fs::remove_all(parent);
    fs::create_directories(data);
    fs::permissions(parent, fs::perms(0755));
    fs::permissions(data, fs::perms(0700));
    c.arrange();
    const auto fault = util::folder_fault(data);
    ASSERT_TRUE(fault);
    const DataFolderRefusal refusal = data_folder_refusal_of(data.string(), *fault);
    EXPECT_EQ(refusal.text,
              "数据目录 " + data.string() + " 不安全：" + fault->why_zh() + "，其他用户可以替换其中的文件");
    ASSERT_FALSE(refusal.mends.empty());
    EXPECT_EQ(refusal.mends[0].text, c.first);
    EXPECT_EQ(refusal.mends[0].command, c.command);
    if (!c.command) {
      EXPECT_EQ(refusal.mends.size(), 1u);
      continue;
    }
    ASSERT_EQ(refusal.mends.size(), 2u);
    EXPECT_TRUE(refusal.mends[1].text.starts_with("然后点“重启客户端”")) << refusal.mends[1].text;
    EXPECT_EQ(refusal.mends[1].command, std::nullopt);
    // Run as it is shown, it mends the folder: the client then uses (or makes) a sound one.
    EXPECT_EQ(run_in_shell(*c.command), 0) << *c.command;
    EXPECT_EQ(util::folder_fault(data), std::nullopt) << util::folder_fault(data)->why_zh();
  }
  ::lchown(parent.c_str(), ::geteuid(), ::getegid());
}

}  // namespace
}  // namespace orvanta::core
