// GCC 12 misreads the coroutine frames of Asio's awaitables as a mismatched new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "engine/child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

#include "engine/exe_trust.hpp"
#include "util/async.hpp"
#include "util/log.hpp"
#include "util/machine_memory.hpp"
#include "util/os_error.hpp"

extern char** environ;

namespace orvanta::engine {

namespace asio = boost::asio;

namespace {

int sys_pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int sys_pidfd_send_signal(int fd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0)); }

std::mutex g_live_mu;
std::set<pid_t>& live_set() {
  static std::set<pid_t> s;
  return s;
}

ExitInfo from_siginfo(const siginfo_t& si) {
  ExitInfo e;
  if (si.si_code == CLD_EXITED) {
    e.code = si.si_status;
  } else {
    e.signaled = true;
    e.signal = si.si_status;
  }
  return e;
}

}  // namespace

int open_pidfd(pid_t pid) { return sys_pidfd_open(pid); }
bool pidfd_signal(int pidfd, int sig) { return pidfd >= 0 && sys_pidfd_send_signal(pidfd, sig) == 0; }

std::string os_error_text(int err) { return util::os_error_zh(err); }

std::string ExitInfo::describe() const {
  return signaled ? "信号 " + std::to_string(signal) : "退出码 " + std::to_string(code);
}

std::string memory_kill_advice(inference::ConcurrencyMode mode) {
  if (mode == inference::ConcurrencyMode::Full)
    return "可关闭其他占用内存的程序、换用更小的模型，或切换到“无感挂机”后重新加载";
  return "可关闭其他占用内存的程序，或换用更小的模型后重新加载";
}

struct ChildProcess::State {
  pid_t pid = -1;
  int pidfd = -1;
  mutable std::mutex mu;
  std::optional<ExitInfo> exit;
  util::Notify exited;
  bool kill_sent = false;  // a SIGKILL went from here; mu held
  std::optional<std::filesystem::path> kills_root;
  util::MemoryKills kills_before;

  ~State() {
    {
      std::lock_guard g(mu);
      if (!exit && pidfd >= 0) try_reap_locked(WNOHANG);
    }
    if (pidfd >= 0) ::close(pidfd);
  }

  // Reaps the child when it has exited; mu is held.
  bool try_reap_locked(int flags) {
    siginfo_t si;
    std::memset(&si, 0, sizeof si);
    int r;
    do {
      r = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &si, WEXITED | flags);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
      if (errno == ECHILD) {
        // Reaped by someone else (a foreign waitpid(-1)); the exit status is lost.
        exit = ExitInfo{true, 0, 0};
        forget_live();
        return true;
      }
      return false;
    }
    if (si.si_pid == 0) return false;  // still running (WNOHANG)
    exit = from_siginfo(si);
    // A SIGKILL nobody here sent: the kernel's memory kill when its counts rose meanwhile, or
    // when they cannot be read (little else ends an engine that way).
    if (exit->signaled && exit->signal == SIGKILL && !kill_sent && kills_root)
      exit->memory_kill = util::memory_killed_between(kills_before, util::memory_kills(*kills_root)).value_or(true);
    forget_live();
    return true;
  }

  void forget_live() {
    std::lock_guard g(g_live_mu);
    live_set().erase(pid);
  }
};

namespace {

// The watch on a child's pidfd. It is owned by its pending wait alone, so it goes away with
// the wait, also when the runtime is torn down first.
struct Watch {
  std::shared_ptr<ChildProcess::State> state;
  asio::posix::stream_descriptor sd;
  Watch(std::shared_ptr<ChildProcess::State> s, util::Executor ex, int fd) : state(std::move(s)), sd(ex, fd) {}
};

void arm(std::shared_ptr<Watch> w) {
  auto& sd = w->sd;
  sd.async_wait(asio::posix::stream_descriptor::wait_read, [w = std::move(w)](const boost::system::error_code& ec) mutable {
    if (ec == asio::error::operation_aborted) return;
    bool done;
    {
      std::lock_guard g(w->state->mu);
      done = w->state->exit.has_value() || w->state->try_reap_locked(WNOHANG);
    }
    if (done) {
      w->state->exited.notify_waiters();
      return;
    }
    arm(std::move(w));  // woken without an exit: wait again
  });
}

}  // namespace

