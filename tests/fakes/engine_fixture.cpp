#include "engine_fixture.hpp"

#include "engine/ports.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <linux/close_range.h>

#include <dirent.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace orvanta::testing {

namespace fs = std::filesystem;

fs::path fake_llama_server_binary() {
#ifdef ORVANTA_FAKE_LLAMA_SERVER
  return fs::path(ORVANTA_FAKE_LLAMA_SERVER);
#else
  const char* dir = std::getenv("ORVANTA_TEST_BIN_DIR");
  return fs::path(dir ? dir : ".") / "fakes-bin" / "llama-server";
#endif
}

FakeEngineRoot::FakeEngineRoot() {
  fs::create_directories(root() / "llama");
  fs::create_directories(record_dir());
  // Engine programs run only from folders nobody else can write to.
  for (const fs::path& dir : {root(), root() / "llama"}) fs::permissions(dir, fs::perms(0755));
  fs::copy_file(fake_llama_server_binary(), exe(), fs::copy_options::overwrite_existing);
  fs::permissions(exe(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
  std::ofstream(model_path()) << "GGUF";
  set_control(json::json::object());
}

void FakeEngineRoot::set_control(const json::json& knobs) const {
  // Written beside and renamed, so a fake never reads half a file.
  fs::path tmp = control_file();
  tmp += ".tmp";
  std::ofstream(tmp) << knobs.dump();
  fs::rename(tmp, control_file());
}

std::vector<std::pair<std::string, std::string>> FakeEngineRoot::env(
    std::vector<std::pair<std::string, std::string>> extra) const {
  std::vector<std::pair<std::string, std::string>> e = {
      {"FAKE_LLAMA_RECORD_DIR", record_dir().string()},
      {"FAKE_LLAMA_CONTROL", control_file().string()},
  };
  for (auto& [k, v] : extra) e.emplace_back("FAKE_LLAMA_" + k, v);
  return e;
}

engine::LaunchSpec FakeEngineRoot::launch_spec(std::uint16_t port, std::uint64_t ready_window,
                                        std::vector<std::pair<std::string, std::string>> extra_env) const {
  engine::LaunchSpec s;
  s.exe = exe().string();
  s.args = {"-m", model_path().string(), "--port", std::to_string(port), "-np", "1", "--cont-batching",
            "--ctx-size", "2048"};
  s.env = env(std::move(extra_env));
  s.log_file = "llama-server.log";
  s.health_path = "/health";
  s.ready_window = ready_window;
  s.port = port;
  s.engine_root = root();
  return s;
}

namespace {
std::vector<json::json> read_jsonl(const fs::path& p) {
  std::vector<json::json> out;
  std::ifstream in(p);
  std::string line;
  while (std::getline(in, line)) {
    auto j = json::json::parse(line, nullptr, false);
    if (!j.is_discarded()) out.push_back(std::move(j));
  }
  return out;
}
}  // namespace

std::vector<json::json> FakeEngineRoot::argv_records() const { return read_jsonl(record_dir() / "argv.jsonl"); }
std::vector<json::json> FakeEngineRoot::request_records() const {
  return read_jsonl(record_dir() / "requests.jsonl");
}
std::size_t FakeEngineRoot::count_requests(std::string_view path) const {
  std::size_t n = 0;
  for (const auto& r : request_records())
    if (r.value("path", "") == path) ++n;
  return n;
}

std::size_t FakeEngineRoot::health_answers() const {
  std::ifstream in(health_count_file());
  std::size_t n = 0;
  if (in >> n) return n;
  return 0;
}

pid_t spawn_detached_process(const fs::path& exe, const std::vector<std::string>& args,
                             const std::vector<std::pair<std::string, std::string>>& env) {
  std::vector<std::string> argv_s = {exe.string()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s;
  for (char** e = environ; *e; ++e) env_s.emplace_back(*e);
  for (auto& [k, v] : env) env_s.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Only async-signal-safe calls here. The process dies with the test program, and it holds
    // none of the test program's descriptors or output.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(127);
    int devnull = ::open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      ::dup2(devnull, STDIN_FILENO);
      ::dup2(devnull, STDOUT_FILENO);
      ::dup2(devnull, STDERR_FILENO);
    }
    ::close_range(3, ~0U, 0);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

void reap(pid_t pid, bool kill_first) {
  if (kill_first) ::kill(pid, SIGKILL);
  int st;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
}

bool wait_listening(std::uint16_t port, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

std::pair<int, std::uint16_t> listen_on_free_port() {
  // The ports this program hands out to engines (see tests/harness/test_ports.cpp).
  auto [first, last] = engine::port_range();
  for (std::uint32_t p = first; p <= last; ++p) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(p));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 8) == 0)
      return {fd, static_cast<std::uint16_t>(p)};
    ::close(fd);
  }
  return {-1, 0};
}

bool leave_closed_connection_on(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int ls = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(ls, 1) != 0) {
    ::close(ls);
    return false;
  }
  int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bool ok = ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  int s = ok ? ::accept4(ls, nullptr, nullptr, SOCK_CLOEXEC) : -1;
  ok = s >= 0;
  if (ok) {
    ::close(s);  // the listener's side closes first: it is the one left in TIME-WAIT
    char b;
    ok = ::read(c, &b, 1) == 0;  // its FIN has arrived
  }
  ::close(c);
  ::close(ls);
  return ok;
}

namespace {
std::optional<std::pair<char, pid_t>> state_and_parent(pid_t pid) {
  // Read with read(2): a process that is reaped between the open and the read fails the read
  // with ESRCH, which a stream would throw.
  int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[1024];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  std::string s(buf, static_cast<std::size_t>(n));
  auto close = s.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(s.substr(close + 1));
  char state = 0;
  pid_t ppid = 0;
  rest >> state >> ppid;
  return std::make_pair(state, ppid);
}
}  // namespace

bool wait_exited(pid_t pid, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    auto sp = state_and_parent(pid);
    if (!sp || sp->first == 'Z' || sp->first == 'X') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

std::vector<pid_t> zombie_children() {
  std::vector<pid_t> out;
  pid_t self = ::getpid();
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (!end || *end || pid <= 0) continue;
    auto sp = state_and_parent(static_cast<pid_t>(pid));
    if (sp && sp->second == self && sp->first == 'Z') out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(d);
  return out;
}

}  // namespace orvanta::testing
