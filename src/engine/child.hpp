#pragma once
// A child process started with an argument vector (never through a shell). Its pidfd is
// watched on the runtime, so the child is reaped as soon as it exits, whoever still holds the
// record; signals go through the pidfd, so a process id reused after the reaping is never hit.
//
// Nothing of the folder the client was started from reaches the child: it runs in the folder of
// its checked program (CheckedProgram::workdir_fd: the engine's own folder), or in "/" without
// one, and its environment is child_environment's.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/sizing_types.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace orvanta::engine {

class CheckedProgram;

// How a child ended.
struct ExitInfo {
  bool signaled = false;
  int code = 0;    // exit code when !signaled
  int signal = 0;  // signal number when signaled
  // Killed by the kernel for want of memory, as far as can be told (SpawnOptions::memory_kills_root).
  bool memory_kill = false;
  // "退出码 1" or "信号 9", for the messages
  std::string describe() const;
  bool operator==(const ExitInfo&) const = default;
};

enum class ChildStatus { Running, Exited, Failed };

struct SpawnOptions {
  // Run as given (no PATH search); without `program` an absolute path, since the child does not
  // run in the client's working folder.
  std::string exe;
  std::vector<std::string> args;                         // after the executable
  std::vector<std::pair<std::string, std::string>> env;  // on top of the inherited: child_environment
  int stdout_fd = -1;  // -1: inherited
  int stderr_fd = -1;  // -1: inherited
  // When set, the program run: the one check_engine_executable opened, whatever lies at `exe`
  // by then (`exe` is only the child's argv[0]). Not found there: the spawn fails with the
  // system's text for it. It must outlive the call.
  const CheckedProgram* program = nullptr;
  // When set, the kernel's memory kills are counted under this root (util::memory_kills) right
  // before the spawn, and a SIGKILL that this process did not send is a memory kill
  // (ExitInfo::memory_kill) when a count read then and at the exit has risen, or when none could
  // be read both times.
  std::optional<std::filesystem::path> memory_kills_root;
};

// What an engine killed by the kernel for want of memory is said to have met.
inline constexpr std::string_view kMemoryKillText = "内存不足，引擎被系统终止";
// What the user can do about it, said at the end of the failure that kMemoryKillText begins:
// only what the page offers, and the switch to "无感挂机" (the mode that holds less memory) only
// while the other mode is the one selected.
std::string memory_kill_advice(inference::ConcurrencyMode mode);

class ChildProcess {
 public:
  // Spawns the child and starts watching it on `ex`. The error is the system's text.
  static Result<std::shared_ptr<ChildProcess>> spawn(util::Executor ex, const SpawnOptions& opts);

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Neither signals nor waits: a running child keeps running and is reaped when it exits.
  ~ChildProcess();

  pid_t pid() const;
  // Non-blocking look at the child.
  ChildStatus try_status() const;
  // Set once the child has been reaped.
  std::optional<ExitInfo> exit_info() const;
  bool reaped() const { return exit_info().has_value(); }
  // Sends a signal unless the child has been reaped; false when nothing was sent.
  bool signal(int sig) const;
  // Completes when the child has been reaped (cancellable).
  util::Task<ExitInfo> wait() const;

  // True while pid is a child spawned here that has not been reaped yet.
  static bool is_own_live_child(pid_t pid);
  // Number of such children (for tests).
  static std::size_t live_children();

  struct State;

 private:
  explicit ChildProcess(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

// A pidfd for a process that is not necessarily our child (-1 when it is gone), and a signal
// through it.
int open_pidfd(pid_t pid);
bool pidfd_signal(int pidfd, int sig);

// The environment a child starts with: the inherited one (`inherited`, null-terminated) without
// the search paths that could lead the loader or Python anywhere (kNotInherited), each addition
// replacing a variable of the same name (of a name added twice, the last one stands). Of every
// path list (a name ending in "PATH" or "_DIRS"), only the absolute entries are kept: an empty or
// relative entry stands for the working folder or a place below it; a list left with none goes.
std::vector<std::string> child_environment(const char* const* inherited,
                                           const std::vector<std::pair<std::string, std::string>>& additions);
inline constexpr std::string_view kNotInherited[] = {"LD_LIBRARY_PATH", "LD_PRELOAD", "PYTHONPATH", "PYTHONHOME",
                                                     "PYTHONSTARTUP"};

// The reason an errno value stands for, in Chinese: "文件或目录不存在" (util::os_error_zh).
std::string os_error_text(int err);

}  // namespace orvanta::engine
