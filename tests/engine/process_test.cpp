// Engine children with the real fake llama-server: start, readiness, stop, termination, ports.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/folder_check.hpp"
#include "engine/audiocpp.hpp"
#include "engine/ports.hpp"
#include "engine/process.hpp"
#include "engine/run_once.hpp"
#include "engine_support.hpp"
#include "fakes/temp_dir.hpp"
#include "util/fs.hpp"

namespace orvanta::engine {
namespace {

namespace fs = std::filesystem;
using testing::AppFixture;
using testing::ClockScope;
using testing::FakeEngineRoot;

using testing::free_port;

struct ProcessTest : ::testing::Test {
  AppFixture fx;
  FakeEngineRoot root;
  // One second of readiness wait is 5 ms of real time.
  ClockScope clock{0.005};
  std::shared_ptr<std::atomic<std::uint64_t>> generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  SharedProcess holder = ProcessHolder::create(generation);

  Status<> start(const LaunchSpec& launch_spec) {
    return fx.runtime.block_on([](core::AppHandle app, SharedProcess h, LaunchSpec s) -> util::Task<Status<>> {
      auto g = co_await h->lock();
      co_return co_await g->start(app, s);
    }(fx.handle(), holder, launch_spec));
  }
  void stop() {
    fx.runtime.block_on([](SharedProcess h) -> util::Task<void> {
      auto g = co_await h->lock();
      co_await g->stop();
    }(holder));
  }
  std::shared_ptr<ChildProcess> child() { return holder->try_lock()->child(); }
  // The engine's log, in the application's data folder.
  fs::path log_path() const { return fx.shell.data_dir() / "logs" / "llama-server.log"; }

  void TearDown() override {
    if (holder) stop();
  }
};

TEST_F(ProcessTest, StartsWaitsReadyAndStops) {
  root.set_control({{"health_fail", 2}});
  auto port = free_port();
  log::Capture cap;
  auto r = start(root.launch_spec(port));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(generation->load(), 1u);
  EXPECT_EQ(root.count_requests("/health"), 3u);  // ready on the third probe
  EXPECT_TRUE(cap.contains(fmt::format("engine spawned (generation 1, port {}), waiting ready (window {}s)...", port,
                                        FakeEngineRoot::kWideReadyWindow)));
  EXPECT_TRUE(cap.contains(fmt::format("engine ready on port {}", port)));

  // The child got the launch's arguments and environment, and writes into the log file.
  auto argv = root.argv_records();
  ASSERT_EQ(argv.size(), 1u);
  EXPECT_EQ(argv[0]["argv"][4], std::to_string(port));
  EXPECT_TRUE(fs::exists(log_path()));

  // Starting again while it runs fails, changes nothing and asks nothing: the running child
  // has another start's arguments.
  auto first_child = child();
  auto again = start(root.launch_spec(port));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), kAlreadyRunningText);
  EXPECT_EQ(child(), first_child);
  EXPECT_FALSE(first_child->reaped());
  EXPECT_TRUE(cap.contains(fmt::format("engine process already running, start refused (port {})", port)));
  EXPECT_EQ(generation->load(), 1u);
  EXPECT_EQ(root.argv_records().size(), 1u);
  EXPECT_EQ(root.count_requests("/health"), 3u);

  auto c = child();
  stop();
  EXPECT_EQ(generation->load(), 2u);
  EXPECT_TRUE(c->reaped());
  EXPECT_EQ(c->exit_info()->signal, SIGKILL);
  EXPECT_FALSE(holder->try_lock()->has_child());
  EXPECT_TRUE(cap.contains("engine process stopped"));

  // A stopped engine starts again as a new child.
  ASSERT_TRUE(start(root.launch_spec(port)).ok());
  EXPECT_EQ(generation->load(), 3u);
  EXPECT_EQ(root.argv_records().size(), 2u);
}

TEST_F(ProcessTest, StopWithoutChildStillAdvancesTheGeneration) {
  log::Capture cap;
  stop();
  stop();
  EXPECT_EQ(generation->load(), 2u);
  EXPECT_FALSE(cap.contains("engine process stopped"));
}

