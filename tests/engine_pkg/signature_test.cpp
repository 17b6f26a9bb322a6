// Engine packages under a build with an engine key: the key is made here and put in place of the
// build's through the library's test seam (set_engine_key_for_tests), never the environment.
#include <gtest/gtest.h>

#include "engine/types.hpp"
#include "engine_pkg/install.hpp"
#include "engine_pkg/layout.hpp"
#include "engine_pkg/signature.hpp"
#include "engine_pkg/support.hpp"
#include "engine_pkg/upgrade.hpp"
#include "fakes/minisign_tool.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

using namespace orvanta;
using namespace orvanta::engine_pkg;
using namespace orvanta::engine_pkg::test;
namespace fs = std::filesystem;

namespace {

class SignedPackageTest : public EnginePkgTest {
 protected:
  SignedPackageTest() { set_engine_key_for_tests(signer.public_key_setting()); }

  orvanta::testing::MinisignTool signer;
  fs::path ran() const { return fx.shell.root() / "ran"; }
  // A llama-server that leaves a mark when anything runs it.
  std::string marking_server() const { return "#!/bin/sh\ntouch '" + ran().string() + "'\nexit 0\n"; }
  std::string archive() const { return make_zip({Member::exe("llama-server", marking_server())}); }
  // The trusted comment a release signs a package of that name and build with.
  static std::string comment_for(std::string_view name, std::int64_t build = 2) {
    return "file:" + std::string(name) + "\tbuild:" + std::to_string(build);
  }
  // minisign's own trusted comment for a file of that name: it names no build.
  static std::string minisign_comment_for(std::string_view name) {
    return "timestamp:1700000000\tfile:" + std::string(name) + "\thashed";
  }
  json::json offer(const std::string& bytes, std::optional<std::string> signature, std::int64_t build = 2) {
    json::json p = policy_json("b" + std::to_string(build), build, "llama-server", {{"llama.zip", bytes}});
    if (signature) p["packages"][0]["signature"] = *signature;
    policy_for("llama_cpp", p);
    return p;
  }
};

}  // namespace

// Only an archive whose signature verifies under the key, over the file downloaded and naming
// that file, is unpacked and run; every other is refused with its reason before anything of it
// is unpacked or run, and nothing of it stays.
TEST_F(SignedPackageTest, OnlyAPackageWhoseSignatureVerifiesIsInstalled) {
  util::set_clock(nullptr);  // the self-check runs llama-server in real time
  orvanta::testing::MinisignTool stranger;
  const std::string bytes = archive();
  const std::string other_bytes = make_zip({Member::exe("llama-server", exit_script(0))});
  const std::string signed_b64 = util::base64_encode(signer.sign(bytes, comment_for("llama.zip")));
  struct Case {
    const char* name;
    std::optional<std::string> signature;  // the policy's, none when absent
    std::string refusal;                   // empty: installed
  };
  const std::string prefix = "引擎包签名校验失败，已拒绝安装 llama.zip: ";
  const Case cases[] = {
      {"pre-hashed", signed_b64, ""},
      {"fields in another order, among others",
       util::base64_encode(signer.sign(bytes, "timestamp:1700000000\tbuild:2\tfile:llama.zip\thashed")), ""},
      {"legacy", util::base64_encode(signer.sign(bytes, comment_for("llama.zip"), /*legacy=*/true)), ""},
      {"absent", std::nullopt, prefix + "引擎包策略未给出签名"},
      {"empty", std::string(), prefix + "引擎包策略未给出签名"},
      {"not base64", std::string("!!"), prefix + "签名格式无效"},
      {"another key", util::base64_encode(stranger.sign(bytes, comment_for("llama.zip"))),
       prefix + "签名密钥 " + stranger.key_id_text() + " 不是受信任的密钥 " + signer.key_id_text()},
      {"another file's bytes", util::base64_encode(signer.sign(other_bytes, comment_for("llama.zip"))),
       prefix + "签名与下载的文件不符"},
      {"names another file", util::base64_encode(signer.sign(bytes, comment_for("sd.zip"))),
       prefix + "签名所属的文件是 sd.zip，不是 llama.zip"},
      {"names no file", util::base64_encode(signer.sign(bytes, "llama b2")),
       prefix + "签名的可信注释未写明所签的文件（file:<文件名>）"},
      // A self-update's signature under the same key is no engine's.
      {"a program's comment", util::base64_encode(signer.sign(bytes, "orvanta 0.5.0")),
       prefix + "签名的可信注释未写明所签的文件（file:<文件名>）"},
      {"minisign's comment, naming no build", util::base64_encode(signer.sign(bytes, minisign_comment_for("llama.zip"))),
       prefix + "签名的可信注释未写明所签的版本号（build:<buildNo>）"},
      {"names another build", util::base64_encode(signer.sign(bytes, comment_for("llama.zip", 3))),
       prefix + "签名所属的版本号是 build 3，不是引擎包策略给出的 build 2"},
      {"names the build in another form", util::base64_encode(signer.sign(bytes, "file:llama.zip\tbuild:02")),
       prefix + "签名的可信注释未写明所签的版本号（build:<buildNo>）"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root());
    fs::remove(ran());
    offer(bytes, c.signature);
    auto a = call("download_engine", {{"engineType", "llama_cpp"}});
    if (c.refusal.empty()) {
      ASSERT_TRUE(a.ok) << a.json;
      EXPECT_TRUE(fs::exists(ran()));
      EXPECT_EQ(installed_build_no(app, EngineType::LlamaCpp), 2);
      continue;
    }
    ASSERT_FALSE(a.ok);
    EXPECT_EQ(error_message(a), c.refusal);
    // Where install errors show: the page's progress event.
    ASSERT_FALSE(progress().empty());
    EXPECT_EQ(progress().back().payload["message"], c.refusal);
    EXPECT_FALSE(fs::exists(ran()));
    EXPECT_FALSE(fs::exists(root() / "llama"));
    EXPECT_FALSE(fs::exists(root() / "_extract_tmp_llama_cpp"));
  }
}

