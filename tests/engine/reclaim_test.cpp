// Port reclamation and the start-up sweep against real processes.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <fstream>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "core/config.hpp"
#include "engine/port_reclaim.hpp"
#include "engine/ports.hpp"
#include "engine_support.hpp"
#include "util/fs.hpp"

namespace orvanta::engine {
namespace {

namespace fs = std::filesystem;
using testing::AppFixture;
using testing::ClockScope;
using testing::FakeEngineRoot;
using testing::HookScope;

using testing::free_port;

// A fake engine started the way an earlier run of the client would have left it.
struct Orphan {
  pid_t pid = -1;
  Orphan(const fs::path& exe, std::uint16_t port, std::vector<std::pair<std::string, std::string>> env = {}) {
    pid = testing::spawn_detached_process(exe, {"--port", std::to_string(port)}, env);
    EXPECT_TRUE(testing::wait_listening(port));
  }
  ~Orphan() { testing::reap(pid); }
};

std::string self_exe() { return fs::read_symlink("/proc/self/exe").string(); }

// Virtual time for waits on a real process: it passes freely up to `free_until` and beyond that
// only once `may_pass` holds (or a minute of real time has passed). A sleep advances the time by its length (after d * scale of real
// time); a sleep that would cross the hold first waits, polling, for the event itself. A wait on
// a process that was signalled then ends on the process's own exit, never on a timer racing a
// busy machine.
class HeldClock final : public util::Clock {
 public:
  HeldClock(std::chrono::milliseconds free_until, std::function<bool()> may_pass, double scale)
      : free_until_(free_until), may_pass_(std::move(may_pass)), scale_(scale) {}
  steady_point now() const override { return steady_base_ + std::chrono::nanoseconds(offset_ns_.load()); }
  system_point system_now() const override {
    return system_base_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                              std::chrono::nanoseconds(offset_ns_.load()));
  }
  util::Task<void> sleep(std::chrono::steady_clock::duration d) override {
    auto ex = co_await util::asio::this_coro::executor;
    const auto step = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
    // A fault that never brings the event about fails the test after a generous limit, not hangs it.
    while (offset_ns_.load() + step > std::chrono::nanoseconds(free_until_).count() && !may_pass_() &&
           std::chrono::steady_clock::now() < give_up_) {
      util::asio::steady_timer poll(ex, std::chrono::milliseconds(2));
      co_await poll.async_wait(util::asio::use_awaitable);
    }
    if (scale_ > 0.0) {
      util::asio::steady_timer real(ex, std::chrono::nanoseconds(static_cast<std::int64_t>(step * scale_)));
      co_await real.async_wait(util::asio::use_awaitable);
    }
    offset_ns_.fetch_add(step);
    co_await util::asio::post(ex, util::asio::use_awaitable);
  }

