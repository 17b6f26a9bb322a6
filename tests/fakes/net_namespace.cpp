/*
 * Re-runs the current gtest test inside a new user and network namespace, where it can change
 * links and routes apart from the machine's own. The outer process starts its own binary through
 * unshare, filtered to that one test and marked by an environment variable; the inner process
 * recognises the mark and is told that it is inside. The outer one judges the run by its printed
 * output and exit status. A second class holds a further namespace on a thread of its own, and
 * callers hand it jobs and wait for each to finish.
 */
#include "fakes/net_namespace.hpp"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

extern char** environ;

namespace orvanta::testing {

namespace {

// Set in the environment of the run inside the namespace.
#define ORVANTA_INSIDE "ORVANTA_TEST_IN_NET_NAMESPACE"
constexpr const char* kInside = ORVANTA_INSIDE;
constexpr const char* kInsideSet = ORVANTA_INSIDE "=1";
#undef ORVANTA_INSIDE

struct Run {
  bool started = false;
  int status = 0;
  std::string output;  // standard output and error together; why it did not start otherwise
};

// Runs `argv` with no input and its output and errors into one pipe, until it ends.
Run run(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  Run out;
  int fds[2];
  // The child keeps the write end only as its descriptors 1 and 2, since the dup2 copies do not
  // carry O_CLOEXEC.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    out.output = std::strerror(errno);
    return out;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  args.push_back(nullptr);
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, argv[0].c_str(), &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    out.output = argv[0] + ": " + std::strerror(rc);
    return out;
  }
  out.started = true;
  char buf[4096];
  // Read to the end before waiting: a child that fills the pipe would block while the parent waits
  // for it. End of file comes only when no write end is left open, hence the parent's close above.
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) out.output.append(buf, static_cast<std::size_t>(n));
    if (n == 0 || (n < 0 && errno != EINTR)) break;
  }
  ::close(fds[0]);
  while (::waitpid(pid, &out.status, 0) < 0 && errno == EINTR) {
  }
  return out;
}

// The first of these programs that exists, or the last name.
std::string program(std::initializer_list<const char*> paths) {
  std::string last;
  for (const char* p : paths) {
    last = p;
    if (::access(p, X_OK) == 0) return last;
  }
  return last;
}

std::vector<std::string> environment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

// Whether loopback is the one link of this network namespace.
bool only_loopback() {
  struct if_nameindex* links = ::if_nameindex();
  // If the links cannot be listed, the answer is no, so the caller leaves the network alone.
  if (!links) return false;
  bool only = true;
  for (const struct if_nameindex* l = links; l->if_index != 0; ++l)
    if (std::string_view(l->if_name) != "lo") only = false;
  ::if_freenameindex(links);
  return only;
}

// `started` has to be checked as well, because the default status 0 would read as a clean exit.
bool succeeded(const Run& r) { return r.started && WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0; }

}  // namespace

NetNamespace enter_net_namespace() {
  if (const char* v = std::getenv(kInside); v && *v) {
    // Only a namespace just made, with its loopback link alone: never the machine's own network.
    if (only_loopback()) return NetNamespace{.inside = true};
    ADD_FAILURE() << kInside << " is set, but this network has links besides loopback: not a namespace of the "
                  << "test's own, so its links and routes are left alone";
    return NetNamespace{};
  }
  // Null when no test is running, so this must be called from within a test.
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = std::string(info->test_suite_name()) + "." + info->name();
  std::error_code ec;
  // Resolved here because the link, if passed on as it is, would name unshare by the time unshare
  // opens it.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe", ec).string();
  if (ec) return NetNamespace{.skip = ec.message()};
  std::vector<std::string> env = environment();
  env.emplace_back(kInsideSet);
  const Run r = run({program({"/usr/bin/unshare", "/bin/unshare"}), "--user", "--map-root-user", "--net", "--", self,
                     "--gtest_filter=" + name, "--gtest_color=no"},
                    env);
  NetNamespace out;
  // gtest prints this line when the test starts, so its absence means the run never got that far,
  // and the outer test is given a reason to skip. Colour is off so that the text matches exactly.
  if (r.output.find("[ RUN      ] " + name) == std::string::npos) {
    out.skip = "no user and network namespace can be made here (unshare --user --map-root-user --net): ";
    out.skip += r.output;
    return out;
  }
  // Checked before the exit status, because gtest also exits with 0 when a test was skipped.
  if (r.output.find("[  SKIPPED ] " + name) != std::string::npos) {
    out.skip = "skipped inside the network namespace:\n";
    out.skip += r.output;
    return out;
  }
  EXPECT_TRUE(succeeded(r)) << "the run inside the network namespace failed:\n" << r.output;
  return out;
}