TEST_F(ProcessTest, MissingExecutableFailsBeforeTheLogIsTouched) {
  auto launch_spec = root.launch_spec(free_port());
  launch_spec.exe = (root.root() / "nowhere" / "llama-server").string();
  auto r = start(launch_spec);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), fmt::format("引擎可执行文件不存在: {}（请先在设置中安装对应引擎运行时）", launch_spec.exe));
  EXPECT_FALSE(fs::exists(log_path().parent_path()));
  EXPECT_EQ(generation->load(), 0u);
  EXPECT_FALSE(holder->try_lock()->has_child());
}

// A model file another user put in the models folder (theirs, their link, or the user's link
// to theirs) is never handed to an engine: the start is refused before the child; the user's
// own file, and the user's link to it, start.
TEST_F(ProcessTest, AModelFileAnotherUserPutThereIsRefusedAtTheStart) {
  const fs::path models = root.root() / "models";
  fs::create_directories(models);
  const fs::path secret = root.root() / "secret";
  const fs::path theirs = root.root() / "theirs.gguf";
  std::ofstream(secret) << "the user's";
  std::ofstream(theirs) << "GGUF";
  if (!testing::give_to_other_user(theirs)) GTEST_SKIP() << "needs root to play another user";
  const fs::path m = models / "hostile-chat.gguf";
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string reason;  // empty: starts
  };
  const std::vector<Case> cases = {
      {"another user's file",
       [&] {
         std::ofstream(m) << "GGUF";
         ASSERT_TRUE(testing::give_to_other_user(m));
       },
       m.string() + " 属于其他用户"},
      {"another user's link to the user's file",
       [&] {
         fs::create_symlink(secret, m);
         ASSERT_TRUE(testing::give_to_other_user(m));
       },
       m.string() + " 是其他用户创建的符号链接"},
      {"the user's link to another user's file", [&] { fs::create_symlink(theirs, m); },
       m.string() + " 指向其他用户的文件 " + theirs.string()},
      {"the user's link to the user's file", [&] { fs::create_symlink(root.model_path(), m); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove(m, ec);
    c.make();
    auto launch_spec = root.launch_spec(free_port());
    launch_spec.args[1] = m.string();
    launch_spec.model_files = {root.model_path(), m};
    auto r = start(launch_spec);
    if (c.reason.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(root.argv_records().size(), 1u);
      stop();
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "模型文件未通过安全检查，已拒绝使用：" + c.reason);
    EXPECT_FALSE(holder->try_lock()->has_child());
    EXPECT_TRUE(root.argv_records().empty());
  }
}

// Every entry under `dir`, `dir` included, as it stands: kind and mode, owner, size, modification
// time and, for a file, its first bytes.
std::map<std::string, std::string> entries_as_they_stand(const fs::path& dir) {
  std::map<std::string, std::string> out;
  const auto add = [&](const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return;
    std::string v = fmt::format("{} {} {} {}.{}", st.st_mode, st.st_uid, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    if (S_ISREG(st.st_mode)) v += " " + util::read_file(p).value_or("<unreadable>").substr(0, 64);
    out[p.string()] = std::move(v);
  };
  add(dir);
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) add(it->path());
  return out;
}

// While the data folder is refused, neither an engine's start nor anything a start makes there (a
// per-request run's log and private folder, the speech engine's configuration) makes, renames or
// removes a thing in it, nor in whatever its name leads to: each fails with the data folder's
// own refusal, before any child. A log due for rotation stays as it is, its oldest file too.
TEST_F(ProcessTest, NothingIsWrittenIntoARefusedDataFolderAndTheStartSaysItsRefusal) {
  const bool as_root = ::geteuid() == 0;
  const auto app = fx.handle();
  const fs::path data = fx.shell.data_dir();
  const fs::path documents = fx.shell.root() / "Documents";  // the user's own folder
  const fs::path models = root.root() / "voice-models";      // the models, in the user's own folder
  fs::create_directories(models);
  for (const char* f : {"cosy.gguf", "d.wav", "d.txt"}) std::ofstream(models / f) << "x";
  const std::vector<ModelFileSpec> voice = {{"main", "cosy.gguf"}, {"voice_prompt", "d.wav"}, {"voice_transcript", "d.txt"}};
  // The logs an earlier run left where the data folder's name leads: one due for rotation.
  const auto leave_logs = [](const fs::path& folder) {
    const fs::path log = folder / "logs" / "llama-server.log";
    fs::create_directories(log.parent_path());
    std::ofstream(log) << "latest";
    fs::resize_file(log, kEngineLogRotateBytes);
    for (int n = 1; n <= 3; ++n) std::ofstream(folder / "logs" / ("llama-server.log." + std::to_string(n))) << n;
  };
  struct Case {
    const char* name;
    std::function<void()> arrange;
    fs::path looked_at;  // where the data folder's name leads
    bool needs_root = false;
  };
  const std::vector<Case> cases = {
      {"below a folder others may write",
       [&] {
         fs::create_directories(data);
         fs::permissions(data, fs::perms(0700));
         ASSERT_EQ(::chmod(fx.shell.root().c_str(), 0777), 0);
       },
       data},
      {"its name another user's link to the user's folder",
       [&] {
         fs::create_directories(documents);
         fs::permissions(documents, fs::perms(0700));
         fs::create_symlink(documents, data);
         ASSERT_TRUE(testing::give_to_other_user(data));
       },
       documents, true},
  };
  struct Write {
    const char* name;
    std::function<std::optional<std::string>()> attempt;  // the error, or nullopt
  };
  const auto error_of = [](const auto& r) { return r.ok() ? std::nullopt : std::optional<std::string>(r.error()); };
  const std::vector<Write> writes = {
      {"llama-server's start", [&] { return error_of(start(root.launch_spec(free_port()))); }},
      {"a per-request run's log", [&] { return error_of(run_once::open_engine_log(app, "sd-cpp.log")); }},
      {"the private folder", [&] { return error_of(run_once::private_dir(app)); }},
      {"the speech engine's configuration",
       [&] { return error_of(AudiocppEngine::build_launch_spec(app, root.root(), models, voice, "cosy", 8091, "cpu")); }},
  };
  for (const Case& c : cases) {
    for (const bool with_logs : {false, true}) {
      SCOPED_TRACE(fmt::format("{}{}", c.name, with_logs ? ", with logs due for rotation" : ""));
      if (c.needs_root && !as_root) continue;
      ::chmod(fx.shell.root().c_str(), 0700);
      std::error_code ec;
      fs::remove_all(data, ec);
      fs::remove_all(documents, ec);
      c.arrange();
      if (with_logs) leave_logs(c.looked_at);
      const auto refusal = core::data_folder_refusal(app);
      ASSERT_TRUE(refusal);
      ASSERT_TRUE(refusal->text.starts_with("数据目录 " + data.string() + " 不安全：")) << refusal->text;
      const auto before = entries_as_they_stand(c.looked_at);
      for (const Write& w : writes) {
        SCOPED_TRACE(w.name);
        EXPECT_EQ(w.attempt(), refusal->text);
        EXPECT_EQ(entries_as_they_stand(c.looked_at), before);
      }
      EXPECT_TRUE(root.argv_records().empty());
      EXPECT_FALSE(holder->try_lock()->has_child());
    }
  }
  ::chmod(fx.shell.root().c_str(), 0700);

  // A data folder that cannot be resolved: the start says so, and nothing starts.
  fx.shell.set_dirs_unresolvable(true);
  auto r = start(root.launch_spec(free_port()));
  fx.shell.set_dirs_unresolvable(false);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().starts_with("无法获取应用数据目录: ")) << r.error();
  EXPECT_TRUE(root.argv_records().empty());
}