 private:
  std::chrono::milliseconds free_until_;
  std::function<bool()> may_pass_;
  double scale_;
  std::atomic<std::int64_t> offset_ns_{0};
  steady_point steady_base_ = std::chrono::steady_clock::now();
  steady_point give_up_ = steady_base_ + std::chrono::seconds(60);
  system_point system_base_ = std::chrono::system_clock::now();
};

// True once every thread of the child has ended and its descriptors (the listening socket) are
// closed: its exit can be collected. A thread group's leader shows as a zombie in the process
// table while its other threads are still ending, so the table alone does not tell.
bool child_ended(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

struct HeldClockScope {
  HeldClockScope(std::chrono::milliseconds free_until, std::function<bool()> may_pass, double scale = 0.0) {
    util::set_clock(std::make_shared<HeldClock>(free_until, std::move(may_pass), scale));
  }
  ~HeldClockScope() { util::set_clock(nullptr); }
};

TEST(EngineExeName, Rules) {
  struct Case {
    std::string exe, cmdline;
    bool want;
  };
  const Case cases[] = {
      {"/opt/e/llama/llama-server", "", true},
      {"/opt/e/llama/llama-server.exe", "", true},
      {"/opt/e/audiocpp/audiocpp_server", "", true},
      {"audiocpp_server.exe", "", true},
      {"/usr/bin/python3", "python3 /opt/e/rapidocr/ocr_server.py --port 8090", true},
      {"/usr/bin/python", "python ocr_server.py", true},
      {"/usr/bin/python3", "python3 -m http.server 8090", false},
      {"/usr/bin/python3.11", "python3.11 ocr_server.py", false},
      {"/opt/e/llama/Llama-Server", "", false},
      {"/opt/e/sd_cpp/sd-cli", "", false},
      {"/opt/e/crispasr/crispasr", "", false},
      {"/usr/sbin/nginx", "nginx", false},
      {"", "llama-server", false},
      {"/opt/e/llama/", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(engine_exe_name_matches(c.exe, c.cmdline), c.want) << c.exe;
  EXPECT_TRUE(same_engine_dir("/a/b", "/a/b///"));
  EXPECT_FALSE(same_engine_dir("/a/b", "/a/bc"));
}

TEST(ListenerPid, ReadsTheFirstLineOfLsof) {
  testing::TempDir bin;
  auto write_lsof = [&](const std::string& body) {
    fs::path p = bin.path() / "lsof";
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
  };
  const char* old = std::getenv("PATH");
  std::string saved = old ? old : "";
  ::setenv("PATH", (bin.path().string() + ":" + saved).c_str(), 1);
  struct Case {
    std::string script;
    std::optional<std::int32_t> want;
  };
  const Case cases[] = {
      {"echo '$@' >/dev/null; printf '4242\\n777\\n'", 4242},
      {"printf ' 31 \\r\\n'", 31},
      {"exit 1", std::nullopt},
      {"printf 'abc\\n'", std::nullopt},
      {"printf '0\\n'", std::nullopt},
      {"printf '99999999999\\n'", std::nullopt},
  };
  for (const auto& c : cases) {
    write_lsof(c.script);
    EXPECT_EQ(listener_pid(8090), c.want) << c.script;
  }
  // The arguments lsof is asked with.
  write_lsof("echo \"$@\" > " + (bin.path() / "args").string() + "; echo 5");
  EXPECT_EQ(listener_pid(8123), 5);
  std::ifstream in(bin.path() / "args");
  std::string args;
  std::getline(in, args);
  EXPECT_EQ(args, "-nP -iTCP:8123 -sTCP:LISTEN -t");
  // No lsof at all.
  ::setenv("PATH", bin.path().string().c_str(), 1);
  fs::remove(bin.path() / "lsof");
  EXPECT_EQ(listener_pid(8090), std::nullopt);
  ::setenv("PATH", saved.c_str(), 1);
}

struct ReclaimTest : ::testing::Test {
  AppFixture fx;
  HookScope hooks{fx};
  FakeEngineRoot root;
  Status<> reclaim(std::uint16_t port) { return fx.runtime.block_on(reclaim_port_if_occupied(fx.handle(), port)); }
};

TEST_F(ReclaimTest, FreePortNeedsNothing) {
  log::Capture cap;
  EXPECT_TRUE(reclaim(free_port()).ok());
  EXPECT_TRUE(hooks.log->all().empty());
}

TEST_F(ReclaimTest, ForeignListenerIsLeftAlone) {
  auto [fd, port] = testing::listen_on_free_port();
  ASSERT_GE(fd, 0);
  auto r = reclaim(port);
  ::close(fd);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), fmt::format("端口 {} 被非Orvanta进程占用（PID {}，{}），请手动处理", port, ::getpid(), self_exe()));
  EXPECT_TRUE(hooks.log->all().empty());
}

TEST_F(ReclaimTest, OrphanEngineIsTerminated) {
  auto port = free_port();
  Orphan orphan(root.exe(), port, root.env());
  log::Capture cap;
  // No grace runs out before the orphan has ended on its SIGTERM.
  HeldClockScope clock(std::chrono::milliseconds(0), [&] { return child_ended(orphan.pid); });
  auto r = reclaim(port);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(testing::wait_exited(orphan.pid));
  EXPECT_TRUE(cap.contains(fmt::format("发现引擎孤儿进程 PID={}（{}），执行回收", orphan.pid, root.exe().string())));
  EXPECT_FALSE(cap.contains("升级 SIGKILL"));
  bool done_line = false;
  for (const auto& m : cap.messages())
    done_line |= m.starts_with(fmt::format("引擎孤儿 PID={} 回收完成，端口 {} 已释放，耗时 ", orphan.pid, port));
  EXPECT_TRUE(done_line);
  EXPECT_EQ(hooks.log->named("error_report"),
            (std::vector<testing::HookLog::Call>{
                {"error_report", "orphan_reclaimed", fmt::format("回收孤儿引擎 PID={} 端口={}", orphan.pid, port)}}));
  EXPECT_FALSE(port_occupied(port));
}

// A test program ends only engines it started itself: one that another program started (here
// a shell that this test started, standing in for another test run or a client running on the
// same machine) is a foreign holder of the port and keeps running.
TEST_F(ReclaimTest, AnEngineThisProgramDidNotStartIsLeftAlone) {
  auto port = free_port();
  pid_t shell = testing::spawn_detached_process("/bin/sh", {"-c", "\"$0\" --port \"$1\"; exit $?", root.exe().string(), std::to_string(port)},
                                                root.env());
  ASSERT_TRUE(testing::wait_listening(port));
  auto engine = listener_pid(port);
  ASSERT_TRUE(engine);
  ASSERT_NE(*engine, shell);
  ASSERT_EQ(process_identity(*engine).exe, root.exe().string());
  ClockScope clock(0.01);
  auto r = reclaim(port);
  EXPECT_FALSE(r.ok());
  EXPECT_TRUE(process_alive(*engine));
  EXPECT_TRUE(port_occupied(port));
  EXPECT_TRUE(hooks.log->all().empty());
  ::kill(*engine, SIGKILL);
  testing::reap(shell);
}

TEST_F(ReclaimTest, EngineIgnoringSigtermGetsSigkill) {
  auto port = free_port();
  Orphan orphan(root.exe(), port, root.env({{"IGNORE_SIGTERM", "1"}}));
  log::Capture cap;
  // The SIGTERM grace passes at once (the orphan ignores the signal); the SIGKILL grace does not
  // run out before the orphan has ended.
  HeldClockScope clock(kTermGrace, [&] { return child_ended(orphan.pid); });
  auto r = reclaim(port);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(cap.contains(fmt::format("SIGTERM 后 10000ms 端口 {} 仍占用，升级 SIGKILL（PID {}）", port, orphan.pid)));
  EXPECT_FALSE(port_occupied(port));
}

TEST_F(ReclaimTest, OwnLiveChildIsNeverReclaimed) {
  auto port = free_port();
  auto holder = ProcessHolder::create(nullptr);
  ClockScope clock(0.005);
  auto started = fx.runtime.block_on([](core::AppHandle app, SharedProcess h, LaunchSpec s) -> util::Task<Status<>> {
    auto g = co_await h->lock();
    co_return co_await g->start(app, s);
  }(fx.handle(), holder, root.launch_spec(port)));
  ASSERT_TRUE(started.ok()) << started.error();
  auto pid = *holder->try_lock()->child_pid();
  auto r = reclaim(port);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), fmt::format("端口 {} 正被本客户端运行中的引擎进程使用（PID {}），请勿重复加载", port, pid));
  EXPECT_EQ(holder->try_lock()->child()->try_status(), ChildStatus::Running);
  fx.runtime.block_on([](SharedProcess h) -> util::Task<void> {
    auto g = co_await h->lock();
    co_await g->stop();
  }(holder));
}