// The child inherits the calling thread's network namespace, so the thread that calls this decides
// which network is changed.
bool ip(std::initializer_list<std::string_view> args) {
  std::vector<std::string> argv{program({"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})};
  std::string shown = "ip";
  for (std::string_view a : args) {
    argv.emplace_back(a);
    shown += " ";
    shown += a;
  }
  const Run r = run(argv, environment());
  if (succeeded(r)) return true;
  ADD_FAILURE() << shown << ": " << r.output;
  return false;
}

// Returns only after loop() has published either the path or the error. Members are initialised in
// declaration order, so those loop() uses must be declared before thread_.
PeerNetNamespace::PeerNetNamespace() : thread_([this] { loop(); }) {
  std::unique_lock g(mu_);
  cv_.wait(g, [&] { return ready_; });
  if (path_.empty()) ADD_FAILURE() << "no further network namespace can be made here: " << error_;
}

PeerNetNamespace::~PeerNetNamespace() {
  {
    std::lock_guard g(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void PeerNetNamespace::loop() {
  // Namespaces are a thread's own: this thread alone moves to the new one.
  const bool made = ::unshare(CLONE_NEWNET) == 0;
  // thread-self, not self: the latter shows the main thread's namespace, which has not changed.
  // The open descriptor also backs path_, so it stays open until the loop ends.
  const int fd = made ? ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC) : -1;
  // Saved at once, before later calls can overwrite errno.
  const int error = errno;
  {
    std::lock_guard g(mu_);
    if (fd < 0) error_ = std::strerror(error);
    // Spelled with the process id so that other processes can open it too, for example
    // "/proc/1234/fd/7" for process 1234 and descriptor 7.
    if (fd >= 0) path_ = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(fd);
    ready_ = true;
  }
  cv_.notify_all();
  for (;;) {
    std::unique_lock g(mu_);
    cv_.wait(g, [&] { return stop_ || !jobs_.empty(); });
    // Stops only when the queue is empty, so jobs queued before the stop still run.
    if (jobs_.empty()) break;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    // Released so that others can queue jobs or request the stop while this one runs.
    g.unlock();
    job();
  }
  if (fd >= 0) ::close(fd);
}

// Blocks until f has run on the namespace's thread, which keeps the captured references valid.
// Calling it from within a job would deadlock, as the thread would wait for itself.
void PeerNetNamespace::run(std::function<void()> f) {
  std::mutex done_mu;
  std::condition_variable done_cv;
  bool done = false;
  {
    std::lock_guard g(mu_);
    jobs_.push_back([&] {
      f();
      // Notifying under the lock keeps the waiter from returning and destroying done_cv while it
      // is still in use.
      std::lock_guard d(done_mu);
      done = true;
      done_cv.notify_all();
    });
  }
  cv_.notify_all();
  std::unique_lock d(done_mu);
  done_cv.wait(d, [&] { return done; });
}

bool PeerNetNamespace::ip(std::initializer_list<std::string_view> args) {
  bool ok = false;
  run([&] { ok = testing::ip(args); });
  return ok;
}

bool PeerNetNamespace::sysctl(const std::string& path, const std::string& value) {
  bool ok = false;
  run([&] {
    std::ofstream out(path);
    out << value << "\n";
    // Forces the write now, so that a refusal by the kernel shows in the stream state read next.
    out.flush();
    ok = static_cast<bool>(out);
  });
  if (!ok) ADD_FAILURE() << "cannot write " << path;
  return ok;
}

}  // namespace orvanta::testing