namespace {

// The executable followed by its arguments.
std::vector<std::string> argv_of(const SpawnOptions& opts) {
  std::vector<std::string> out;
  out.reserve(opts.args.size() + 1);
  out.push_back(opts.exe);
  for (const auto& a : opts.args) out.push_back(a);
  return out;
}

bool is_path_list(std::string_view name) { return name.ends_with("PATH") || name.ends_with("_DIRS"); }

bool not_inherited(std::string_view name) {
  for (std::string_view n : kNotInherited)
    if (n == name) return true;
  return false;
}

// "NAME=value" with only the absolute entries of a path list; nothing when none is left.
std::optional<std::string> variable(std::string_view name, std::string_view value) {
  std::string out(name);
  out.push_back('=');
  if (!is_path_list(name)) return out.append(value);
  bool any = false;
  for (std::size_t from = 0; from <= value.size();) {
    std::size_t end = value.find(':', from);
    if (end == std::string_view::npos) end = value.size();
    const std::string_view entry = value.substr(from, end - from);
    if (entry.starts_with('/')) {
      if (any) out.push_back(':');
      out.append(entry);
      any = true;
    }
    from = end + 1;
  }
  if (!any) return std::nullopt;
  return out;
}

}  // namespace

std::vector<std::string> child_environment(const char* const* inherited,
                                           const std::vector<std::pair<std::string, std::string>>& additions) {
  std::vector<std::string> out;
  auto keep = [&out](std::string_view name, std::string_view value) {
    if (auto v = variable(name, value)) out.push_back(std::move(*v));
  };
  for (const char* const* e = inherited; e && *e; ++e) {
    const std::string_view kv(*e);
    const std::size_t eq = kv.find('=');
    const std::string_view name = kv.substr(0, eq);
    bool overridden = not_inherited(name);
    for (const auto& [k, v] : additions)
      if (k == name) overridden = true;
    if (overridden) continue;
    if (eq == std::string_view::npos) out.emplace_back(kv);
    else keep(name, kv.substr(eq + 1));
  }
  // Additions apply in order: of a name given twice, the last one stands.
  for (std::size_t i = 0; i < additions.size(); ++i) {
    const auto& [k, v] = additions[i];
    bool later = false;
    for (std::size_t j = i + 1; j < additions.size() && !later; ++j) later = additions[j].first == k;
    if (!later) keep(k, v);
  }
  return out;
}

