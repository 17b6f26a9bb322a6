// Engine programs run only from where nobody but the user (or root) can have put or changed
// them: the folders on the way to the engine root, the root, the folders below it and the
// program itself, reached without leaving the root; and what starts is what was checked.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "engine/child.hpp"
#include "engine/exe_trust.hpp"
#include "engine/process.hpp"
#include "engine_support.hpp"
#include "util/fs.hpp"

namespace orvanta::engine {
namespace {

namespace fs = std::filesystem;
using testing::AppFixture;
using testing::FakeEngineRoot;

constexpr std::string_view kRefused = "引擎程序未通过安全检查，已拒绝运行：";

// above/engines/llama/llama-server, every folder 0755 and the program 0755; a sound program
// "outside/llama-server" beside the root.
struct TrustTree {
  testing::TempDir tmp;
  fs::path above = tmp.path() / "above";
  fs::path root = above / "engines";
  fs::path exe = root / "llama" / "llama-server";
  fs::path outside = above / "outside" / "llama-server";

  TrustTree() {
    for (const fs::path& d : {root / "llama", root / "real", outside.parent_path()}) fs::create_directories(d);
    for (const fs::path& f : {exe, root / "real" / "llama-server", outside}) std::ofstream(f) << "#!/bin/sh\n";
    for (const fs::path& p : {above, root, root / "llama", root / "real", outside.parent_path(), exe,
                              root / "real" / "llama-server", outside})
      fs::permissions(p, fs::perms(0755));
  }
  // The resolved root, as the refusals name the entries below it.
  fs::path real_root() const { return fs::canonical(root); }
  void link_exe(const fs::path& target) const {
    fs::remove(exe);
    fs::create_symlink(target, exe);
  }
  void link_folder(const fs::path& target) const {
    fs::remove_all(root / "llama");
    fs::create_directory_symlink(target, root / "llama");
  }
};

TEST(ExeTrust, OnlyProgramsNobodyElseCanChangeMayRun) {
  struct Case {
    const char* name;
    std::function<void(const TrustTree&)> arrange;
    // The refusal after kRefused; empty when the program may run.
    std::function<std::string(const TrustTree&)> refusal;
  };
  auto writable = [](const fs::path& p) { return p.native() + " 可被同组或其他用户写入"; };
  auto open_on_the_way = [](const fs::path& p) { return "引擎目录所在路径上的 " + p.native() + " 可被同组或其他用户写入"; };
  auto above_open = [&](const TrustTree& t) { return open_on_the_way(fs::canonical(t.above)); };
  const Case cases[] = {
      {"a sound tree", [](const TrustTree&) {}, nullptr},
      {"root 0777", [](const TrustTree& t) { fs::permissions(t.root, fs::perms(0777)); },
       [&](const TrustTree& t) { return writable(t.real_root()); }},
      {"root 1777", [](const TrustTree& t) { fs::permissions(t.root, fs::perms(01777)); },
       [&](const TrustTree& t) { return writable(t.real_root()); }},
      {"folder 0777", [](const TrustTree& t) { fs::permissions(t.root / "llama", fs::perms(0777)); },
       [&](const TrustTree& t) { return writable(t.real_root() / "llama"); }},
      {"folder 1777", [](const TrustTree& t) { fs::permissions(t.root / "llama", fs::perms(01777)); },
       [&](const TrustTree& t) { return writable(t.real_root() / "llama"); }},
      {"group-writable folder", [](const TrustTree& t) { fs::permissions(t.root / "llama", fs::perms(0775)); },
       [&](const TrustTree& t) { return writable(t.real_root() / "llama"); }},
      {"group-writable program", [](const TrustTree& t) { fs::permissions(t.exe, fs::perms(0775)); },
       [&](const TrustTree& t) { return writable(t.real_root() / "llama" / "llama-server"); }},
      {"others-writable program", [](const TrustTree& t) { fs::permissions(t.exe, fs::perms(0757)); },
       [&](const TrustTree& t) { return writable(t.real_root() / "llama" / "llama-server"); }},
      // Sticky and root's, as /tmp: nobody else can move the root away. The tests' user owns
      // the folder, so it is root's only when they run as root.
      {"an open folder above the root", [](const TrustTree& t) { fs::permissions(t.above, fs::perms(01777)); },
       ::geteuid() == 0 ? nullptr : std::function<std::string(const TrustTree&)>(above_open)},
      {"a folder above the root open to all", [](const TrustTree& t) { fs::permissions(t.above, fs::perms(0777)); },
       above_open},
      {"a group-writable folder above the root", [](const TrustTree& t) { fs::permissions(t.above, fs::perms(0775)); },
       above_open},
      {"an open folder two levels above the root",
       [](const TrustTree& t) { fs::permissions(t.tmp.path(), fs::perms(0777)); },
       [&](const TrustTree& t) { return open_on_the_way(fs::canonical(t.tmp.path())); }},
      {"a root reached by a link into an open folder",
       [](const TrustTree& t) {
         fs::create_directory(t.above / "open");
         fs::rename(t.root, t.above / "open" / "engines");
         fs::permissions(t.above / "open", fs::perms(0777));
         fs::create_directory_symlink("open/engines", t.root);
       },
       [&](const TrustTree& t) { return open_on_the_way(fs::canonical(t.above / "open")); }},
      {"a link to a program outside", [](const TrustTree& t) { t.link_exe(t.outside); },
       [](const TrustTree& t) {
         return (t.real_root() / "llama" / "llama-server").native() + " 指向引擎目录 " + t.root.native() + " 之外";
       }},
      {"a relative link to a folder outside", [](const TrustTree& t) { t.link_folder("../outside"); },
       [](const TrustTree& t) { return t.exe.native() + " 指向引擎目录 " + t.root.native() + " 之外"; }},
      {"a link out of the root and back in", [](const TrustTree& t) { t.link_folder("../../above/engines/real"); },
       [](const TrustTree& t) { return t.exe.native() + " 指向引擎目录 " + t.root.native() + " 之外"; }},
      {"a relative link inside the root", [](const TrustTree& t) { t.link_exe("../real/llama-server"); }, nullptr},
      {"an absolute link inside the root", [](const TrustTree& t) { t.link_folder(t.root / "real"); }, nullptr},
      {"a link to an open folder inside the root",
       [](const TrustTree& t) {
         t.link_folder("real");
         fs::permissions(t.root / "real", fs::perms(0777));
       },
       [&](const TrustTree& t) { return writable(t.real_root() / "real"); }},
      {"no program there yet", [](const TrustTree& t) { fs::remove(t.exe); }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrustTree t;
    c.arrange(t);
    log::Capture cap;
    auto r = check_engine_executable(t.exe, t.root);
    if (!c.refusal) {
      EXPECT_TRUE(r.ok()) << r.error();
      EXPECT_FALSE(cap.contains("engine executable refused"));
      continue;
    }
    if (r.ok()) {
      ADD_FAILURE() << "the program may run";
      continue;
    }
    EXPECT_EQ(r.error(), std::string(kRefused) + c.refusal(t));
    EXPECT_TRUE(cap.contains("engine executable refused: " + t.exe.native() + ": "));
  }
}

// What the engine runs or loads beside its program (a script, the modules it imports, libraries)
// is judged as the program is: every entry under the engine's own folder, at any depth.
TEST(ExeTrust, EverythingUnderTheEnginesFolderIsJudged) {
  struct Case {
    const char* name;
    std::function<void(const TrustTree&)> arrange;
    // The refusal after kRefused; empty when the program may run.
    std::function<std::string(const TrustTree&)> refusal;
  };
  auto in_folder = [](const TrustTree& t, const fs::path& rel) { return t.real_root() / "llama" / rel; };
  auto put = [](const fs::path& p, int mode) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "import os\n";
    fs::permissions(p, fs::perms(mode));
  };
  // An open folder outside the engine's, as /tmp is.
  auto open_outside = [](const TrustTree& t) {
    fs::create_directories(t.above / "open");
    std::ofstream(t.above / "open" / "lib.so") << "ELF";
    fs::permissions(t.above / "open", fs::perms(01777));
    return t.above / "open" / "lib.so";
  };
  const Case cases[] = {
      {"a script and modules the user's", [&](const TrustTree& t) { put(t.root / "llama" / "lib" / "site" / "m.py", 0644); },
       nullptr},
      {"a 0666 script beside the program", [&](const TrustTree& t) { put(t.root / "llama" / "ocr_server.py", 0666); },
       [&](const TrustTree& t) { return in_folder(t, "ocr_server.py").native() + " 可被同组或其他用户写入"; }},
      {"a group-writable module deep down",
       [&](const TrustTree& t) { put(t.root / "llama" / "python" / "lib" / "site" / "m.py", 0664); },
       [&](const TrustTree& t) { return in_folder(t, "python/lib/site/m.py").native() + " 可被同组或其他用户写入"; }},
      {"an open folder deep down",
       [&](const TrustTree& t) {
         put(t.root / "llama" / "python" / "lib" / "m.py", 0644);
         fs::permissions(t.root / "llama" / "python" / "lib", fs::perms(01777));
       },
       [&](const TrustTree& t) { return in_folder(t, "python/lib").native() + " 可被同组或其他用户写入"; }},
      {"a relative link inside", [](const TrustTree& t) { fs::create_symlink("llama-server", t.root / "llama" / "alias"); },
       nullptr},
      {"a link to a system library", [](const TrustTree& t) { fs::create_symlink("/bin/sh", t.root / "llama" / "sh"); },
       nullptr},
      {"a dangling link out", [](const TrustTree& t) { fs::create_symlink("/nonexistent/x", t.root / "llama" / "x"); },
       nullptr},
      {"a link out into an open folder",
       [&](const TrustTree& t) { fs::create_symlink(open_outside(t), t.root / "llama" / "lib.so"); },
       [&](const TrustTree& t) {
         return in_folder(t, "lib.so").native() + " 指向引擎目录之外，其中 " +
                (fs::canonical(t.above) / "open").native() + " 可被同组或其他用户写入";
       }},
      {"a relative link out into an open folder",
       [&](const TrustTree& t) {
         open_outside(t);
         fs::create_symlink("../../open/lib.so", t.root / "llama" / "lib.so");
       },
       [&](const TrustTree& t) {
         return in_folder(t, "lib.so").native() + " 指向引擎目录之外，其中 " +
                (fs::canonical(t.above) / "open").native() + " 可被同组或其他用户写入";
       }},
      {"another engine's open file", [&](const TrustTree& t) { put(t.root / "real" / "x.py", 0666); }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrustTree t;
    c.arrange(t);
    auto r = check_engine_executable(t.exe, t.root);
    if (!c.refusal) {
      EXPECT_TRUE(r.ok()) << r.error();
      continue;
    }
    if (r.ok()) {
      ADD_FAILURE() << "the program may run";
      continue;
    }
    EXPECT_EQ(r.error(), std::string(kRefused) + c.refusal(t));
  }
  // Entries of another user's, a link of theirs above all.
  if (::geteuid() != 0) return;
  for (const char* what : {"file", "link"}) {
    SCOPED_TRACE(what);
    TrustTree t;
    const fs::path p = t.root / "llama" / "m.py";
    if (std::string_view(what) == "file") put(p, 0644);
    else fs::create_symlink("llama-server", p);
    ASSERT_TRUE(testing::give_to_other_user(p));
    auto r = check_engine_executable(t.exe, t.root);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), std::string(kRefused) + in_folder(t, "m.py").native() + " 不属于当前用户或 root");
  }
}

TEST(ExeTrust, TheProgramMustLieInsideTheRoot) {
  TrustTree t;
  auto r = check_engine_executable(t.outside, t.root);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), std::string(kRefused) + t.outside.native() + " 不在引擎目录 " + t.root.native() + " 之内");
  // The file system's root stands for an empty one: a system program passes.
  EXPECT_TRUE(check_engine_executable("/bin/sh", "").ok());
}