TEST_F(ReclaimTest, StartReclaimsThePortFromAnOrphan) {
  auto port = free_port();
  Orphan orphan(root.exe(), port, root.env());
  // Nothing of the start waits on the clock before the orphan is signalled; no grace runs out
  // before it has ended. The new engine's start-up then waits 1/100 of its times.
  HeldClockScope clock(std::chrono::milliseconds(0), [&] { return child_ended(orphan.pid); }, 0.01);
  auto holder = ProcessHolder::create(nullptr);
  auto r = fx.runtime.block_on([](core::AppHandle app, SharedProcess h, LaunchSpec s) -> util::Task<Status<>> {
    auto g = co_await h->lock();
    co_return co_await g->start(app, s);
  }(fx.handle(), holder, root.launch_spec(port)));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(testing::wait_exited(orphan.pid));
  EXPECT_NE(*holder->try_lock()->child_pid(), orphan.pid);
  fx.runtime.block_on([](SharedProcess h) -> util::Task<void> {
    auto g = co_await h->lock();
    co_await g->stop();
  }(holder));
}

TEST_F(ReclaimTest, StartFailsOnAForeignPortHolder) {
  auto [fd, port] = testing::listen_on_free_port();
  ASSERT_GE(fd, 0);
  auto holder = ProcessHolder::create(nullptr);
  auto r = fx.runtime.block_on([](core::AppHandle app, SharedProcess h, LaunchSpec s) -> util::Task<Status<>> {
    auto g = co_await h->lock();
    co_return co_await g->start(app, s);
  }(fx.handle(), holder, root.launch_spec(port)));
  ::close(fd);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with(fmt::format("引擎端口回收失败: 端口 {} 被非Orvanta进程占用", port))) << r.error();
  EXPECT_FALSE(holder->try_lock()->has_child());
}

