/*
 * Runs the child reaper against real processes, since zombies, ignored signals and /proc entries
 * can't be faked. Copies of small system programs under chosen names become children of the test;
 * the reaper is asked to find them by name prefix, then to end and reap them. The test has to
 * bring each child into its intended state before the reaper runs.
 */
#include "shell/child_reaper.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "fakes/temp_dir.hpp"
#include "fakes/wait.hpp"

extern char** environ;

namespace orvanta::shell {
namespace {

namespace fs = std::filesystem;

pid_t spawn(const fs::path& program, std::vector<std::string> args, int stdin_fd = -1, int stdout_fd = -1) {
  // Goes in before any pointer is taken: a later insertion would move the strings that argv points
  // into.
  args.insert(args.begin(), program.filename().string());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The pipe ends are close-on-exec, but the copy dup2 makes is not, so the child keeps just this
  // one.
  if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&fa, stdin_fd, STDIN_FILENO);
  if (stdout_fd >= 0) posix_spawn_file_actions_adddup2(&fa, stdout_fd, STDOUT_FILENO);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return rc == 0 ? pid : -1;
}

char state_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  // The name in parentheses may itself hold spaces or brackets, so the last bracket counts. In "42
  // (sleep) S" it is at 9 and the state at 11. A missing process leaves the text empty and gives
  // '?'.
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

bool still_our_child(pid_t pid) {
  int status = 0;
  // Zero means a child that has not ended. For an ended one this call would reap it, so it is no
  // use for checking a zombie.
  return ::waitpid(pid, &status, WNOHANG) == 0;
}

// The helpers WebKit starts, as the restart finds them: one running, one ended and not reaped yet,
// one that ignores SIGTERM. All three are reaped; a child of another name is left alone.
TEST(ChildReaper, WebKitsChildrenAreEndedAndReapedOthersAreLeft) {
  testing::TempDir dir;
  const fs::path web = dir.path() / "WebKitWebProcess", network = dir.path() / "WebKitNetworkProcess",
                 stubborn = dir.path() / "WebKitStubborn", other = dir.path() / "engine";
  fs::copy_file("/bin/sleep", web);
  fs::copy_file("/bin/true", network);
  fs::copy_file("/bin/sh", stubborn);
  fs::copy_file("/bin/sleep", other);
  int hold[2], ready[2];
  // The stubborn one waits on `hold`, holding no CPU, and says on `ready` that it ignores
  // SIGTERM; no child keeps another end of them.
  ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);

  const pid_t running = spawn(web, {"60"});
  const pid_t ended = spawn(network, {});
  const pid_t ignoring = spawn(stubborn, {"-c", "trap '' TERM; echo ready; read x"}, hold[0], ready[1]);
  const pid_t kept = spawn(other, {"60"});
  ASSERT_TRUE(running > 0 && ended > 0 && ignoring > 0 && kept > 0);
  ::close(hold[0]);
  ::close(ready[1]);
  // "ready" and its newline make 6 bytes, sent after the trap is set. With our write end closed, a
  // child that dies early gives end of file, not a hang.
  char said[6] = {};
  ASSERT_EQ(::read(ready[0], said, sizeof said), 6);
  ::close(ready[0]);
  ASSERT_TRUE(testing::wait_until([&] { return state_of(ended) == 'Z'; }));

  std::vector<pid_t> found = children_named(kWebKitProcessPrefix);
  std::sort(found.begin(), found.end());
  std::vector<pid_t> want{running, ended, ignoring};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(found, want);

  // Our end of `hold` is still open, so the stubborn child can't finish by reading end of file,
  // and SIGTERM doesn't end it either.
  std::vector<pid_t> reaped = end_and_reap_children(kWebKitProcessPrefix, std::chrono::milliseconds(300));
  std::sort(reaped.begin(), reaped.end());
  EXPECT_EQ(reaped, want);
  for (pid_t pid : want) {
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, WNOHANG), -1) << pid;
    EXPECT_EQ(errno, ECHILD) << pid << ": nothing left of it to reap";
    EXPECT_EQ(state_of(pid), '?') << pid << " is gone from /proc";
  }
  EXPECT_TRUE(children_named(kWebKitProcessPrefix).empty());
  EXPECT_TRUE(still_our_child(kept)) << "a child of another name is not ended";

  ::close(hold[1]);
  ::kill(kept, SIGKILL);
  // Without this wait the killed child would stay a zombie of the test process.
  int status = 0;
  ::waitpid(kept, &status, 0);
}

}  // namespace
}  // namespace orvanta::shell