TEST_F(ProcessTest, ExecutableThatCannotRunFailsTheSpawn) {
  // The system's reason reaches the page, in Chinese.
  struct Case {
    const char* name;
    fs::perms perms;
    const char* reason;
  };
  const Case cases[] = {
      {"not-exec", fs::perms::owner_read | fs::perms::owner_write, "没有权限"},
      {"not-a-program", fs::perms::owner_all, "不是可执行文件"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto launch_spec = root.launch_spec(free_port());
    fs::path exe = root.root() / c.name;
    std::ofstream(exe) << "data";
    fs::permissions(exe, c.perms);
    launch_spec.exe = exe.string();
    auto r = start(launch_spec);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), fmt::format("启动引擎进程失败（{}）: {}", launch_spec.exe, c.reason));
    EXPECT_EQ(generation->load(), 0u);
  }
}

// Virtual time whose first wait does not end before the fake listens on `port`, so a probe
// window cannot run out before the child could answer a single probe.
class ListeningGateClock final : public util::Clock {
 public:
  ListeningGateClock(std::shared_ptr<util::TestClock> inner, std::uint16_t port) : inner_(std::move(inner)), port_(port) {}
  steady_point now() const override { return inner_->now(); }
  system_point system_now() const override { return inner_->system_now(); }
  util::Task<void> sleep(std::chrono::steady_clock::duration d) override {
    if (!open_.load()) {
      std::uint16_t port = port_;
      auto wait = util::run_blocking([port] { return testing::wait_listening(port, std::chrono::seconds(30)); });
      open_.store(co_await std::move(wait));
    }
    auto sl = inner_->sleep(d);
    co_await std::move(sl);
  }