// ---------------------------------------------------------------------------------------------

struct SweepTest : ::testing::Test {
  AppFixture fx;
  HookScope hooks{fx};
  FakeEngineRoot root;
  FakeEngineRoot elsewhere;
  void SetUp() override {
    (void)pending_reports();
    flush_pending_reports(fx.handle());  // start from an empty queue
    hooks.log->calls.clear();
    fx.state.config.with([&](core::Config& c) { c.engineDir = root.root().string(); });
  }
};

TEST_F(SweepTest, TwoOrphansAreQueuedTerminatedAndFlushedInOrder) {
  Orphan a(root.exe(), free_port(), root.env());
  Orphan b(root.exe(), free_port(), root.env({{"IGNORE_SIGTERM", "1"}}));
  Orphan outside(elsewhere.exe(), free_port(), elsewhere.env());
  auto start_a = process_start_sec(a.pid), start_b = process_start_sec(b.pid);
  ASSERT_TRUE(start_a && start_b);
  std::uint64_t client_start = std::max(*start_a, *start_b) + 1;

  log::Capture cap;
  ClockScope clock(0.02);
  fx.runtime.block_on(sweep_orphans(fx.handle(), client_start));

  EXPECT_TRUE(testing::wait_exited(a.pid));
  EXPECT_TRUE(testing::wait_exited(b.pid));
  EXPECT_FALSE(testing::wait_exited(outside.pid, std::chrono::milliseconds(50)));
  auto queued = pending_reports();
  ASSERT_EQ(queued.size(), 2u);
  for (const auto& q : queued) EXPECT_NE(q.find(root.exe().string()), std::string::npos) << q;
  EXPECT_TRUE(cap.contains(fmt::format("孤儿 PID {} TERM 后未退出，升级 SIGKILL", b.pid)));
  EXPECT_TRUE(cap.contains("启动清扫完成：命中 2 个孤儿引擎"));
  EXPECT_TRUE(hooks.log->all().empty());  // nothing is sent before the link is acknowledged

  flush_pending_reports(fx.handle());
  auto sent = hooks.log->named("error_report");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].a, "orphan_reclaimed");
  EXPECT_EQ(sent[0].b, queued[0]);
  EXPECT_EQ(sent[1].b, queued[1]);
  EXPECT_TRUE(pending_reports().empty());
  flush_pending_reports(fx.handle());
  EXPECT_EQ(hooks.log->named("error_report").size(), 2u);
}

