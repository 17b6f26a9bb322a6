#include "shell/child_reaper.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace orvanta::shell {

namespace {

using Clock = std::chrono::steady_clock;

// The parent's id and the name of process `pid` from /proc/<pid>/stat ("pid (comm) state ppid …";
// the name may hold spaces and parentheses, so it ends at the last ')').
bool read_stat(const std::string& pid, pid_t& parent, std::string& name) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return false;
  const auto open = stat.find('(');
  const auto close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  name = stat.substr(open + 1, close - open - 1);
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  long ppid = 0;
  if (!(rest >> state >> ppid)) return false;
  parent = static_cast<pid_t>(ppid);
  return true;
}

// Reaps `pid` once it ends or the deadline passes; true when it is no child of ours any more.
bool reap_until(pid_t pid, Clock::time_point deadline) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  bool reaped = false;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) {
      reaped = true;  // ours, or reaped by whoever else waited for it
      break;
    }
    if (r < 0 && errno == EINTR) continue;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (r < 0 || left <= 0) break;
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      ::poll(&p, 1, static_cast<int>(left));
    } else {
      ::usleep(10'000);
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  return reaped;
}

}  // namespace

std::vector<pid_t> children_named(std::string_view prefix) {
  std::vector<pid_t> out;
  const pid_t self = ::getpid();
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t parent = 0;
    std::string name;
    if (read_stat(pid, parent, name) && parent == self && name.starts_with(prefix)) {
      out.push_back(static_cast<pid_t>(std::stol(pid)));
    }
  }
  return out;
}

std::vector<pid_t> end_and_reap_children(std::string_view prefix, std::chrono::milliseconds grace) {
  const std::vector<pid_t> children = children_named(prefix);
  for (pid_t pid : children) ::kill(pid, SIGTERM);
  const auto deadline = Clock::now() + grace;
  std::vector<pid_t> reaped;
  for (pid_t pid : children) {
    if (!reap_until(pid, deadline)) {
      ::kill(pid, SIGKILL);
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    reaped.push_back(pid);
  }
  return reaped;
}

}  // namespace orvanta::shell
