// GCC 12 misreads the coroutine frames of Asio's awaitables as a mismatched new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "engine/port_reclaim.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <mutex>
#include <sstream>

#include "core/config.hpp"
#include "core/state.hpp"
#include "engine/child.hpp"
#include "engine/mediator.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

extern char** environ;

namespace orvanta::engine {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kLog = "engine::port_reclaim";
constexpr std::string_view kDeletedSuffix = " (deleted)";

std::atomic<bool> g_own_children_only{false};

std::mutex g_pending_mu;
std::vector<std::string>& pending() {
  static std::vector<std::string> v;
  return v;
}

std::optional<std::string> read_small_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::optional<std::string> read_exe_link(pid_t pid) {
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::string buf(4096, '\0');
  ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  if (n < 0) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  // An executable replaced on disk after the start shows as "path (deleted)".
  if (util::ends_with(buf, kDeletedSuffix)) buf.resize(buf.size() - kDeletedSuffix.size());
  return util::utf8_lossy(buf);
}

std::string read_cmdline(pid_t pid) {
  auto raw = read_small_file("/proc/" + std::to_string(pid) + "/cmdline");
  if (!raw) return {};
  std::string out;
  std::size_t start = 0;
  bool first = true;
  while (start < raw->size()) {
    std::size_t end = raw->find('\0', start);
    if (end == std::string::npos) end = raw->size();
    if (!first) out.push_back(' ');
    out += util::utf8_lossy(std::string_view(*raw).substr(start, end - start));
    first = false;
    start = end + 1;
  }
  return out;
}

// The fields of /proc/<pid>/stat after the command name: [0] is the state.
std::optional<std::vector<std::string>> stat_fields(pid_t pid) {
  auto raw = read_small_file("/proc/" + std::to_string(pid) + "/stat");
  if (!raw) return std::nullopt;
  auto close = raw->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream ss(raw->substr(close + 1));
  std::vector<std::string> fields;
  std::string f;
  while (ss >> f) fields.push_back(f);
  if (fields.empty()) return std::nullopt;
  return fields;
}

std::optional<std::uint64_t> boot_time_sec() {
  auto raw = read_small_file("/proc/stat");
  if (!raw) return std::nullopt;
  std::istringstream ss(*raw);
  std::string line;
  while (std::getline(ss, line)) {
    if (util::starts_with(line, "btime ")) {
      std::uint64_t v = 0;
      auto s = std::string_view(line).substr(6);
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
      (void)p;
      if (ec == std::errc()) return v;
    }
  }
  return std::nullopt;
}

std::optional<std::uint64_t> start_sec_with_boot(pid_t pid, std::uint64_t btime) {
  auto fields = stat_fields(pid);
  // starttime is field 22 of the file, the 20th after the command name.
  if (!fields || fields->size() < 20) return std::nullopt;
  std::uint64_t ticks = 0;
  const std::string& t = (*fields)[19];
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), ticks);
  (void)p;
  if (ec != std::errc()) return std::nullopt;
  long hz = ::sysconf(_SC_CLK_TCK);
  if (hz <= 0) hz = 100;
  return btime + ticks / static_cast<std::uint64_t>(hz);
}

// The process's parent is this process.
bool started_here(pid_t pid) {
  auto fields = stat_fields(pid);
  return fields && fields->size() > 1 && (*fields)[1] == std::to_string(::getpid());
}

std::string_view strip_trailing_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

bool path_inside(std::string_view path, std::string_view dir) {
  dir = strip_trailing_slashes(dir);
  // An empty directory text would match every absolute path: never a match.
  if (dir.empty()) return false;
  return path.size() > dir.size() && path.substr(0, dir.size()) == dir && path[dir.size()] == '/';
}

}  // namespace

// ---------------------------------------------------------------------------------------------

void reclaim_only_own_children(bool on) { g_own_children_only.store(on); }

bool port_occupied(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = false;
  int r = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  if (r == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd pfd{fd, POLLOUT, 0};
    if (::poll(&pfd, 1, 2000) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      ok = err == 0;
    }
  }
  ::close(fd);
  return ok;
}

std::optional<std::int32_t> listener_pid(std::uint16_t port) {
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return std::nullopt;
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);

  std::vector<std::string> args = {"lsof", "-nP", "-iTCP:" + std::to_string(port), "-sTCP:LISTEN", "-t"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], STDOUT_FILENO);
  if (devnull >= 0) {
    posix_spawn_file_actions_adddup2(&fa, devnull, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, devnull, STDERR_FILENO);
  }
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  // Run in "/", never the client's working folder: the search for lsof takes an empty or
  // relative entry of PATH from there.
  posix_spawn_file_actions_addchdir_np(&fa, "/");
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, "lsof", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipefd[1]);
  if (devnull >= 0) ::close(devnull);
  if (rc != 0) {
    ::close(pipefd[0]);
    return std::nullopt;
  }

  std::string out;
  auto deadline = std::chrono::steady_clock::now() + kLsofTimeout;
  bool timed_out = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{pipefd[0], POLLIN, 0};
    int pr = ::poll(&p, 1, static_cast<int>(left.count()));
    if (pr < 0 && errno == EINTR) continue;
    if (pr <= 0) {
      timed_out = pr == 0;
      break;
    }
    char buf[4096];
    ssize_t n = ::read(pipefd[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipefd[0]);
  if (timed_out) {
    log::warn(kLog, "lsof 超时（{}s），视为无法定位端口 {} 的占用进程", kLsofTimeout.count(), port);
    ::kill(pid, SIGKILL);  // still our unreaped child: the pid cannot have been reused
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;

  std::string text = util::utf8_lossy(out);
  std::string_view line = text;
  line = line.substr(0, line.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  line = util::trim(line);
  std::int32_t v = 0;
  auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), v);
  if (ec != std::errc() || p != line.data() + line.size() || v <= 0) return std::nullopt;
  return v;
}

