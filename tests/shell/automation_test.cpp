/*
 * Checks when the automation hooks switch on and what they do once they have a folder. The first
 * tests give from_environment a made-up environment and look for one of three outcomes: no hooks,
 * hooks with a folder, or an error. The last one builds Hooks on a temporary folder and talks to
 * it through files: it writes answer queues and flag files, calls the hooks, then reads back their
 * JSON lines. Order matters there, as a dialog takes the next queued answer.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "shell/automation.hpp"
#include "util/json.hpp"

namespace orvanta::shell::automation {
namespace {

// Stands in for getenv: nullptr means unset, while a variable set to nothing gives an empty
// string. The pointers lead into the closure's own map, so they last only as long as the closure.
auto env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> const char* {
    auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.c_str();
  };
}

// Without ORVANTA_AUTOMATION=1 there are no hooks: dialogs, the opener and restarts take their
// real paths (GTK, GIO, exec).
TEST(Automation, HooksOnlyWithTheVariableExactlyOne) {
  // No hooks is a success holding an empty optional, so an error must fail here and not pass for
  // it.
  auto decide = [](std::map<std::string, std::string> vars) {
    auto r = from_environment(env_of(std::move(vars)));
    EXPECT_TRUE(r.ok());
    return r.ok() ? r.value() : std::nullopt;
  };
  EXPECT_FALSE(decide({{"HOME", "/h"}, {"ORVANTA_AUTOMATION_DIR", "/a"}}));
  EXPECT_FALSE(decide({}));
  for (const char* v : {"", "0", "true", "yes", " 1", "1 ", "11"}) {
    EXPECT_FALSE(decide({{"ORVANTA_AUTOMATION", v}, {"ORVANTA_AUTOMATION_DIR", "/a"}})) << v;
  }
  auto on = decide({{"ORVANTA_AUTOMATION", "1"}, {"ORVANTA_AUTOMATION_DIR", "/a"}});
  ASSERT_TRUE(on);
  EXPECT_EQ(on->dir(), "/a");
  auto home = decide({{"ORVANTA_AUTOMATION", "1"}, {"HOME", "/h"}});
  ASSERT_TRUE(home);
  EXPECT_EQ(home->dir(), "/h/.orvanta-automation");
}

// The hooks answer dialogs from their folder's files: never from a folder other users share.
TEST(Automation, NoFolderOfTheirOwnIsAnError) {
  // An empty value counts as missing, and a relative HOME is refused, not resolved against the
  // working directory.
  for (const auto& vars : std::vector<std::map<std::string, std::string>>{
           {{"ORVANTA_AUTOMATION", "1"}},
           {{"ORVANTA_AUTOMATION", "1"}, {"HOME", ""}, {"ORVANTA_AUTOMATION_DIR", ""}},
           {{"ORVANTA_AUTOMATION", "1"}, {"HOME", "relative/home"}},
       }) {
    auto r = from_environment(env_of(vars));
    ASSERT_FALSE(r.ok()) << (r.value() ? r.value()->dir().string() : "no hooks");
    EXPECT_NE(r.error().find("HOME"), std::string::npos) << r.error();
  }
}

TEST(Automation, ProcessHooksOffInTheTestEnvironment) {
  if (const char* v = std::getenv("ORVANTA_AUTOMATION"); v && std::string_view(v) == "1") GTEST_SKIP();
  EXPECT_EQ(active(), nullptr);
}

std::vector<json::json> lines_of(const std::filesystem::path& p) {
  std::vector<json::json> out;
  std::ifstream in(p);
  for (std::string l; std::getline(in, l);) out.push_back(json::json::parse(l));
  return out;
}

TEST(Automation, DialogsAnsweredFromTheQueueInOrderAndRecorded) {
  auto dir = std::filesystem::path(::testing::TempDir()) / ("automation-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  { std::ofstream(dir / "dialog-answers") << "ok\ncancel\r\n\nok\n"; }
  // The temporary stream above closes at the end of its statement, so the queue is on disk before
  // the first dialog. Its blank line takes no turn: the third call gets the last "ok", and the
  // fourth finds nothing left.
  Hooks hooks(dir);
  EXPECT_TRUE(hooks.answer_dialog("提现", "确定提现 ¥10.00 到微信钱包？", "info", "OkCancel"));
  EXPECT_FALSE(hooks.answer_dialog("t2", "x", "warning", "OkCancel"));
  EXPECT_TRUE(hooks.answer_dialog("t3", "y", "error", "Ok"));
  EXPECT_FALSE(hooks.answer_dialog("t4", "z", "info", "OkCancel")) << "an empty queue answers cancel";
  auto rec = lines_of(dir / "dialogs.jsonl");
  ASSERT_EQ(rec.size(), 4u);
  EXPECT_EQ(rec[0], (json::json{{"title", "提现"}, {"text", "确定提现 ¥10.00 到微信钱包？"}, {"kind", "info"},
                                {"buttons", "OkCancel"}, {"answer", "ok"}}));
  EXPECT_EQ(rec[1]["answer"], "cancel");
  EXPECT_EQ(rec[3]["answer"], "cancel");

  // The quote must survive the trip through JSON. Addresses and paths share one file and differ by
  // key.
  hooks.record_open_url("https://example.test/?state=a\"b");
  hooks.record_open_path("/tmp/logs dir");
  hooks.record_restart();
  auto opened = lines_of(dir / "opened.jsonl");
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[0], (json::json{{"url", "https://example.test/?state=a\"b"}}));
  EXPECT_EQ(opened[1], (json::json{{"path", "/tmp/logs dir"}}));
  EXPECT_EQ(lines_of(dir / "restart.jsonl").size(), 1u);

  { std::ofstream(dir / "open-answers") << "/etc\ncancel\n"; }
  EXPECT_EQ(hooks.answer_open_dialog("选择模型目录", true), std::vector<std::string>{"/etc"});
  EXPECT_TRUE(hooks.answer_open_dialog("选择引擎所在目录", true).empty());
  EXPECT_TRUE(hooks.answer_open_dialog("选择文件", false).empty()) << "an empty queue answers cancel";
  auto choosers = lines_of(dir / "open-dialogs.jsonl");
  ASSERT_EQ(choosers.size(), 3u);
  EXPECT_EQ(choosers[0], (json::json{{"title", "选择模型目录"}, {"directory", true}, {"answer", "/etc"}}));
  // A cancelled chooser is recorded as JSON null, where a message dialog records the word
  // "cancel".
  EXPECT_EQ(choosers[1]["answer"], nullptr);
  EXPECT_EQ(choosers[2]["directory"], false);

  // A flag is the mere presence of its file, looked up at each call, so an empty file sets it and
  // removal clears it.
  EXPECT_FALSE(hooks.restart_held());
  { std::ofstream(dir / "restart-hold") << ""; }
  EXPECT_TRUE(hooks.restart_held());
  std::filesystem::remove(dir / "restart-hold");
  EXPECT_FALSE(hooks.restart_held());
  EXPECT_FALSE(hooks.restart_in_place());
  { std::ofstream(dir / "restart-exec") << ""; }
  EXPECT_TRUE(hooks.restart_in_place());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orvanta::shell::automation
