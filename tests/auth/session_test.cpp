/*
 * Checks how the login tokens move between memory and the saved file: saving, restoring at start,
 * logging out, and saving from several threads at once. Most tests write or tamper with the file,
 * clear the tokens in memory, call restore_auth and then look at the state and the log. Clearing
 * first matters, since any token found afterwards must have come from the file. A restore that is
 * refused or finds nothing reports no error to its caller, so the log line is what tells the cases
 * apart.
 */
#include <gtest/gtest.h>
#include "fakes/blocking_file.hpp"
#include <sys/stat.h>

#include <functional>
#include <thread>
#include <unistd.h>
#include <vector>

#include "auth/session.hpp"
#include "support.hpp"

namespace orvanta::auth::test {
namespace {

// Returns 0 when the file cannot be examined, which never equals the expected 0600. The mask drops
// the file-type bits but keeps the special permission bits, so an unexpected one would show as
// well.
mode_t file_mode(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST_F(AuthTest, SavedFileHasTheExactWrittenFormAndOwnerOnlyMode) {
  save_auth(app, AuthData{"jwt-a", std::nullopt, "rt-c"});
  EXPECT_EQ(saved_text(),
            "{\n  \"jwt\": \"jwt-a\",\n  \"node_token\": null,\n  \"refresh_token\": \"rt-c\"\n}");
  EXPECT_EQ(file_mode(auth_file()), 0600u);

  // save_auth writes the values it is given, whereas persist_state writes those in memory. Quotes,
  // backslashes and newlines are escaped, while Chinese text stays as plain UTF-8.
  sign_in("a\"b", "c\\d", "中文\n");
  persist_state(app);
  EXPECT_EQ(saved_text(),
            "{\n  \"jwt\": \"a\\\"b\",\n  \"node_token\": \"c\\\\d\",\n  \"refresh_token\": \"中文\\n\"\n}");
  EXPECT_EQ(file_mode(auth_file()), 0600u);
}

TEST_F(AuthTest, ValuesSurviveAWriteAndARead) {
  // The empty refresh token must come back as an empty string, not as an absent value; the tab and
  // the control character check that escaping is undone exactly.
  const AuthData data{"quote\" back\\slash /", "节点令牌\t\u0001", ""};
  save_auth(app, data);
  restore_auth(app);
  EXPECT_EQ(fx.state.access_token.get(), data.jwt);
  EXPECT_EQ(fx.state.node_token.get(), data.node_token);
  EXPECT_EQ(fx.state.refresh_token.get(), data.refresh_token);
}

// A file is taken whole or not at all: in the third case the valid jwt "a" is dropped because
// node_token has the wrong type. A repeated known key, trailing text, invalid UTF-8 and the array
// form are refused too.
TEST_F(AuthTest, UnreadableFilesRestoreNothing) {
  const std::string cases[] = {
      R"({"jwt": 5})",
      R"({"jwt": "a", "jwt": "a"})",
      R"({"jwt": "a", "node_token": true})",
      R"(["a", "b", "c"])",
      R"({"jwt": "a"} x)",
      "{\"jwt\": \"\xff\"}",
      R"({"jwt": "a")",
      "null",
      "",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    sign_in(std::nullopt);
    std::filesystem::create_directories(fx.shell.data_dir());
    // Mode 0600 keeps the permission check from refusing the file, so the content alone decides
    // the outcome.
    ASSERT_TRUE(util::atomic_write(auth_file(), text, 0600).ok());
    log::Capture logs;
    restore_auth(app);
    EXPECT_FALSE(fx.state.access_token.get());
    EXPECT_FALSE(fx.state.node_token.get());
    EXPECT_FALSE(fx.state.refresh_token.get());
    EXPECT_TRUE(logs.contains("登录态恢复: 无凭据"));
  }
}

// Opening a FIFO for reading normally waits until a writer appears, so a plain open here could
// hang the restore forever.
TEST_F(AuthTest, AFifoInPlaceOfTheFileRestoresNothing) {
  sign_in(std::nullopt);
  testing::make_fifo(auth_file());
  log::Capture logs;
  EXPECT_TRUE(testing::returns_without_blocking([&] { restore_auth(app); }, {auth_file()}));
  EXPECT_FALSE(fx.state.access_token.get());
  EXPECT_TRUE(logs.contains("登录态恢复: 无凭据"));
}

TEST_F(AuthTest, RestoreTakesWhatTheFileGives) {
  struct Case {
    const char* text;
    std::optional<std::string> jwt, node, refresh;
    const char* word;
  };
  // The log word depends on the jwt alone: a lone refresh token is restored yet logged as no
  // credentials, while an empty jwt counts as one. Unknown keys may even repeat, unlike known
  // ones.
  const Case cases[] = {
      {R"({"refresh_token": "r"})", std::nullopt, std::nullopt, "r", "无凭据"},
      {R"({"jwt": ""})", "", std::nullopt, std::nullopt, "有凭据"},
      {R"( {"other": [1, {"x": 2}], "other": 3, "jwt": "j", "node_token": null, "refresh_token": "r"} )", "j",
       std::nullopt, "r", "有凭据"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    sign_in(std::nullopt);
    std::filesystem::create_directories(fx.shell.data_dir());
    ASSERT_TRUE(util::atomic_write(auth_file(), c.text, 0600).ok());
    log::Capture logs;
    restore_auth(app);
    EXPECT_EQ(fx.state.access_token.get(), c.jwt);
    EXPECT_EQ(fx.state.node_token.get(), c.node);
    EXPECT_EQ(fx.state.refresh_token.get(), c.refresh);
    // Being logged in depends on a token being present, not on its content, so the empty jwt
    // counts.
    EXPECT_EQ(is_logged_in(fx.state), c.jwt.has_value());
    EXPECT_TRUE(logs.contains(std::string("登录态恢复: ") + c.word));
  }

  // No file at all.
  std::filesystem::remove(auth_file());
  sign_in(std::nullopt);
  restore_auth(app);
  EXPECT_FALSE(is_logged_in(fx.state));
}

// The saved login is restored only from a file of this user's that nobody else can have put there
// or changed: a refused one is logged with why, and the user is not logged in, never as whoever
// else wrote it.
TEST_F(AuthTest, ALoginFileSomeoneElseCouldHaveWrittenIsNeverRestored) {
  namespace fs = std::filesystem;
  // Giving a file to another user needs root, so the ownership cases are skipped in an ordinary
  // run.
  const bool as_root = ::geteuid() == 0;
  const fs::path data = fx.shell.data_dir();
  const std::string other = std::to_string(testing::kOtherUid);
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string refusal;  // after "登录信息未读取：<file>"; empty: restored
    bool needs_root = false;
  };
  const std::vector<Case> cases = {
      {"the user's own file", [] {}, ""},
      {"a file others can write", [&] { ::chmod(auth_file().c_str(), 0666); }, " 可被同组或其他用户写入（权限 0666）"},
      {"a file its group can write", [&] { ::chmod(auth_file().c_str(), 0620); }, " 可被同组或其他用户写入（权限 0620）"},
      {"a link to a file of the user's",
       [&] {
         // The moved file keeps its owner and its mode, which leaves the link itself as the only
         // reason to refuse.
         fs::rename(auth_file(), fx.shell.root() / "elsewhere.json");
         fs::create_symlink(fx.shell.root() / "elsewhere.json", auth_file());
       },
       " 是符号链接"},
      {"a data folder others can write", [&] { ::chmod(data.c_str(), 0777); },
       " 所在的目录不安全：" + data.string() + " 可被同组或其他用户写入（权限 0777）"},
      {"another user's file", [&] { ASSERT_TRUE(testing::give_to_other_user(auth_file())); },
       " 不属于当前用户（uid " + other + "）", true},
      {"another user's data folder", [&] { ASSERT_TRUE(testing::give_to_other_user(data)); },
       " 所在的目录不安全：" + data.string() + " 不属于当前用户或 root（uid " + other + "）", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && !as_root) continue;
    // Rebuilding the folder undoes the link, mode or owner left by the previous case. The explicit
    // 0700 that follows makes the starting mode independent of the umask.
    fs::remove_all(data);
    fs::create_directories(data);
    ::chmod(data.c_str(), 0700);
    save_auth(app, AuthData{"THEIR-JWT", "their-node", "their-refresh"});
    // The tampering comes after a normal save, so the file holds valid tokens and only its
    // placement, mode or owner can cause a refusal.
    c.arrange();
    sign_in(std::nullopt);
    log::Capture logs;
    restore_auth(app);
    if (c.refusal.empty()) {
      EXPECT_EQ(fx.state.access_token.get(), std::optional<std::string>("THEIR-JWT"));
      EXPECT_FALSE(logs.contains("登录信息未读取"));
      continue;
    }
    EXPECT_FALSE(fx.state.access_token.get());
    EXPECT_FALSE(fx.state.node_token.get());
    EXPECT_FALSE(fx.state.refresh_token.get());
    EXPECT_TRUE(logs.contains("登录信息未读取：" + auth_file().string() + c.refusal));
    EXPECT_TRUE(logs.contains("登录态恢复: 无凭据"));
  }
  ::lchown(data.c_str(), ::geteuid(), ::getegid());
}

// Logging out overwrites the file with nulls instead of deleting it, and sends neither an event
// nor a request to the platform.
TEST_F(AuthTest, LogoutClearsMemoryAndFileAndIsRepeatable) {
  sign_in("j", "n", "r");
  auto a = call("logout");
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.json, "null");
  const std::string nulls = "{\n  \"jwt\": null,\n  \"node_token\": null,\n  \"refresh_token\": null\n}";
  EXPECT_EQ(saved_text(), nulls);
  EXPECT_FALSE(fx.state.access_token.get());
  EXPECT_FALSE(fx.state.node_token.get());
  EXPECT_FALSE(fx.state.refresh_token.get());
  EXPECT_EQ(call("is_logged_in").json, "false");
  logout(app);
  EXPECT_EQ(saved_text(), nulls);
  EXPECT_TRUE(fx.shell.events().empty());
  EXPECT_EQ(platform.http().request_count(), 0u);

  // Without a usable data directory the session in memory still changes.
  sign_in("j", "n", "r");
  EXPECT_EQ(call("is_logged_in").json, "true");
  // With no data directory the file cannot be written, but that must not keep the user logged in.
  fx.shell.set_dirs_unresolvable(true);
  logout(app);
  EXPECT_FALSE(fx.state.access_token.get());
}

// Writers racing each other: the file always ends with the last values in memory.
TEST_F(AuthTest, ConcurrentPersistLeavesTheNewestSnapshot) {
  sign_in("j", "n-0", "r");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < 25; ++i) {
        // Setting and saving are separate steps, so threads interleave between them. If
        // persist_state read the tokens and wrote the file without excluding other savers, one
        // thread could read "n-0-24", pause while another saved "n-1-24", and then put the older
        // value back.
        fx.state.node_token.set("n-" + std::to_string(t) + "-" + std::to_string(i));
        persist_state(app);
      }
    });
  }
  for (auto& th : threads) th.join();
  // Which thread sets its token last is not fixed, so the expected text is built from memory once
  // all threads have finished.
  EXPECT_EQ(saved_text(), auth_file_text(AuthData{"j", fx.state.node_token.get(), "r"}));
  EXPECT_EQ(file_mode(auth_file()), 0600u);
}

}  // namespace
}  // namespace orvanta::auth::test