ProcessIdentity process_identity(pid_t pid) {
  auto exe = read_exe_link(pid);
  if (!exe && !fs::exists("/proc/" + std::to_string(pid))) return {};
  return ProcessIdentity{exe.value_or(""), read_cmdline(pid)};
}

bool engine_exe_name_matches(std::string_view exe, std::string_view cmdline) {
  if (exe.empty()) return false;
  auto slash = exe.rfind('/');
  std::string_view name = slash == std::string_view::npos ? exe : exe.substr(slash + 1);
  if (name.empty()) return false;
  if (name == "llama-server" || name == "llama-server.exe" || name == "audiocpp_server" ||
      name == "audiocpp_server.exe")
    return true;
  if (name == "python" || name == "python3" || name == "python.exe")
    return cmdline.find("ocr_server.py") != std::string_view::npos;
  return false;
}

bool same_engine_dir(std::string_view a, std::string_view b) {
  return strip_trailing_slashes(a) == strip_trailing_slashes(b);
}

bool process_alive(pid_t pid) {
  auto fields = stat_fields(pid);
  if (!fields) return false;
  const std::string& state = (*fields)[0];
  return !(state == "Z" || state == "X" || state == "x");
}

util::Task<bool> await_port_free(std::uint16_t port, std::chrono::milliseconds timeout) {
  auto deadline = util::clock().now() + timeout;
  while (util::clock().now() < deadline) {
    if (!port_occupied(port)) co_return true;
    co_await util::sleep_for(kExitPoll);
  }
  co_return false;
}

util::Task<bool> await_process_exit(pid_t pid, std::chrono::milliseconds timeout) {
  auto deadline = util::clock().now() + timeout;
  while (util::clock().now() < deadline) {
    if (!process_alive(pid)) co_return true;
    co_await util::sleep_for(kExitPoll);
  }
  co_return false;
}

util::Task<Status<>> reclaim_port_if_occupied(core::AppHandle app, std::uint16_t port) {
  if (!port_occupied(port)) co_return Status<>{};

  auto lookup = util::run_blocking([port] { return listener_pid(port); });
  auto found = co_await std::move(lookup);
  if (!found) co_return err_text(fmt::format("端口 {} 被占用但无法定位占用进程，请手动排查", port));
  const pid_t pid = *found;

  // One of our own engines (another instance's child) is never taken as an orphan.
  if (ChildProcess::is_own_live_child(pid))
    co_return err_text(fmt::format("端口 {} 正被本客户端运行中的引擎进程使用（PID {}），请勿重复加载", port, pid));

  // Pin the process first, so the identity checked and the process signalled are the same.
  int pidfd = open_pidfd(pid);
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closer{pidfd};
  auto send = [&](int sig) {
    if (!pidfd_signal(pidfd, sig) && pidfd < 0) ::kill(pid, sig);
  };

  auto identity = process_identity(pid);
  if (!engine_exe_name_matches(identity.exe, identity.cmdline) || (g_own_children_only.load() && !started_here(pid)))
    co_return err_text(fmt::format("端口 {} 被非Orvanta进程占用（PID {}，{}），请手动处理", port, pid, identity.exe));

  log::info(kLog, "发现引擎孤儿进程 PID={}（{}），执行回收", pid, identity.exe);
  const auto t0 = util::clock().now();

  mediator(app)->send_error_report(app, "orphan_reclaimed", fmt::format("回收孤儿引擎 PID={} 端口={}", pid, port));

  send(SIGTERM);
  if (!co_await await_port_free(port, kTermGrace)) {
    log::warn(kLog, "SIGTERM 后 {}ms 端口 {} 仍占用，升级 SIGKILL（PID {}）", kTermGrace.count(), port, pid);
    send(SIGKILL);
    if (!co_await await_port_free(port, kKillGrace))
      co_return err_text(fmt::format("引擎进程 PID {} 无法终止（已尝试 SIGTERM/SIGKILL），请手动结束进程", pid));
  }
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(util::clock().now() - t0).count();
  log::info(kLog, "引擎孤儿 PID={} 回收完成，端口 {} 已释放，耗时 {}ms", pid, port, elapsed);
  co_return Status<>{};
}

// ---------------------------------------------------------------------------------------------

std::optional<std::uint64_t> process_start_sec(pid_t pid) {
  auto btime = boot_time_sec();
  if (!btime) return std::nullopt;
  return start_sec_with_boot(pid, *btime);
}