 private:
  std::shared_ptr<util::TestClock> inner_;
  std::uint16_t port_;
  std::atomic<bool> open_{false};
};

TEST_F(ProcessTest, NeverReadyFailsAfterTheWindowAndKeepsTheChild) {
  root.set_control({{"health_fail", -1}});
  auto port = free_port();
  util::set_clock(std::make_shared<ListeningGateClock>(clock.clock, port));
  auto r = start(root.launch_spec(port, 5, {{"HEALTH_COUNT_FILE", root.health_count_file().string()}}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), fmt::format("引擎 5s 内未就绪（http://127.0.0.1:{}/health）", port));
  EXPECT_LE(root.count_requests("/health"), 5u);  // attempts made before it listened are not seen
  // The window was spent probing: the listening child answered at least one probe, and no more
  // probes than the window has seconds.
  EXPECT_GE(root.health_answers(), 1u);
  EXPECT_LE(root.health_answers(), 5u);
  ASSERT_TRUE(child());
  EXPECT_EQ(child()->try_status(), ChildStatus::Running);
  EXPECT_EQ(generation->load(), 1u);
}

// Environment additions apply in order: a name given twice takes its last value, and an
// addition replaces the inherited variable of that name.
TEST_F(ProcessTest, LaterEnvironmentEntryOfTheSameNameWins) {
  // printenv reads the environment the way every C program does (the first entry of a name).
  const fs::path out = root.root() / "env.txt";
  ::setenv("ORVANTA_TEST_INHERITED", "inherited", 1);
  int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  SpawnOptions o;
  o.exe = "/usr/bin/printenv";
  o.args = {"A", "B", "ORVANTA_TEST_INHERITED"};
  o.env = {{"A", "first"}, {"B", "only"}, {"A", "second"}, {"ORVANTA_TEST_INHERITED", "x"}, {"A", "last"}};
  o.stdout_fd = fd;
  auto c = ChildProcess::spawn(fx.runtime.executor(), o);
  ::close(fd);
  ::unsetenv("ORVANTA_TEST_INHERITED");
  ASSERT_TRUE(c.ok()) << c.error();
  auto info = fx.runtime.block_on(c.value()->wait());
  EXPECT_EQ(info.code, 0);
  std::ifstream in(out);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "last\nonly\nx\n");
}

TEST_F(ProcessTest, ZeroWindowSpawnsAndFailsAtOnce) {
  auto port = free_port();
  auto r = start(root.launch_spec(port, 0));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), fmt::format("引擎 0s 内未就绪（http://127.0.0.1:{}/health）", port));
  EXPECT_TRUE(child());
  EXPECT_EQ(root.count_requests("/health"), 0u);
}