TEST(ExeTrust, EntriesOfAnotherUserAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  struct Case {
    const char* name;
    // Arranges the tree; gives the entry to hand to another user and the root to check with.
    std::function<std::pair<fs::path, fs::path>(const TrustTree&)> arrange;
    // The refusal after kRefused.
    std::function<std::string(const TrustTree&)> refusal;
  };
  const std::string not_ours = " 不属于当前用户或 root";
  const Case cases[] = {
      {"the program", [](const TrustTree& t) { return std::pair{t.exe, t.root}; },
       [&](const TrustTree& t) { return (t.real_root() / "llama" / "llama-server").native() + not_ours; }},
      {"a folder below the root", [](const TrustTree& t) { return std::pair{t.root / "llama", t.root}; },
       [&](const TrustTree& t) { return (t.real_root() / "llama").native() + not_ours; }},
      {"a folder above the root", [](const TrustTree& t) { return std::pair{t.above, t.root}; },
       [&](const TrustTree& t) { return "引擎目录所在路径上的 " + fs::canonical(t.above).native() + not_ours; }},
      // In a sticky folder the owner of a link may put another in its place.
      {"a link to the root in a sticky folder",
       [](const TrustTree& t) {
         fs::create_directory(t.above / "shared");
         fs::permissions(t.above / "shared", fs::perms(01777));
         fs::create_directory_symlink("../engines", t.above / "shared" / "engines");
         return std::pair{t.above / "shared" / "engines", t.above / "shared" / "engines"};
       },
       [&](const TrustTree& t) {
         return "引擎目录所在路径上的 " + (fs::canonical(t.above) / "shared" / "engines").native() + not_ours;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TrustTree t;
    const auto [given, root] = c.arrange(t);
    ASSERT_EQ(::lchown(given.c_str(), 65534, 65534), 0);
    auto r = check_engine_executable(root / "llama" / "llama-server", root);
    if (r.ok()) {
      ADD_FAILURE() << "the program may run";
      continue;
    }
    EXPECT_EQ(r.error(), std::string(kRefused) + c.refusal(t));
  }
}

// A program the check passed, a script or a binary, then the root moved away and another put in
// its place by the time it starts: the checked program runs, with its path as argv[0], and a
// script finds what lies beside it.
TEST(ExeTrust, WhatStartsIsTheProgramThatWasChecked) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> install;
    std::vector<std::string> args;
    std::string output;  // with {exe} for the path started
  };
  auto script = [](std::string_view body) {
    return [body = std::string(body)](const fs::path& exe) {
      std::ofstream(exe) << "#!/bin/sh\n" << body;
      std::ofstream(exe.parent_path() / "beside") << "beside the checked program\n";
    };
  };
  const Case cases[] = {
      {"a script", script("echo \"checked $*\"\ncat \"${0%/*}/beside\"\n"), {"a", "b"},
       "checked a b\nbeside the checked program\n"},
      {"a binary", [](const fs::path& exe) { fs::copy_file("/bin/sh", exe, fs::copy_options::overwrite_existing); },
       {"-c", "echo checked $0"}, "checked {exe}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppFixture fx;
    TrustTree t;
    c.install(t.exe);
    fs::permissions(t.exe, fs::perms(0755));
    auto checked = check_engine_executable(t.exe, t.root);
    ASSERT_TRUE(checked.ok()) << checked.error();
    ASSERT_TRUE(checked->found());

    fs::rename(t.root, t.above / "moved");
    fs::create_directories(t.exe.parent_path());
    std::ofstream(t.exe) << "#!/bin/sh\necho planted\n";
    std::ofstream(t.exe.parent_path() / "beside") << "planted beside\n";
    fs::permissions(t.exe, fs::perms(0755));

    const fs::path out_path = t.tmp.path() / "out";
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(out, 0);
    SpawnOptions opts{t.exe.native(), c.args, {}, out, -1, &checked.value()};
    auto child = ChildProcess::spawn(fx.runtime.executor(), opts);
    ::close(out);
    ASSERT_TRUE(child.ok()) << child.error();
    const ExitInfo info = fx.runtime.block_on(child.value()->wait());
    EXPECT_EQ(info, ExitInfo{});
    std::string want = c.output;
    if (auto at = want.find("{exe}"); at != std::string::npos) want.replace(at, 5, t.exe.native());
    EXPECT_EQ(util::read_file(out_path).value_or(""), want);
  }
}

// Nothing at the path when checked: what is put there afterwards does not run.
TEST(ExeTrust, AProgramMissingAtTheCheckIsNotStartedLater) {
  AppFixture fx;
  TrustTree t;
  fs::remove(t.exe);
  auto checked = check_engine_executable(t.exe, t.root);
  ASSERT_TRUE(checked.ok()) << checked.error();
  EXPECT_FALSE(checked->found());
  std::ofstream(t.exe) << "#!/bin/sh\n";
  fs::permissions(t.exe, fs::perms(0755));
  SpawnOptions opts{t.exe.native(), {}, {}, -1, -1, &checked.value()};
  auto child = ChildProcess::spawn(fx.runtime.executor(), opts);
  ASSERT_FALSE(child.ok());
  EXPECT_EQ(child.error(), "文件或目录不存在");
}

// The check stands before the spawn of every resident engine: nothing starts, and the refusal
// is the start's error.
TEST(ExeTrust, AnEngineStartIsRefusedBeforeAnythingRuns) {
  struct Case {
    const char* name;
    std::function<void(const FakeEngineRoot&)> arrange;
    bool starts;
  };
  const Case cases[] = {
      {"a sound root", [](const FakeEngineRoot&) {}, true},
      {"root 1777", [](const FakeEngineRoot& r) { fs::permissions(r.root(), fs::perms(01777)); }, false},
      {"folder 0777", [](const FakeEngineRoot& r) { fs::permissions(r.root() / "llama", fs::perms(0777)); }, false},
      {"group-writable program", [](const FakeEngineRoot& r) { fs::permissions(r.exe(), fs::perms(0775)); }, false},
      {"a link out of the root",
       [](const FakeEngineRoot& r) {
         fs::remove(r.exe());
         fs::create_symlink(testing::fake_llama_server_binary(), r.exe());
       },
       false},
      {"a script beside the program others can write",
       [](const FakeEngineRoot& r) {
         std::ofstream(r.root() / "llama" / "server.py") << "import os\n";
         fs::permissions(r.root() / "llama" / "server.py", fs::perms(0666));
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppFixture fx;
    FakeEngineRoot root;
    c.arrange(root);
    auto holder = ProcessHolder::create(nullptr);
    log::Capture cap;
    auto r = fx.runtime.block_on([](core::AppHandle app, SharedProcess h, LaunchSpec s) -> util::Task<Status<>> {
      auto g = co_await h->lock();
      auto op = g->start(app, s);
      co_return co_await std::move(op);
    }(fx.handle(), holder, root.launch_spec(testing::free_port())));
    EXPECT_EQ(r.ok(), c.starts) << (r.ok() ? "" : r.error());
    if (!c.starts) {
      EXPECT_EQ(r.error().rfind(kRefused, 0), 0u) << r.error();
      if (std::string_view(c.name).starts_with("a script")) {
        EXPECT_EQ(r.error(), std::string(kRefused) + (fs::canonical(root.root()) / "llama" / "server.py").native() +
                                 " 可被同组或其他用户写入");
      }
      EXPECT_TRUE(cap.contains("engine executable refused: " + root.exe().native()));
      EXPECT_TRUE(root.argv_records().empty());
      EXPECT_FALSE(holder->try_lock()->has_child());
    }
    fx.runtime.block_on([](SharedProcess h) -> util::Task<void> {
      auto g = co_await h->lock();
      co_await g->stop();
    }(holder));
  }
}

}  // namespace
}  // namespace orvanta::engine
