/*
 * Drives the "download_engine" call end to end and checks what a caller can observe: the answer,
 * the progress events, the files under the engine root and the version record in the
 * configuration. Most tests publish a policy with policy_for, whose archives are built in memory
 * and served by a fake HTTP server, and then call install and read the results back. The policy
 * has to be published before install runs, because installation fetches it. One group skips all of
 * this and passes hand-built policies straight to check_policy, to pin its limits.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "engine/child.hpp"
#include "engine/types.hpp"
#include "engine_pkg/archive.hpp"
#include "engine_pkg/install.hpp"
#include "engine_pkg/layout.hpp"
#include "engine_pkg/support.hpp"
#include "fakes/http_server.hpp"
#include "util/fs.hpp"
#include "util/log.hpp"

using namespace orvanta;
using namespace orvanta::engine_pkg;
using namespace orvanta::engine_pkg::test;
namespace fs = std::filesystem;

namespace {

// Adds shortcuts to the shared package fixture: one to start an installation, two to read its
// progress events as plain pairs, and one to fake a running model. Tests whose self-check has to
// finish normally call real_time first; the hanging test leaves the virtual clock in place on
// purpose.
class InstallTest : public EnginePkgTest {
 protected:
  // Package self-checks run llama-server for real: they need real time.
  void real_time() { util::set_clock(nullptr); }

  // Goes through the same named call and JSON arguments as the page would, so an unknown type
  // string can be passed as it is. On failure the text is read from the answer with error_message.
  core::IpcAnswer install(std::string_view type) { return call("download_engine", {{"engineType", type}}); }

  // Reduces the events to (percent, stage), in the order they were sent. The message, path and
  // engineType fields are dropped here; tests that need them read progress() directly.
  std::vector<std::pair<int, std::string>> stages() const {
    std::vector<std::pair<int, std::string>> out;
    for (const auto& e : progress()) out.emplace_back(e.payload["percent"].get<int>(), e.payload["stage"].get<std::string>());
    return out;
  }
  // The stages with runs of "downloading" folded into one entry holding its first percent.
  std::vector<std::pair<int, std::string>> folded() const {
    std::vector<std::pair<int, std::string>> out;
    for (const auto& s : stages()) {
      // Folds just neighbouring "downloading" entries: (0, downloading), (20, downloading), (44,
      // downloading), (90, extracting) becomes (0, downloading), (90, extracting). Two
      // "extracting" entries in a row both stay, and a download that starts after an extraction
      // opens a new entry.
      if (!out.empty() && s.second == "downloading" && out.back().second == "downloading") continue;
      out.push_back(s);
    }
    return out;
  }
  // Registers an instance that has a model id and an engine type and nothing else set; no process
  // is started. The id is built from the type, so adding the same type twice replaces the entry
  // instead of adding a second one.
  void add_running(engine::EngineType t) {
    auto inst = std::make_shared<engine::EngineInstance>();
    inst->model_id = "m-" + std::string(t.as_str());
    inst->engine_type = t;
    fx.state.engines.with([&](std::map<std::string, engine::InstancePtr>& m) { m[inst->model_id] = inst; });
  }
};

}  // namespace

// The type is checked before the first progress event. Later failures differ: they send
// "detecting" and then "error".
TEST_F(InstallTest, UnknownEngineTypeSendsNoEvent) {
  auto a = install("foo");
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(error_message(a), "未知引擎类型: foo");
  EXPECT_TRUE(progress().empty());
}

// A policy that is well formed but lists no packages fails after detection has begun, so the page
// sees two events: (0, detecting) and then (-1, error). The same text reaches the caller in the
// answer and the page in the last event.
TEST_F(InstallTest, EmptyPolicyIsAnError) {
  policy_for("sd_cpp", policy_json("v", 1, "sd-cli", {}));
  auto a = install("sd_cpp");
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(error_message(a), "包策略为空，请检查后端 engine_package 配置");
  EXPECT_EQ(stages(), (std::vector<std::pair<int, std::string>>{{0, "detecting"}, {-1, "error"}}));
  EXPECT_EQ(progress().back().payload["message"], "包策略为空，请检查后端 engine_package 配置");
  EXPECT_EQ(progress().back().payload["engineType"], "sd_cpp");
}

TEST_F(InstallTest, LlamaFromTwoArchivesFlattensReplacesAndRecords) {
  real_time();
  // An older installation whose files must all go.
  write_file(root() / "llama" / "old-tool", "old");
  // The script exits 0 so that the self-check, which runs llama-server --version, passes. The two
  // archives differ in format and folder depth, and both hold a libggml.so, so one installation
  // covers unpacking, flattening and a name clash.
  const std::string a1 = make_targz({Member::dir("build"), Member::exe("build/bin/llama-server", exit_script(0)),
                                     Member::file("build/lib/libggml.so", std::string(3000, 'g'))});
  const std::string a2 = make_zip({Member::file("extra/deep/libmtmd.so", std::string(3000, 'm')),
                                   Member::file("extra/libggml.so", "a second copy")},
                                  ZipMethod::Zstd);
  policy_for("llama_cpp", policy_json("b7000", 7000, "llama-server", {{"llama-a.tar.gz", a1}, {"llama-b.zip", a2}}));

  auto a = install("llama_cpp");
  ASSERT_TRUE(a.ok) << a.json;
  // The nested build/bin/llama-server is expected directly under llama/, since flattening drops
  // the folders of the archive.
  const std::string exe = (root() / "llama" / "llama-server").string();
  // The answer is a JSON string, so the expected path is dumped as JSON too, which adds the quotes
  // and any escapes.
  EXPECT_EQ(a.json, json::json(exe).dump());
  // 0, downloading 0..44, 90, downloading 44..88, 90, 95, 100.
  std::vector<std::string> names;
  for (const auto& f : folded()) names.push_back(f.second);
  EXPECT_EQ(names, (std::vector<std::string>{"detecting", "downloading", "extracting", "downloading", "extracting",
                                             "extracting", "done"}));
  // Splits the download percents by archive. The first "extracting" event ends run 0, so percents
  // seen before it go to run1 and those after it to run2.
  std::vector<int> run1, run2;
  int run = 0;
  for (const auto& [pct, stage] : stages()) {
    if (stage == "extracting") run = run == 0 ? 1 : 2;
    if (stage == "downloading") (run == 0 ? run1 : run2).push_back(pct);
  }
  // all_of is true for an empty range and back() needs an element, so both runs must be known to
  // hold something before the checks below mean anything.
  ASSERT_FALSE(run1.empty());
  ASSERT_FALSE(run2.empty());
  // Downloads share the range 0 to 88 between the archives. With two of them the first covers 0 to
  // 44 and the second 44 to 88, and each run has to end exactly on its upper limit.
  EXPECT_TRUE(std::all_of(run1.begin(), run1.end(), [](int p) { return p >= 0 && p <= 44; }));
  EXPECT_EQ(run1.back(), 44);
  EXPECT_TRUE(std::all_of(run2.begin(), run2.end(), [](int p) { return p >= 44 && p <= 88; }));
  EXPECT_EQ(run2.back(), 88);
  // Counted from the end, because the number of download events is not fixed. The last three are
  // 90 for unpacking the second archive, 95 for the closing "extracting" step and 100 for "done".
  EXPECT_EQ(stages()[stages().size() - 3].first, 90);
  EXPECT_EQ(stages()[stages().size() - 2].first, 95);
  EXPECT_EQ(stages().back().first, 100);
  EXPECT_EQ(progress().back().payload["path"], exe);
  EXPECT_EQ(tree(root() / "llama"), (std::vector<std::string>{"libggml.so", "libmtmd.so", "llama-server"}));
  // Two files named libggml.so: the first the walk meets wins, whole.
  const std::string lib = slurp(root() / "llama" / "libggml.so");
  EXPECT_TRUE(lib == std::string(3000, 'g') || lib == "a second copy");
  struct stat st {};
  ASSERT_EQ(::stat(exe.c_str(), &st), 0);
  // The mask 07777 also covers the setuid, setgid and sticky bits, so the mode must be exactly
  // 0755 with none of them set.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // Nothing left behind in the root: no extraction folder, no archive, no partial file.
  EXPECT_EQ(tree(root()), (std::vector<std::string>{"llama", "llama/libggml.so", "llama/libmtmd.so", "llama/llama-server"}));
  auto c = fx.state.config.get();
  // A llama installation is written twice: in the per-engine map and in the two older single
  // fields, engineBuildNo and engineVersion.
  EXPECT_EQ(c.enginePackages->at("llama_cpp"), (core::EnginePackageRecord{"b7000", 7000}));
  EXPECT_EQ(c.engineBuildNo, 7000);
  EXPECT_EQ(c.engineVersion, "b7000");
}

TEST_F(InstallTest, FailedSelfCheckReportsAndClearsTheRecord) {
  real_time();
  // An earlier record has to exist, or the checks at the end could not tell a cleared record from
  // one that was never written.
  record_engine_version(app, EngineType::LlamaCpp, "b1", 1);
  policy_for("llama_cpp", policy_json("b2", 2, "llama-server",
                                      {{"llama.zip", make_zip({Member::exe("llama-server", exit_script(1))})}}));
  log::Capture cap;
  auto a = install("llama_cpp");
  ASSERT_FALSE(a.ok);
  // The caller gets a short general text; the exit code and the command that was run appear in the
  // log alone.
  EXPECT_EQ(error_message(a), "引擎安装自检失败");
  EXPECT_EQ(progress().back().payload["message"], "引擎安装自检失败");
  EXPECT_TRUE(cap.contains("引擎安装自检失败: llama-server --version 异常退出（code=Some(1)），安装可能损坏"));
  auto c = fx.state.config.get();
  // The entry is gone but the map itself is still there, which is why it can be dereferenced here.
  // The older build number and version have to go with it, or the failed installation would still
  // look like b1.
  EXPECT_EQ(c.enginePackages->count("llama_cpp"), 0u);
  EXPECT_EQ(c.engineBuildNo, std::nullopt);
  EXPECT_EQ(c.engineVersion, std::nullopt);
  EXPECT_TRUE(fs::exists(root() / "llama" / "llama-server"));  // the files stay
}

// A session's mask of 002 (common on desktops) would leave what the client makes writable by the
// group, and engine programs are run only from folders nobody else can write: the client's mask
// keeps group and others' write off, so its own installation passes the check and runs. A folder
// others can write is refused before the self-check runs anything.
TEST_F(InstallTest, TheInstalledTreeIsTheUsersAloneWhateverTheSessionsMask) {
  real_time();
  // umask returns the mask it replaces. That one is kept to be put back at the end, since the mask
  // belongs to the whole process and would otherwise carry over into later tests.
  const mode_t session = ::umask(002);
  // tighten_umask also hands back the mask it found, which must be the 002 set just above.
  const mode_t before = util::tighten_umask();
  EXPECT_EQ(before, 002u);
  policy_for("llama_cpp", policy_json("b3", 3, "llama-server",
                                      {{"llama.tar.gz", make_targz({Member::exe("build/bin/llama-server", exit_script(0))})}}));
  auto a = install("llama_cpp");
  EXPECT_TRUE(a.ok) << a.json;
  struct stat st {};
  // Both levels are checked because a writable parent is enough to swap the folder below it,
  // however strict that folder's own mode is.
  for (const fs::path& p : {root(), root() / "llama"}) {
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & (S_IWGRP | S_IWOTH), 0u) << p;
  }

  // The engine root opened to the group: the self-check refuses to run the program.
  fs::permissions(root(), fs::perms::group_write, fs::perm_options::add);
  log::Capture cap;
  // Just the root was opened, while llama/ is made by the client under its tightened mask. The
  // refusal therefore shows that the check looks above the program's own folder.
  auto again = install("llama_cpp");
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(error_message(again), "引擎安装自检失败");
  // The script would have exited 0, and the log names the security check instead of an exit code,
  // so the program was turned down before it ran.
  EXPECT_TRUE(cap.contains("引擎安装自检失败: 引擎程序未通过安全检查"));
  ::umask(session);
}

TEST_F(InstallTest, AHangingSelfCheckIsKilledAtTheLimit) {
  // The virtual clock ends the 30 s limit at once; the child sleeps far longer.
  policy_for("llama_cpp", policy_json("b2", 2, "llama-server",
                                      {{"llama.zip", make_zip({Member::exe("llama-server", "#!/bin/sh\nexec sleep 600\n")})}}));
  // The script uses exec, so sleep takes the place of the shell and is itself the child that must
  // be killed. The count is compared with its value before the call, not with zero, so children
  // from elsewhere do not matter.
  const auto before = engine::ChildProcess::live_children();
  log::Capture cap;
  auto a = install("llama_cpp");
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(error_message(a), "引擎安装自检失败");
  EXPECT_TRUE(cap.contains("引擎安装自检失败: llama-server --version 30 秒未退出"));
  EXPECT_EQ(engine::ChildProcess::live_children(), before);  // killed and reaped
}

// Unlike llama, this engine's archives keep their inner folders; just a top directory with the
// engine folder's own name is taken off.
TEST_F(InstallTest, PlacementOfOtherEngines) {
  struct Case {
    std::string label;
    std::vector<Member> members;
    std::vector<std::string> want;  // tree of root()/audiocpp
  };
  // In the first case audiocpp/v.bin lands as v.bin, not as audiocpp/audiocpp/v.bin. In the
  // second, lib/a.so keeps its lib folder. In the third, audiocpp is a plain file and not a
  // directory, so it is content and is installed under its own name.
  const std::vector<Case> cases = {
      {"own top directory",
       {Member::dir("audiocpp"), Member::exe("audiocpp/audiocpp_server", exit_script(1)), Member::file("audiocpp/v.bin", "v")},
       {"audiocpp_server", "v.bin"}},
      {"loose files", {Member::exe("audiocpp_server", exit_script(1)), Member::file("lib/a.so", "a")},
       {"audiocpp_server", "lib", "lib/a.so"}},
      {"a file named like the folder",
       {Member::exe("audiocpp_server", exit_script(1)), Member::file("audiocpp", "data")},
       {"audiocpp", "audiocpp_server"}},
  };
  for (const auto& c : cases) {
    // Put back on every pass: the expected trees do not list it, so each case also shows that the
    // earlier installation is replaced as a whole and not merged.
    write_file(root() / "audiocpp" / "from-before", "old");
    policy_for("audio_cpp", policy_json("a1", 11, "audiocpp_server", {{"audio.zip", make_zip(c.members)}}));
    // The executable exits 1: a non-llama engine is never run during installation.
    auto a = install("audio_cpp");
    ASSERT_TRUE(a.ok) << c.label << ": " << a.json;
    EXPECT_EQ(tree(root() / "audiocpp"), c.want) << c.label;
    EXPECT_EQ(fx.state.config.get().enginePackages->at("audio_cpp"), (core::EnginePackageRecord{"a1", 11}));
    EXPECT_FALSE(fs::exists(root() / "_extract_tmp_audio_cpp")) << c.label;
  }
}

// The executable named by the policy has to be a file inside the engine folder. It can fail this
// by being absent, by its name leading out, or by being a link that leads out.
TEST_F(InstallTest, ExecutableMissingOrOutsideItsFolderIsRefused) {
  // A file outside the engine root with mode 0600. Installation sets the executable to 0755, so a
  // changed mode here would show that a name or link had been followed out of the folder.
  const fs::path secret = fx.shell.root() / "outside-exe";
  write_file(secret, "not ours");
  ::chmod(secret.c_str(), 0600);
  struct Case {
    std::string label;
    std::string exe_name;
    std::string archive;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"missing", "sd-cli", make_zip({Member::exe("other", "x")}), "包内未找到 sd-cli，请检查包内容"},
      {"climbing name", "../../outside-exe", make_zip({Member::exe("sd-cli", "x")}),
       "引擎包策略的 exeName 不是安全的相对路径: ../../outside-exe"},
      {"absolute name", secret.string(), make_zip({Member::exe("sd-cli", "x")}),
       "引擎包策略的 exeName 不是安全的相对路径: " + secret.string()},
      {"link out", "sd-cli", make_targz({Member::symlink("sd-cli", secret.string())}),
       "引擎可执行文件指向引擎目录之外: sd-cli"},
  };
  for (const auto& c : cases) {
    // The link case is built as a tar.gz and the others as zip, so the file name has to match the
    // format of the archive served.
    const std::string name = c.label == "link out" ? "sd.tar.gz" : "sd.zip";
    policy_for("sd_cpp", policy_json("s1", 1, c.exe_name, {{name, c.archive}}));
    auto a = install("sd_cpp");
    ASSERT_FALSE(a.ok) << c.label;
    EXPECT_EQ(error_message(a), c.want) << c.label;
    // No installation succeeds in this test, so the map is never created. That differs from a
    // cleared record, where an empty map remains.
    EXPECT_EQ(fx.state.config.get().enginePackages, std::nullopt) << c.label;
    struct stat st {};
    ASSERT_EQ(::stat(secret.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << c.label;
  }
  // A package file name must be a plain name too.
  json::json p = policy_json("s1", 1, "sd-cli", {{"sd.zip", make_zip({Member::exe("sd-cli", "x")})}});
  // The name is replaced after policy_json has built the package entry, so the download address
  // stays valid and the name is the one thing wrong.
  p["packages"][0]["fileName"] = "../../evil.zip";
  policy_for("sd_cpp", p);
  auto a = install("sd_cpp");
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(error_message(a), "引擎包文件名不安全: ../../evil.zip");
  // The two bad exeName cases and the bad file name are refused before any download, and the link
  // case fetches sd.tar.gz, which leaves one request for sd.zip.
  EXPECT_EQ(platform.http().requests_to("GET", "/pkg/sd.zip").size(), 1u);  // only the "missing" case fetched it
}

// A failed archive download reaches the page in Chinese, without the (signed) address.
TEST_F(InstallTest, AFailedDownloadSaysWhyInChinese) {
  // The server is local to the lambda, so what remains after the return is a port number it no
  // longer serves. The "inward" case uses it as a loopback address that differs from the fake
  // API's own port.
  const std::uint16_t closed = [] {
    orvanta::testing::HttpServer gone;
    return gone.port();
  }();
  struct Case {
    std::string label;
    std::string url;
    std::string want;
  };
  platform.http().route("GET", "/pkg/forbidden.zip", orvanta::testing::Response::text(403, "denied"));
  // The addresses carry a query with a signature. The messages are compared whole, so any part of
  // the address leaking into the text would fail the test. No route is set up for gone.zip, which
  // is what gives the 404.
  const std::vector<Case> cases = {
      {"404", platform.http().url("/pkg/gone.zip?sig=secret&expires=1"), "下载失败: 服务器返回 404（文件不存在）"},
      {"403", platform.http().url("/pkg/forbidden.zip?sig=secret"), "下载失败: 服务器返回 403（无权下载，下载链接可能已过期）"},
      // Loopback beside the API base's own port is never connected to.
      {"inward", fmt::format("https://127.0.0.1:{}/pkg/sd.zip?sig=secret", closed),
       "下载失败: 媒体地址指向本机或内网，已拒绝"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Built without packages, which are then written by hand, because these cases need to choose
    // the download address themselves.
    json::json p = policy_json("s1", 1, "sd-cli", {});
    p["packages"] = json::json::array({{{"fileName", "sd.zip"}, {"downloadUrl", c.url}}});
    policy_for("sd_cpp", p);
    auto a = install("sd_cpp");
    ASSERT_FALSE(a.ok);
    EXPECT_EQ(error_message(a), c.want);
    EXPECT_EQ(progress().back().payload["stage"], "error");
    EXPECT_EQ(progress().back().payload["message"], c.want);
  }
  // A folder where the partial file belongs: the words name the step that failed.
  fs::create_directories(root() / "sd_cpp.sd.zip.part" / "in-the-way");
  policy_for("sd_cpp", policy_json("s1", 1, "sd-cli", {{"sd.zip", make_zip({Member::exe("sd-cli", "x")})}}));
  auto a = install("sd_cpp");
  ASSERT_FALSE(a.ok);
  // rfind with position 0 tests for a prefix. What follows the prefix is the reason for the
  // failure, which the test does not pin down.
  EXPECT_EQ(error_message(a).rfind("打开引擎包临时文件失败: ", 0), 0u) << error_message(a);
}

TEST_F(InstallTest, ADigestMismatchInstallsNothing) {
  const std::string archive = make_zip({Member::exe("sd-cli", "x")});
  json::json p = policy_json("s1", 1, "sd-cli", {{"sd.zip", archive}});
  // 64 characters is the length of a SHA-256 digest in hex, so the value has the right form and it
  // is the comparison that fails.
  p["packages"][0]["sha256"] = std::string(64, '0');
  policy_for("sd_cpp", p);
  auto a = install("sd_cpp");
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(error_message(a), "引擎包校验失败（sha256 不一致）: sd.zip");
  EXPECT_FALSE(fs::exists(root() / "sd_cpp"));
  // The digest is checked before unpacking, so the extraction folder holds nothing and the engine
  // folder was never made.
  EXPECT_EQ(tree(root() / "_extract_tmp_sd_cpp"), std::vector<std::string>{});

  // The right digest (any case) installs.
  auto digest = file_sha256([&] {
    // file_sha256 works on a path, so the archive held in memory is written to disk first, outside
    // the engine root.
    write_file(fx.shell.root() / "copy.zip", archive);
    return fx.shell.root() / "copy.zip";
  }());
  ASSERT_TRUE(digest.ok());
  std::string upper = digest.value();
  // toupper is undefined for negative values, hence the cast to unsigned char. Digits pass through
  // unchanged, and a to f become A to F.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  p["packages"][0]["sha256"] = upper;
  policy_for("sd_cpp", p);
  // Same archive and same engine as the refused attempt, so this also shows that the failure
  // leaves nothing behind that blocks a retry.
  a = install("sd_cpp");
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_TRUE(fs::exists(root() / "sd_cpp" / "sd-cli"));
}

// The refusal comes before the policy is even requested: the request count stays 0 and no engine
// folder appears, so a running model keeps its files.
TEST_F(InstallTest, RefusedWhileTheEngineRunsAModel) {
  add_running(EngineType::AudioCpp);
  policy_for("audio_cpp", policy_json("a1", 1, "audiocpp_server", {{"a.zip", make_zip({Member::exe("audiocpp_server", "x")})}}));
  auto a = install("audio_cpp");
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(error_message(a), "该引擎有模型正在运行，请先卸载对应模型");
  EXPECT_EQ(platform.count("GET", "/supplier-client/engine-package/policy"), 0u);
  EXPECT_FALSE(fs::exists(root() / "audiocpp"));
}

// What a policy may hold, each value at its bound and one past it.
TEST(PolicyBounds, EachValueAtItsBoundAndOnePast) {
  // Builds a policy with the given number of packages. Only the first takes the file name under
  // test; the rest are named p1.zip, p2.zip and so on, so they are valid and differ from one
  // another.
  const auto policy = [](std::size_t packages, std::string version, std::string exe, std::string file) {
    EnginePackagePolicy p{.version = std::move(version), .buildNo = 1, .exeName = std::move(exe), .packages = {}};
    for (std::size_t i = 0; i < packages; ++i)
      p.packages.push_back({.fileName = i == 0 ? file : "p" + std::to_string(i) + ".zip", .downloadUrl = "https://h/p"});
    return p;
  };
  // One string of exactly the permitted length and one a byte longer. Both are plain letters, so
  // length is the one rule they can break.
  const std::string at(kMaxPolicyTextBytes, 'v');
  const std::string past(kMaxPolicyTextBytes + 1, 'v');
  // The part shared by the refusals of version, exeName and fileName. They end with the length in
  // bytes and not the text itself: "b1\n" is reported as 3 bytes.
  const std::string text_rule = fmt::format("（至多 {} 字节的 UTF-8 文本，无控制字符）: ", kMaxPolicyTextBytes);
  struct Case {
    const char* name;
    EnginePackagePolicy p;
    std::string refusal;  // empty: taken
  };
  const Case cases[] = {
      {"packages at the bound", policy(kMaxPackages, "b1", "llama-server", "a.zip"), ""},  // at bound: packages
      {"packages one past", policy(kMaxPackages + 1, "b1", "llama-server", "a.zip"),  // one past: packages
       fmt::format("引擎包策略的包数超出上限（至多 {} 个）: {}", kMaxPackages, kMaxPackages + 1)},
      {"version at the bound", policy(1, at, "llama-server", "a.zip"), ""},  // at bound: version
      {"version one past", policy(1, past, "llama-server", "a.zip"),  // one past: version
       "引擎包策略的 version 不合法" + text_rule + std::to_string(past.size()) + " 字节"},
      {"version with a control character", policy(1, "b1\n", "llama-server", "a.zip"),
       "引擎包策略的 version 不合法" + text_rule + "3 字节"},
      {"exeName at the bound", policy(1, "b1", at, "a.zip"), ""},  // at bound: exeName
      {"exeName one past", policy(1, "b1", past, "a.zip"),  // one past: exeName
       "引擎包策略的 exeName 不合法" + text_rule + std::to_string(past.size()) + " 字节"},
      {"exeName climbing out", policy(1, "b1", "../llama-server", "a.zip"),
       "引擎包策略的 exeName 不是安全的相对路径: ../llama-server"},
      {"fileName at the bound", policy(1, "b1", "llama-server", at), ""},  // at bound: packages[].fileName
      {"fileName one past", policy(1, "b1", "llama-server", past),  // one past: packages[].fileName
       "引擎包文件名不合法" + text_rule + std::to_string(past.size()) + " 字节"},
      {"fileName of a folder", policy(1, "b1", "llama-server", "d/a.zip"), "引擎包文件名不安全: d/a.zip"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = check_policy(c.p);
    if (c.refusal.empty()) {
      EXPECT_TRUE(st.ok()) << st.error();
    } else {
      // The refusal is compared in full, so a case cannot pass by being turned down under a
      // different rule.
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error(), c.refusal);
    }
  }
}

// The archives of one policy are bounded together: what they download and what they unpack to.
// Each bound is taken to the byte; one past it fails, and the half-made tree goes at once.
TEST_F(InstallTest, TheArchivesOfAPolicyAreBoundedTogether) {
  const std::string a = make_zip({Member::exe("sd-cli", "x")});
  const std::string b = make_zip({Member::file("libsd.so", std::string(100, 'l'))});
  // The download limit counts the compressed archives as served, summed over the policy.
  const std::uint64_t downloaded = a.size() + b.size();
  // The unpacked total counts file contents, 1 byte for sd-cli and 100 for libsd.so, plus
  // kMemberCost for each of the two members.
  const std::uint64_t unpacked = 1 + 100 + 2 * kMemberCost;
  struct Case {
    const char* name;
    std::uint64_t size_cap;
    std::uint64_t unpacked_cap;
    std::string refusal;  // empty: installed
  };
  // With the download limit one short, a.zip passes and leaves a + b - 1 - a = b - 1 bytes, which
  // is the limit named when b.zip fails. The unpacked refusal names the whole limit instead,
  // together with libsd.so, the member that goes past it.
  const Case cases[] = {
      {"both at their bound", downloaded, unpacked, ""},  // at bound: packages[].downloadUrl
      {"downloads one past", downloaded - 1, unpacked, fmt::format("下载失败: 引擎包超过 {} 字节上限", b.size() - 1)},  // one past: packages[].downloadUrl
      {"unpacked one past", downloaded, unpacked - 1,
       fmt::format("解压后的大小超出上限（{} 字节）: libsd.so", unpacked - 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty place; otherwise the tree installed by the first case would
    // still be there when the later ones check that none exists.
    fs::remove_all(root());
    set_package_size_cap(c.size_cap);
    set_max_unpacked_bytes(c.unpacked_cap);
    policy_for("sd_cpp", policy_json("s1", 1, "sd-cli", {{"a.zip", a}, {"b.zip", b}}));
    auto r = install("sd_cpp");
    if (c.refusal.empty()) {
      ASSERT_TRUE(r.ok) << r.json;
      EXPECT_TRUE(fs::exists(root() / "sd_cpp" / "libsd.so"));
      continue;
    }
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(error_message(r), c.refusal);
    EXPECT_FALSE(fs::exists(root() / "sd_cpp"));
    // Here the extraction folder itself must be gone, including what a.zip had already put into
    // it.
    EXPECT_FALSE(fs::exists(root() / "_extract_tmp_sd_cpp"));
  }
}