TEST_F(ProcessTest, ChildExitingDuringTheWaitFailsAtOnce) {
  root.set_control({{"health_fail", -1}});
  auto r = start(root.launch_spec(free_port(), 900, {{"EXIT_AFTER_MS", "50"}, {"EXIT_CODE", "3"}}));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "引擎进程在就绪前已退出（退出码 3）");
  // Its last words are in the log by the time the failure is told.
  EXPECT_NE(util::read_file(log_path()).value().find("fake llama-server: exiting after 50 ms"), std::string::npos);

  // A launch that says what it asked is named by it, with the log to read.
  auto asked = root.launch_spec(free_port(), 900, {{"EXIT_AFTER_MS", "0"}, {"EXIT_CODE", "4"}});
  asked.asked = "模型 m，上下文 4096（2 个并发 × 2048）";
  r = start(asked);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "引擎进程在就绪前已退出（退出码 4），启动所请求: 模型 m，上下文 4096（2 个并发 × 2048）（详见 llama-server.log）");
  // A start after the death spawns a new child, without waiting for a stop.
  root.set_control({});
  ASSERT_TRUE(start(root.launch_spec(free_port())).ok());
  EXPECT_EQ(generation->load(), 3u);
}

// The first chatter line of a log file, or -1.
long long first_chatter(const fs::path& p) {
  std::ifstream in(p);
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("chatter ", 0) == 0) return std::atoll(line.c_str() + 8);
  return -1;
}