TEST_F(SweepTest, SameSecondAndOutsideAreNotOrphans) {
  Orphan a(root.exe(), free_port(), root.env());
  auto started = process_start_sec(a.pid);
  ASSERT_TRUE(started);
  log::Capture cap;
  fx.runtime.block_on(sweep_orphans(fx.handle(), *started));  // started in the client's second
  EXPECT_TRUE(cap.contains("启动清扫：无孤儿引擎进程"));
  EXPECT_FALSE(testing::wait_exited(a.pid, std::chrono::milliseconds(50)));
  EXPECT_TRUE(pending_reports().empty());

  fx.runtime.block_on(sweep_orphans(fx.handle(), std::nullopt));
  EXPECT_TRUE(cap.contains("启动清扫放弃：无法获取进程表或自身出生时间（端口回收兜底）"));
}

TEST_F(SweepTest, DirectoriesVisited) {
  auto app = fx.handle();
  std::string def = util::path_text(core::default_bin_dir(app));
  fx.state.config.with([&](core::Config& c) { c.engineDir = def + "/"; });
  EXPECT_EQ(sweep_dirs(app), (std::vector<std::string>{def + "/"}));
  fx.state.config.with([&](core::Config& c) { c.engineDir = root.root().string(); });
  EXPECT_EQ(sweep_dirs(app), (std::vector<std::string>{root.root().string(), def}));

  // An empty directory text (or "/") never matches every engine on the machine.
  Orphan a(root.exe(), free_port(), root.env());
  auto started = process_start_sec(a.pid);
  ASSERT_TRUE(started);
  for (std::string d : {"", "/", "///"}) {
    auto found = collect_orphan_pids_before({d}, *started + 1);
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->empty()) << d;
  }
  auto found = collect_orphan_pids_before({root.root().string() + "//"}, *started + 1);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ(found->front(), (std::pair<std::uint32_t, std::string>{static_cast<std::uint32_t>(a.pid), root.exe().string()}));
  // A sibling directory whose name starts with the root's is not inside it.
  auto sibling = collect_orphan_pids_before({root.root().string().substr(0, root.root().string().size() - 1)}, *started + 1);
  ASSERT_TRUE(sibling);
  EXPECT_TRUE(sibling->empty());
}

TEST_F(SweepTest, EngineReplacedOnDiskIsStillRecognised) {
  auto port = free_port();
  Orphan a(root.exe(), port, root.env());
  fs::remove(root.exe());  // an upgrade replaced the executable
  fs::copy_file(testing::fake_llama_server_binary(), root.exe());
  auto id = process_identity(a.pid);
  EXPECT_EQ(id.exe, root.exe().string());
  EXPECT_EQ(id.cmdline, fmt::format("{} --port {}", root.exe().string(), port));
  auto started = process_start_sec(a.pid);
  ASSERT_TRUE(started);
  auto found = collect_orphan_pids_before({root.root().string()}, *started + 1);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->size(), 1u);
}

TEST(ProcessTable, AliveAndIdentity) {
  EXPECT_TRUE(process_alive(::getpid()));
  EXPECT_FALSE(process_alive(0x7ffffff0));
  EXPECT_EQ(process_identity(0x7ffffff0), ProcessIdentity{});
  EXPECT_EQ(process_identity(::getpid()).exe, self_exe());
}

}  // namespace
}  // namespace orvanta::engine
