// Where an engine runs and what it inherits: never the client's working folder (a folder others
// may write, where a loader looks for libraries), and none of the search paths of the client's
// environment that could lead it anywhere else.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/child.hpp"
#include "engine/port_reclaim.hpp"
#include "engine/process.hpp"
#include "engine/rapidocr.hpp"
#include "engine/run_once.hpp"
#include "engine/sd.hpp"
#include "engine_support.hpp"
#include "fakes/media_fixture.hpp"
#include "fakes/temp_dir.hpp"
#include "util/fs.hpp"

namespace orvanta::engine {
namespace {

namespace fs = std::filesystem;
using testing::AppFixture;
using testing::FakeEngineRoot;
using testing::FakeMediaRoot;
using testing::TempDir;
using testing::wait_until;
using namespace std::chrono_literals;

using Env = std::vector<std::pair<std::string, std::string>>;

// The names the client never passes on from its own environment.
constexpr const char* kSearchPaths[] = {"LD_LIBRARY_PATH", "LD_PRELOAD", "PYTHONPATH", "PYTHONHOME", "PYTHONSTARTUP"};

TEST(ChildEnvironment, InheritedSearchPathsAndEntriesOutsideAbsolutePathsAreLeftOut) {
  struct Case {
    const char* name;
    std::vector<std::string> inherited;
    Env additions;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"search paths of the loader and of Python",
       {"HOME=/home/u", "LD_LIBRARY_PATH=/opt/lib", "LD_PRELOAD=/tmp/x.so", "PYTHONPATH=/tmp", "PYTHONHOME=/tmp/py",
        "PYTHONSTARTUP=/tmp/s.py", "LANG=C.UTF-8"},
       {},
       {"HOME=/home/u", "LANG=C.UTF-8"}},
      {"empty and relative entries of a path list",
       {"PATH=:/usr/bin::bin:./x:/bin:", "MANPATH=/usr/man:", "XDG_DATA_DIRS=share:/usr/share"},
       {},
       {"PATH=/usr/bin:/bin", "MANPATH=/usr/man", "XDG_DATA_DIRS=/usr/share"}},
      {"a list with nothing absolute goes",
       {"PATH=", "GI_TYPELIB_PATH=:", "CLASSPATH=lib:."},
       {},
       {}},
      {"other variables stay as they are",
       {"GREETING=a::b", "EMPTY=", "PATHS_NOTE=x::y", "NOEQUALS"},
       {},
       {"GREETING=a::b", "EMPTY=", "PATHS_NOTE=x::y", "NOEQUALS"}},
      {"the client's own additions are kept, their lists cleaned too",
       {"PYTHONPATH=/tmp/planted", "LD_LIBRARY_PATH=/tmp/lib", "PATH=/usr/bin"},
       {{"PYTHONPATH", "/opt/engine/py"}, {"LD_LIBRARY_PATH", "/opt/engine::lib"}, {"PATH", "/opt/engine/bin"}},
       {"PYTHONPATH=/opt/engine/py", "LD_LIBRARY_PATH=/opt/engine", "PATH=/opt/engine/bin"}},
      {"of a name added twice the last stands",
       {"A=inherited"},
       {{"A", "first"}, {"B", "only"}, {"A", "last"}},
       {"B=only", "A=last"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<const char*> inherited;
    for (const auto& kv : c.inherited) inherited.push_back(kv.c_str());
    inherited.push_back(nullptr);
    EXPECT_EQ(child_environment(inherited.data(), c.additions), c.want);
  }
}

// A spawn without a checked program does not run a path that only the working folder gives a
// meaning.
TEST(ChildEnvironment, AProgramNamedByARelativePathIsNotRun) {
  AppFixture fx;
  SpawnOptions o;
  o.exe = "bin/true";
  auto c = ChildProcess::spawn(fx.runtime.executor(), o);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error(), "可执行文件路径不是绝对路径: bin/true");
}

// The test process as a client started from a folder every user may write (as /tmp is), with
// search paths in its environment; both are put back afterwards. Each test is a process of its
// own, and this is made before the runtime's threads start and undone after they end.
class ForeignPlace {
 public:
  ForeignPlace() {
    fs::permissions(dir_.path(), fs::perms(01777));
    before_ = fs::current_path();
    fs::current_path(dir_.path());
    const char* path = std::getenv("PATH");
    path_ = path ? path : "/usr/bin:/bin";
    set("PATH", ":" + path_ + "::bin");
    set("XDG_DATA_DIRS", "/usr/share:share:");
    // Values a child takes for nothing: only their presence is looked for.
    set("LD_LIBRARY_PATH", ":");
    set("LD_PRELOAD", "");
    set("PYTHONPATH", "");
    set("PYTHONHOME", "");
    set("PYTHONSTARTUP", (dir_.path() / "startup.py").string());
  }
  ~ForeignPlace() {
    fs::current_path(before_);
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  ForeignPlace(const ForeignPlace&) = delete;
  ForeignPlace& operator=(const ForeignPlace&) = delete;

  // The test's own PATH, which the child should see without the entries added here.
  const std::string& path() const { return path_; }
  // The working folder.
  const fs::path& dir() const { return dir_.path(); }

 private:
  void set(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  TempDir dir_;
  fs::path before_;
  std::string path_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The environment a process started with, from /proc.
std::map<std::string, std::string> environment_of(pid_t pid) {
  std::map<std::string, std::string> out;
  const std::string text = util::read_file(fmt::format("/proc/{}/environ", pid)).value_or("");
  for (std::size_t from = 0; from < text.size();) {
    std::size_t end = text.find('\0', from);
    if (end == std::string::npos) end = text.size();
    const std::string kv = text.substr(from, end - from);
    const std::size_t eq = kv.find('=');
    out[kv.substr(0, eq)] = eq == std::string::npos ? "" : kv.substr(eq + 1);
    from = end + 1;
  }
  return out;
}

// The absolute entries of a path list, in order.
std::string absolute_entries(const std::string& list) {
  std::string out;
  std::size_t from = 0;
  for (;;) {
    const std::size_t end = std::min(list.find(':', from), list.size());
    const std::string entry = list.substr(from, end - from);
    if (!entry.empty() && entry[0] == '/') out += (out.empty() ? "" : ":") + entry;
    if (end == list.size()) return out;
    from = end + 1;
  }
}

struct EnginePlaceTest : ::testing::Test {
  ForeignPlace place;  // first: made before, undone after everything else
  AppFixture fx;

  // The running child's working folder is `folder`, and it started without the client's
  // search paths (but for those in `added`) and without an empty or relative path entry.
  void expect_clean(pid_t pid, const fs::path& folder, const Env& added = {}) {
    std::error_code ec;
    EXPECT_EQ(fs::read_symlink(fmt::format("/proc/{}/cwd", pid), ec), fs::canonical(folder));
    auto env = environment_of(pid);
    ASSERT_FALSE(env.empty());
    for (const char* name : kSearchPaths) {
      SCOPED_TRACE(name);
      std::optional<std::string> want;
      for (const auto& [k, v] : added)
        if (k == name) want = v;
      const auto it = env.find(name);
      EXPECT_EQ(it == env.end() ? std::nullopt : std::optional<std::string>(it->second), want);
    }
    for (const auto& [name, value] : env) {
      if (!name.ends_with("PATH") && !name.ends_with("_DIRS")) continue;
      SCOPED_TRACE(name);
      EXPECT_TRUE(!value.empty() && value == absolute_entries(value)) << value;
    }
    // The absolute entries stay. (A Python engine's PATH may have entries of its launcher's in
    // front.)
    EXPECT_TRUE(env.count("PATH") && env.at("PATH").ends_with(absolute_entries(place.path()))) << env["PATH"];
    EXPECT_EQ(env.count("XDG_DATA_DIRS") ? env.at("XDG_DATA_DIRS") : "", "/usr/share");
  }
};

// llama-server runs where its program lies; the OCR sidecar's program is the interpreter of its
// package, below its own folder.
TEST_F(EnginePlaceTest, AResidentEngineRunsInItsOwnFolderWithACleanEnvironment) {
  testing::ClockScope clock{0.2};
  FakeEngineRoot llama;
  FakeMediaRoot media;
  const fs::path ocr_dir = media.install_ocr_server();
  // A port each, held until the test ends.
  const std::uint16_t ports[] = {alloc_port(), alloc_port()};
  auto ocr = RapidOcrEngine::build_launch_spec(fx.handle(), media.root(), "ocr", ports[1]);
  ASSERT_TRUE(ocr.ok()) << ocr.error();
  ocr->ready_window = 600;  // a bound for a slow interpreter start; the wait ends at readiness
  struct Case {
    const char* name;
    LaunchSpec launch;
    fs::path folder;
  };
  const Case cases[] = {
      {"llama-server", llama.launch_spec(ports[0]), llama.root() / "llama"},
      {"rapidocr", ocr.value(), ocr_dir},
  };
  // What the client sets itself reaches the engine.
  const Env own = {{"PYTHONPATH", "/opt/engine/python"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SharedProcess holder = ProcessHolder::create(std::make_shared<std::atomic<std::uint64_t>>(0));
    LaunchSpec launch = c.launch;
    launch.env.insert(launch.env.end(), own.begin(), own.end());
    auto started = fx.runtime.block_on([](core::AppHandle app, SharedProcess h, LaunchSpec s) -> util::Task<Status<>> {
      auto g = co_await h->lock();
      co_return co_await g->start(app, s);
    }(fx.handle(), holder, launch));
    EXPECT_TRUE(started.ok()) << started.error();
    if (const auto pid = holder->try_lock()->child_pid()) expect_clean(*pid, c.folder, own);
    else ADD_FAILURE() << "no child";
    fx.runtime.block_on([](SharedProcess h) -> util::Task<void> {
      auto g = co_await h->lock();
      co_await g->stop();
    }(holder));
  }
  for (std::uint16_t p : ports) release_port(p);
}

TEST_F(EnginePlaceTest, AnEngineRunPerRequestRunsInItsOwnFolderWithACleanEnvironment) {
  FakeMediaRoot media;
  core::Config c;
  c.modelsDir = (fx.shell.root() / "models").string();
  c.engineDir = media.root().string();
  fx.state.config.set(c);
  const fs::path sd_dir = media.install_sd_cli();
  FakeMediaRoot::set_control(sd_dir, {{"sleep_s", 600}});
  fx.state.engine_params.with([](std::map<std::string, std::map<std::string, std::string>>& m) {
    m["sd"] = {{"steps", "4"}, {"cfgScale", "1.0"}, {"width", "64"}, {"height", "32"}};
  });
  auto engine = SdEngine::create(fx.handle(), {{"main", "z.gguf"}, {"vae", "vae.st"}, {"text_encoder", "te.gguf"}});
  ASSERT_TRUE(engine.ok()) << engine.error();
  SynthesisRequest rq;
  rq.model = "sd";
  rq.text = "一只猫";
  rq.timeout_secs = 300;
  std::promise<void> done;
  util::spawn_detached(fx.runtime.executor(),
                       [](std::shared_ptr<SdEngine> e, SynthesisRequest rq, std::promise<void>& p) -> util::Task<void> {
                         auto op = e->synthesize(std::move(rq));
                         (void)co_await std::move(op);
                         p.set_value();
                       }(engine.value(), std::move(rq), done));
  auto last_pid = [&] {
    auto recs = FakeMediaRoot::records(sd_dir, "argv.jsonl");
    return recs.empty() ? pid_t{-1} : recs.back()["pid"].get<pid_t>();
  };
  ASSERT_TRUE(wait_until([&] { return last_pid() > 0; }));
  expect_clean(last_pid(), sd_dir);
  run_once::end_request_children();
  EXPECT_EQ(done.get_future().wait_for(20s), std::future_status::ready);
}

// The holder of a port is asked of the system's lsof, never of one another user put in the
// folder the client was started from (PATH's empty entry).
TEST_F(EnginePlaceTest, LsofIsNotTakenFromTheClientsWorkingFolder) {
  const fs::path marker = fx.shell.root() / "planted-ran";
  std::ofstream(place.dir() / "lsof") << "#!/bin/sh\ntouch '" << marker.native() << "'\necho 4242\n";
  fs::permissions(place.dir() / "lsof", fs::perms(0755));
  const std::uint16_t port = alloc_port();
  EXPECT_NE(listener_pid(port), std::optional<std::int32_t>(4242));
  release_port(port);
  EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
}  // namespace orvanta::engine