// An engine that prints without end never takes more than the log's four files of 10 MiB: the
// log is rotated while the engine writes, not only when the next one starts.
TEST_F(ProcessTest, AnEngineThatPrintsWithoutEndKeepsItsLogWithinItsSize) {
  const fs::path log = log_path();
  auto gen = [&](int n) { return fs::path(log.native() + "." + std::to_string(n)); };
  ASSERT_TRUE(start(root.launch_spec(free_port(), FakeEngineRoot::kWideReadyWindow, {{"CHATTER", "1"}})).ok());
  // A line is about 115 bytes: once the oldest file kept starts past line 100,000, more than
  // four files' worth was written and the oldest dropped at least once.
  ASSERT_TRUE(testing::wait_until([&] { return first_chatter(gen(3)) >= 100'000; }));
  std::uintmax_t total = 0;
  for (const fs::path& p : {log, gen(1), gen(2), gen(3)}) {
    std::error_code ec;
    const auto size = fs::file_size(p, ec);
    ASSERT_FALSE(ec) << p;
    EXPECT_LE(size, kEngineLogRotateBytes) << p;
    total += size;
  }
  EXPECT_FALSE(fs::exists(gen(4)));
  EXPECT_LE(total, 4 * kEngineLogRotateBytes);
  // The generations follow each other: each older file's first line comes before the newer's.
  EXPECT_LT(first_chatter(gen(3)), first_chatter(gen(2)));
  EXPECT_LT(first_chatter(gen(2)), first_chatter(gen(1)));
}

TEST_F(ProcessTest, ReleaseAndExitTerminationSendSigterm) {
  auto port = free_port();
  ASSERT_TRUE(start(root.launch_spec(port)).ok());
  auto c = child();
  pid_t pid = c->pid();
  holder.reset();  // the last holder goes: SIGTERM, no wait, generation unchanged
  EXPECT_EQ(generation->load(), 1u);
  auto info = fx.runtime.block_on(c->wait());
  EXPECT_TRUE(info.signaled);
  EXPECT_EQ(info.signal, SIGTERM);
  EXPECT_FALSE(ChildProcess::is_own_live_child(pid));

  holder = ProcessHolder::create(generation);
  ASSERT_TRUE(start(root.launch_spec(port)).ok());
  c = child();
  log::Capture cap;
  holder->try_lock()->terminate_sync();
  EXPECT_EQ(generation->load(), 3u);
  EXPECT_FALSE(holder->try_lock()->has_child());
  EXPECT_TRUE(cap.contains(fmt::format("engine terminated synchronously on exit, pid={}", c->pid())));
  EXPECT_EQ(fx.runtime.block_on(c->wait()).signal, SIGTERM);
}

TEST_F(ProcessTest, ExitHandlingLeavesLockedHolders) {
  auto app = fx.handle();
  auto a = testing::bare_instance("a", EngineType::LlamaCpp, free_port());
  auto b = testing::bare_instance("b", EngineType::LlamaCpp, 0);
  auto start_on = [&](const InstancePtr& inst, std::uint16_t port) {
    return fx.runtime.block_on([](core::AppHandle app, SharedProcess h, LaunchSpec s) -> util::Task<Status<>> {
      auto g = co_await h->lock();
      co_return co_await g->start(app, s);
    }(fx.handle(), inst->process, root.launch_spec(port)));
  };
  ASSERT_TRUE(start_on(a, a->port).ok());
  b->port = free_port();
  ASSERT_TRUE(start_on(b, b->port).ok());
  ASSERT_TRUE(registry_insert(app, a).ok());
  ASSERT_TRUE(registry_insert(app, b).ok());
  auto child_a = a->process->try_lock()->child();
  auto child_b = b->process->try_lock()->child();

  {
    auto held = b->process->try_lock();  // b is busy (a start or stop in progress)
    terminate_all_unlocked(fx.state);
  }
  EXPECT_EQ(fx.runtime.block_on(child_a->wait()).signal, SIGTERM);
  EXPECT_EQ(child_b->try_status(), ChildStatus::Running);
  EXPECT_TRUE(b->process->try_lock()->has_child());
  fx.runtime.block_on([](SharedProcess h) -> util::Task<void> {
    auto g = co_await h->lock();
    co_await g->stop();
  }(b->process));
}

TEST(Ports, AllocSkipsBoundAndReservedPorts) {
  std::uint16_t first = alloc_port();
  ASSERT_NE(first, 0);
  // While the first is handed out (a load in flight), nobody else gets it.
  std::uint16_t second = alloc_port();
  EXPECT_NE(second, first);
  {
    PortClaim claim(first);  // an instance was built on it
    release_port(first);     // a stray release does not free a claimed port
    EXPECT_TRUE(port_reserved(first));
    std::uint16_t third = alloc_port();
    EXPECT_NE(third, first);
    EXPECT_NE(third, second);
    release_port(third);
  }
  EXPECT_FALSE(port_reserved(first));
  release_port(second);

  // A port held by a listener is skipped.
  auto [fd, held] = testing::listen_on_free_port();
  ASSERT_GE(fd, 0);
  for (int i = 0; i < 3; ++i) {
    std::uint16_t next = alloc_port();
    EXPECT_NE(next, held);
    release_port(next);
  }
  ::close(fd);
}

// A port is free only when an engine could bind it, whichever of the reuse options it sets:
// the closed end of an old connection, or a socket bound with SO_REUSEADDR but not listening,
// keeps a server that binds with SO_REUSEPORT off it. Such ports are never handed out.
TEST(Ports, APortHeldByAnySocketIsNotFree) {
  const std::uint16_t closed = alloc_port();
  ASSERT_TRUE(testing::leave_closed_connection_on(closed));
  EXPECT_FALSE(can_bind(closed));

  const std::uint16_t bound = alloc_port();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(bound);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_FALSE(can_bind(bound));

  release_port(closed);
  release_port(bound);
  // Every port of the range that is handed out, but not these two.
  std::vector<std::uint16_t> handed;
  while (const std::uint16_t p = alloc_port()) handed.push_back(p);
  EXPECT_FALSE(handed.empty());
  for (auto p : handed) {
    EXPECT_NE(p, closed);
    EXPECT_NE(p, bound);
    release_port(p);
  }
  ::close(fd);
}

TEST(Ports, PendingReservationExpires) {
  ClockScope clock;
  std::uint16_t p = alloc_port();
  EXPECT_TRUE(port_reserved(p));
  clock.clock->advance(kPendingReservation);
  EXPECT_FALSE(port_reserved(p));
}

}  // namespace
}  // namespace orvanta::engine