namespace {

// A null-terminated array of pointers into the strings (which must outlive it).
std::vector<char*> c_array(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Everything the child needs between fork and exec, prepared before the fork.
struct ExecPlan {
  const char* exe;
  char* const* argv;
  char* const* envp;
  int stdout_fd;
  int stderr_fd;
  int err_pipe;  // write end: the child's errno when it cannot exec
  pid_t parent;
  // A checked program (-1 without): its descriptor, and its folder's with its entry there.
  int program_fd = -1;
  int folder_fd = -1;
  const char* entry = nullptr;
  // The folder to run in (-1: "/").
  int workdir_fd = -1;
};

// Closes every descriptor from 3 up but the ones in `keep` (-1: none); async-signal-safe.
void close_all_but(int a, int b, int c) {
  int keep[3] = {a, b, c};
  for (int i = 1; i < 3; ++i)
    for (int j = i; j > 0 && keep[j - 1] > keep[j]; --j) std::swap(keep[j - 1], keep[j]);
  int from = 3;
  for (int k : keep) {
    if (k < from) continue;
    if (k > from) ::syscall(SYS_close_range, static_cast<unsigned>(from), static_cast<unsigned>(k - 1), 0u);
    from = k + 1;
  }
  ::syscall(SYS_close_range, static_cast<unsigned>(from), ~0u, 0u);
}

// Runs the plan's program; returns only when that failed (errno says why).
void exec_program(const ExecPlan& plan) {
  if (plan.program_fd < 0) {
    ::execve(plan.exe, plan.argv, plan.envp);
    return;
  }
  ::syscall(SYS_execveat, plan.program_fd, "", plan.argv, plan.envp, AT_EMPTY_PATH);
  // A script: its interpreter opens it by a path, and the system refuses (ENOENT) to hand it
  // one through a descriptor that closes at the exec. It runs by its entry in its checked
  // folder instead, that folder's descriptor left open for the interpreter, which so finds
  // the script, and what lies beside it, under /dev/fd.
  if (errno != ENOENT || plan.folder_fd < 0 || ::fcntl(plan.folder_fd, F_SETFD, 0) != 0) return;
  ::syscall(SYS_execveat, plan.folder_fd, plan.entry, plan.argv, plan.envp, AT_SYMLINK_NOFOLLOW);
}

// The child's side: only async-signal-safe calls on memory prepared before the fork.
[[noreturn]] void exec_in_child(const ExecPlan& plan) {
  static constexpr int kDefaultSignals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGPIPE, SIGCHLD};
  auto fail = [&](int e) {
    while (::write(plan.err_pipe, &e, sizeof e) < 0 && errno == EINTR) {
    }
    ::_exit(127);
  };
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
  // The parent may have gone before the request took hold.
  if (::getppid() != plan.parent) ::_exit(127);
  if (plan.stdout_fd >= 0 && ::dup2(plan.stdout_fd, STDOUT_FILENO) < 0) fail(errno);
  if (plan.stderr_fd >= 0 && ::dup2(plan.stderr_fd, STDERR_FILENO) < 0) fail(errno);
  // Never the client's working folder, which may be one others can write (an engine's loader
  // may look for libraries there).
  if ((plan.workdir_fd >= 0 ? ::fchdir(plan.workdir_fd) : ::chdir("/")) != 0) fail(errno);
  // Nothing of ours (sockets, listeners, files) leaks into the engine; the error pipe and the
  // program's descriptors close themselves at exec.
  close_all_but(plan.err_pipe, plan.program_fd, plan.folder_fd);
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  for (int sig : kDefaultSignals) ::sigaction(sig, &dfl, nullptr);
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
  exec_program(plan);
  fail(errno);
  ::_exit(127);  // not reached: fail does not return
}

// Forks and execs; the child's pid once exec has succeeded, else the reason it failed (the
// child is reaped then).
Result<pid_t> fork_exec(const SpawnOptions& opts, char* const* argv, char* const* envp) {
  int err_pipe[2];
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return err_text(os_error_text(errno));
  ExecPlan plan{opts.exe.c_str(), argv, envp, opts.stdout_fd, opts.stderr_fd, err_pipe[1], ::getpid()};
  if (opts.program) {
    plan.program_fd = opts.program->file_fd();
    plan.folder_fd = opts.program->folder_fd();
    plan.entry = opts.program->name().c_str();
    plan.workdir_fd = opts.program->workdir_fd();
  }

  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(err_pipe[0]);
    exec_in_child(plan);
  }
  if (pid < 0) {
    int e = errno;
    ::close(err_pipe[0]);
    ::close(err_pipe[1]);
    return err_text(os_error_text(e));
  }
  ::close(err_pipe[1]);
  // The pipe closes at a successful exec; before that the child writes its errno into it.
  int child_errno = 0;
  ssize_t got;
  while ((got = ::read(err_pipe[0], &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
  }
  ::close(err_pipe[0]);
  if (got > 0) {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return err_text(os_error_text(child_errno));
  }
  return pid;
}

// Watches the new child's pidfd for its exit; a child that cannot be watched is killed and reaped.
Status<> watch_exit(const std::shared_ptr<ChildProcess::State>& s, util::Executor ex) {
  // The child cannot be reaped before this (nobody waits for it), so the pid still names it.
  s->pidfd = sys_pidfd_open(s->pid);
  if (s->pidfd < 0) {
    int e = errno;
    ::kill(s->pid, SIGKILL);
    int st;
    while (::waitpid(s->pid, &st, 0) < 0 && errno == EINTR) {
    }
    s->forget_live();
    return err_text(os_error_text(e));
  }
  int watch_fd = ::fcntl(s->pidfd, F_DUPFD_CLOEXEC, 0);
  if (watch_fd < 0) {
    int e = errno;
    std::lock_guard g(s->mu);
    s->kill_sent = true;
    sys_pidfd_send_signal(s->pidfd, SIGKILL);
    s->try_reap_locked(0);
    return err_text(os_error_text(e));
  }
  arm(std::make_shared<Watch>(s, ex, watch_fd));
  return {};
}

}  // namespace

// Forked by hand rather than through posix_spawn: the child asks for SIGKILL when its parent
// dies (PR_SET_PDEATHSIG), so an engine never outlives a client that was killed outright.
Result<std::shared_ptr<ChildProcess>> ChildProcess::spawn(util::Executor ex, const SpawnOptions& opts) {
  if (opts.program && !opts.program->found()) return err_text(os_error_text(opts.program->missing_error()));
  if (!opts.program && !opts.exe.starts_with('/')) return err_text(fmt::format("可执行文件路径不是绝对路径: {}", opts.exe));
  std::vector<std::string> argv_s = argv_of(opts);
  std::vector<std::string> env_s = child_environment(environ, opts.env);
  std::vector<char*> argv = c_array(argv_s);
  std::vector<char*> envp = c_array(env_s);
  // Counted before the child exists, so that a kill of it cannot come before the count.
  const util::MemoryKills kills_before = opts.memory_kills_root ? util::memory_kills(*opts.memory_kills_root) : util::MemoryKills{};
  auto forked = fork_exec(opts, argv.data(), envp.data());
  if (!forked.ok()) return make_err(std::move(forked).error());
  const pid_t pid = forked.value();

  auto s = std::make_shared<State>();
  s->pid = pid;
  s->kills_root = opts.memory_kills_root;
  s->kills_before = kills_before;
  {
    std::lock_guard g(g_live_mu);
    live_set().insert(pid);
  }
  if (auto st = watch_exit(s, ex); !st.ok()) return make_err(std::move(st).error());
  return std::shared_ptr<ChildProcess>(new ChildProcess(std::move(s)));
}

ChildProcess::~ChildProcess() = default;

pid_t ChildProcess::pid() const { return s_->pid; }

ChildStatus ChildProcess::try_status() const {
  std::lock_guard g(s_->mu);
  if (s_->exit) return ChildStatus::Exited;
  siginfo_t si;
  std::memset(&si, 0, sizeof si);
  // Look without reaping; the watcher does the reaping.
  int r = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(s_->pidfd), &si, WEXITED | WNOHANG | WNOWAIT);
  if (r < 0) return ChildStatus::Failed;
  return si.si_pid == 0 ? ChildStatus::Running : ChildStatus::Exited;
}

std::optional<ExitInfo> ChildProcess::exit_info() const {
  std::lock_guard g(s_->mu);
  return s_->exit;
}

bool ChildProcess::signal(int sig) const {
  std::lock_guard g(s_->mu);
  if (s_->exit) return false;
  if (sig == SIGKILL) s_->kill_sent = true;
  return sys_pidfd_send_signal(s_->pidfd, sig) == 0;
}

util::Task<ExitInfo> ChildProcess::wait() const {
  auto s = s_;
  for (;;) {
    auto ticket = s->exited.ticket();
    {
      std::lock_guard g(s->mu);
      if (s->exit) co_return *s->exit;
    }
    co_await s->exited.notified(ticket);
  }
}

bool ChildProcess::is_own_live_child(pid_t pid) {
  std::lock_guard g(g_live_mu);
  return live_set().count(pid) > 0;
}

std::size_t ChildProcess::live_children() {
  std::lock_guard g(g_live_mu);
  return live_set().size();
}

}  // namespace orvanta::engine