std::optional<std::vector<std::pair<std::uint32_t, std::string>>> collect_orphan_pids_before(
    const std::vector<std::string>& dirs, std::uint64_t start_sec) {
  auto btime = boot_time_sec();
  if (!btime) return std::nullopt;
  DIR* d = ::opendir("/proc");
  if (!d) return std::nullopt;
  std::vector<std::pair<std::uint32_t, std::string>> out;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    std::uint32_t pid = 0;
    auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || p != name.data() + name.size() || pid == 0) continue;
    auto exe = read_exe_link(static_cast<pid_t>(pid));
    if (!exe || exe->empty()) continue;
    std::string cmdline = read_cmdline(static_cast<pid_t>(pid));
    if (!engine_exe_name_matches(*exe, cmdline)) continue;
    bool inside = false;
    for (const auto& dir : dirs)
      if (path_inside(*exe, dir)) inside = true;
    if (!inside) continue;
    auto started = start_sec_with_boot(static_cast<pid_t>(pid), *btime);
    if (!started || *started >= start_sec) continue;
    out.emplace_back(pid, *exe);
  }
  ::closedir(d);
  return out;
}

std::optional<std::vector<std::pair<std::uint32_t, std::string>>> collect_orphan_pids(
    const std::vector<std::string>& dirs) {
  auto own = process_start_sec(::getpid());
  if (!own) return std::nullopt;
  return collect_orphan_pids_before(dirs, *own);
}

util::Task<void> terminate_pid(pid_t pid) {
  int pidfd = open_pidfd(pid);
  if (pidfd < 0) co_return;  // gone already
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{pidfd};
  pidfd_signal(pidfd, SIGTERM);
  if (co_await await_process_exit(pid, kTermGrace)) co_return;
  log::warn(kLog, "孤儿 PID {} TERM 后未退出，升级 SIGKILL", pid);
  pidfd_signal(pidfd, SIGKILL);
  if (!co_await await_process_exit(pid, kKillGrace)) log::warn(kLog, "启动清扫: PID {} 无法终止，请手动结束进程", pid);
}

std::vector<std::string> sweep_dirs(const core::AppHandle& app) {
  std::string configured = util::path_text(core::configured_engine_dir(app));
  std::string fallback = util::path_text(core::default_bin_dir(app));
  std::vector<std::string> dirs;
  auto add = [&dirs](std::string d) {
    if (!strip_trailing_slashes(d).empty()) dirs.push_back(std::move(d));
  };
  add(configured);
  if (!same_engine_dir(configured, fallback)) add(fallback);
  return dirs;
}

namespace {
util::Task<void> sweep_found(std::optional<std::vector<std::pair<std::uint32_t, std::string>>> found) {
  if (!found) {
    log::warn(kLog, "启动清扫放弃：无法获取进程表或自身出生时间（端口回收兜底）");
    co_return;
  }
  if (found->empty()) {
    log::info(kLog, "启动清扫：无孤儿引擎进程");
    co_return;
  }
  for (const auto& [pid, path] : *found) {
    log::info(kLog, "启动清扫: PID={} {}（上一会话残留）", pid, path);
    queue_pending_report(fmt::format("启动清扫孤儿引擎 PID={}: {}", pid, path));
    co_await terminate_pid(static_cast<pid_t>(pid));
  }
  log::info(kLog, "启动清扫完成：命中 {} 个孤儿引擎", found->size());
}
}  // namespace

util::Task<void> sweep_orphans_at_startup(core::AppHandle app) {
  auto dirs = sweep_dirs(app);
  std::optional<std::vector<std::pair<std::uint32_t, std::string>>> found;
  try {
    auto job = util::run_blocking([dirs] { return collect_orphan_pids(dirs); });
    found = co_await std::move(job);
  } catch (const std::exception& e) {
    found.reset();
  }
  auto report = sweep_found(std::move(found));
  co_await std::move(report);
}

util::Task<void> sweep_orphans(core::AppHandle app, std::optional<std::uint64_t> client_start_sec) {
  auto dirs = sweep_dirs(app);
  std::optional<std::vector<std::pair<std::uint32_t, std::string>>> found;
  if (client_start_sec) {
    try {
      auto job = util::run_blocking([dirs, s = *client_start_sec] { return collect_orphan_pids_before(dirs, s); });
      found = co_await std::move(job);
    } catch (const std::exception& e) {
      found.reset();
    }
  }
  auto report = sweep_found(std::move(found));
  co_await std::move(report);
}

void queue_pending_report(std::string message) {
  std::lock_guard g(g_pending_mu);
  pending().push_back(std::move(message));
}

std::vector<std::string> pending_reports() {
  std::lock_guard g(g_pending_mu);
  return pending();
}

void flush_pending_reports(const core::AppHandle& app) {
  std::vector<std::string> batch;
  {
    std::lock_guard g(g_pending_mu);
    batch.swap(pending());
  }
  auto link = mediator(app);
  for (const auto& m : batch) link->send_error_report(app, "orphan_reclaimed", m);
}

}  // namespace orvanta::engine