// A key the build cannot read installs nothing (it never falls back to the unsigned regime); a
// build without a key installs what the sha256 allows and says so in the log.
TEST_F(SignedPackageTest, AnUnreadableKeyRefusesAllAndNoKeyLogsTheOldRegime) {
  const std::string sd = make_zip({Member::exe("sd-cli", exit_script(0))});
  json::json p = policy_json("s1", 1, "sd-cli", {{"sd.zip", sd}});
  p["packages"][0]["signature"] = util::base64_encode(signer.sign(sd, comment_for("sd.zip", 1)));
  policy_for("sd_cpp", p);

  set_engine_key_for_tests(std::string("not a key"));
  auto a = call("download_engine", {{"engineType", "sd_cpp"}});
  ASSERT_FALSE(a.ok);
  EXPECT_EQ(error_message(a), "无法校验引擎包：程序内置的引擎包公钥无效，引擎包一律不安装");
  EXPECT_FALSE(fs::exists(root() / "sd_cpp"));

  set_engine_key_for_tests(std::string());
  p["packages"][0].erase("signature");
  policy_for("sd_cpp", p);
  log::Capture cap;
  a = call("download_engine", {{"engineType", "sd_cpp"}});
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_TRUE(fs::exists(root() / "sd_cpp" / "sd-cli"));
  EXPECT_TRUE(cap.contains("本构建未设引擎包公钥（ORVANTA_ENGINE_PUBKEY），引擎包不验签"));
}

// The automatic upgrade nobody clicked is held to the same key: an unsigned build is not
// unpacked, the installed one stays with its record; a signed one (a lower build too) upgrades.
TEST_F(SignedPackageTest, TheAutomaticUpgradeTakesOnlySignedPackages) {
  util::set_clock(nullptr);
  fx.state.config.with([&](core::Config& c) { c.engineDir = core::default_bin_dir(app).string(); });
  const fs::path droot = core::default_bin_dir(app);
  record_engine_version(app, EngineType::LlamaCpp, "b5", 5);
  const std::string bytes = archive();
  offer(bytes, std::nullopt, 6);
  log::Capture cap;
  run(check_and_upgrade_engine(app));
  EXPECT_TRUE(cap.contains("引擎 llama_cpp 自动升级失败（下次启动重试）: 引擎包签名校验失败，已拒绝安装 llama.zip: 引擎包策略未给出签名"));
  EXPECT_EQ(installed_build_no(app, EngineType::LlamaCpp), 5);
  EXPECT_FALSE(fs::exists(ran()));
  EXPECT_FALSE(fs::exists(droot / "_extract_tmp_llama_cpp"));

  offer(bytes, util::base64_encode(signer.sign(bytes, comment_for("llama.zip", 4))), 4);
  run(check_and_upgrade_engine(app));
  EXPECT_EQ(installed_build_no(app, EngineType::LlamaCpp), 4);
  EXPECT_TRUE(fs::exists(ran()));
}

// A genuinely signed old archive offered as a newer build is refused, and the installed build
// stays recorded; offered as the build it was signed for, it is installed and recorded as that
// build (a rollback is allowed, a record that lies about what runs is not).
TEST_F(SignedPackageTest, AnArchiveIsRecordedOnlyAsTheBuildItsSignatureNames) {
  util::set_clock(nullptr);
  fx.state.config.with([&](core::Config& c) { c.engineDir = core::default_bin_dir(app).string(); });
  record_engine_version(app, EngineType::LlamaCpp, "b5", 5);
  const std::string old_bytes = archive();
  const std::string old_sig = util::base64_encode(signer.sign(old_bytes, comment_for("llama.zip", 3)));

  offer(old_bytes, old_sig, 99);
  log::Capture cap;
  run(check_and_upgrade_engine(app));
  EXPECT_TRUE(cap.contains("签名所属的版本号是 build 3，不是引擎包策略给出的 build 99"));
  EXPECT_EQ(installed_build_no(app, EngineType::LlamaCpp), 5);
  EXPECT_FALSE(fs::exists(ran()));

  offer(old_bytes, old_sig, 3);
  run(check_and_upgrade_engine(app));
  EXPECT_EQ(installed_build_no(app, EngineType::LlamaCpp), 3);
  EXPECT_TRUE(fs::exists(ran()));
}
