/*
 * Drives the shell's operation table the way the page does, by operation name and JSON arguments,
 * with a fake desktop behind it. An operation reads its arguments, calls the host and passes back
 * an answer; the fake writes both the calls and the encoded answer into one log. Comparing that
 * log with a table of expected lines therefore checks the arguments, the defaults, the answer and
 * their order together. The last test checks that the registered names and the permission check
 * agree.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "shell/bridge.hpp"
#include "shell/operations.hpp"
#include "shell/permissions.hpp"

namespace orvanta::shell {
namespace {

// Records what the operations ask of the desktop, and their answers, in one line each and in
// order. The dialogs answer at once: the message box with OK, the picker with `chosen`.
struct FakeHost : OperationHost {
  // Set by a test before the call: the links the program was started with. None gives the page
  // null, not an empty list.
  std::vector<std::string> urls;
  std::vector<std::string> chosen;
  std::vector<std::string> log;

  const std::vector<std::string>& start_urls() const override { return urls; }
  void open_address(std::string url, std::function<void(Status<std::string>)> done) override {
    log.push_back(fmt::format("open_address {}", url));
    if (url.starts_with("file:")) return done(err_text("refused"));
    done({});
  }
  void show_message_dialog(const MessageDialogSpec& o, std::function<void(bool)> done) override {
    // Empty fields stay visible between the bars, so a bare message reads "message
    // m||info|false|确定|取消" with its missing title, default kind and default labels.
    log.push_back(fmt::format("message {}|{}|{}|{}|{}|{}", o.message, o.title, o.kind, o.ok_cancel, o.ok_label,
                              o.cancel_label));
    done(true);
  }
  void show_open_dialog(const OpenDialogSpec& o, std::function<void(std::vector<std::string>)> done) override {
    log.push_back(fmt::format("open {}|{}|{}|{}", o.title, o.directory, o.multiple, o.default_path));
    // Hands over the whole list whatever was asked, which leaves the choice to the operation: with
    // /d/a and /d/b and no "multiple" the page gets just /d/a, with "multiple" it gets an array,
    // and for an empty list null.
    done(chosen);
  }
  void check_update(Reply reply) override {
    log.push_back("check");
    reply(core::IpcAnswer::null());
  }
  void install_update(std::uint64_t rid, Reply reply) override {
    log.push_back(fmt::format("install {}", rid));
    reply(core::IpcAnswer::error_text("no such update"));
  }
  // Takes no reply, so the null that follows "cancel 7" in the log comes from the operation
  // itself. The same goes for the other host calls without a callback.
  void cancel_update(std::uint64_t rid) override { log.push_back(fmt::format("cancel {}", rid)); }
  void update_state(Reply reply) override {
    log.push_back("state");
    reply(core::IpcAnswer::value(json::json{{"keptPackage", nullptr}, {"restartNeeded", true}}));
  }
  void install_kept_update(Reply reply) override {
    log.push_back("install kept");
    reply(core::IpcAnswer::null());
  }
  void copy_text(const std::string& text) override { log.push_back(fmt::format("copy {}", text)); }
  void request_exit(int code) override { log.push_back(fmt::format("exit {}", code)); }
  void request_restart() override { log.push_back("restart"); }
  // The payload arrives as JSON text, and an event emitted without one arrives as the text null.
  void deliver_to_page(const std::string& event, const std::string& payload) override {
    log.push_back(fmt::format("page {} {}", event, payload));
  }
  // Listening and its opposite share this one call; the flag tells them apart, and the log spells
  // it out so a swapped flag shows.
  void page_listens(const std::string& event, bool listening) override {
    log.push_back(fmt::format("{} {}", listening ? "listen" : "unlisten", event));
  }
  void show_window() override { log.push_back("show"); }
  void hide_window() override { log.push_back("hide"); }
  void focus_window() override { log.push_back("focus"); }
};

// The answer as the page reads it, in the host's log.
std::vector<std::string> call(FakeHost& host, std::string_view op, std::string_view args) {
  // The encoded answer starts with 1 for success or 0 for failure, followed by JSON. The callback
  // writes into the same log as the host's calls, which is what lets a row pin down whether the
  // answer came before or after them.
  shell_operations().dispatch(host, op, core::IpcPayload{std::string(args), false},
                              [&host](core::IpcAnswer a) { host.log.push_back("=> " + encode_answer(a)); });
  // A copy taken as soon as dispatch returns. It is complete because the fake runs its callbacks
  // inside the call; an answer given later would be absent.
  return host.log;
}

// Refusal of an argument: the argument's name and the operation's, before the desktop is asked.
std::string bad(std::string_view key, std::string_view op) {
  // Leaves the quote open on purpose: what follows the operation's name is the detail of the parse
  // failure, which the rows don't fix.
  return fmt::format("=> 0\"invalid args `{}` for command `{}`", key, op);
}

TEST(ShellOperations, EachOperationAsksTheDesktopAndAnswers) {
  struct Case {
    const char* op;
    const char* args;
    std::vector<std::string> urls;
    std::vector<std::string> chosen;
    std::vector<std::string> expected;
  };
  // A row reads: operation, arguments, start links, picked paths, expected log. A refused argument
  // has a single expected line, which shows the host was not asked. A missing optional argument
  // takes its default, but one of the wrong type is refused: no "code" exits with 0, while "x"
  // gives an error. A negative rid is refused too, as ids are unsigned.
  const Case cases[] = {
      {"plugin:deep-link|get_current", "{}", {}, {}, {"=> 1null"}},
      {"plugin:deep-link|get_current", "{}", {"orvanta://a", "orvanta://b"}, {}, {R"(=> 1["orvanta://a","orvanta://b"])"}},
      {"plugin:opener|open_url", R"({"url":"https://e.com/x"})", {}, {}, {"open_address https://e.com/x", "=> 1null"}},
      {"plugin:opener|open_url", R"({"url":"file:///etc"})", {}, {}, {"open_address file:///etc", R"(=> 0"refused")"}},
      {"plugin:opener|open_url", "{}", {}, {}, {bad("url", "plugin:opener|open_url")}},
      {"plugin:dialog|message", R"({"message":"m"})", {}, {}, {"message m||info|false|确定|取消", "=> 1true"}},
      {"plugin:dialog|message",
       R"({"message":"m","title":"t","kind":"error","buttons":"OkCancel","okLabel":"好","cancelLabel":"不"})",
       {}, {}, {"message m|t|error|true|好|不", "=> 1true"}},
      // The page's confirmations name no buttons: the box's own are Chinese, as its question is.
      {"plugin:dialog|message", R"({"message":"m","buttons":"OkCancel"})", {}, {},
       {"message m||info|true|确定|取消", "=> 1true"}},
      {"plugin:dialog|message", R"({"message":"m","buttons":"OkCancel","okLabel":"","cancelLabel":""})", {}, {},
       {"message m||info|true|确定|取消", "=> 1true"}},
      {"plugin:dialog|message", R"({"message":"m","buttons":"Ok"})", {}, {}, {"message m||info|false|确定|", "=> 1true"}},
      {"plugin:dialog|message", R"({"message":"m","buttons":"YesNo"})", {}, {}, {"message m||info|false|确定|", "=> 1true"}},
      {"plugin:dialog|message", R"({"title":"t"})", {}, {}, {bad("message", "plugin:dialog|message")}},
      {"plugin:dialog|message", R"({"message":"m","cancelLabel":5})", {}, {}, {bad("cancelLabel", "plugin:dialog|message")}},
      {"plugin:dialog|open", "{}", {}, {}, {"open |false|false|", "=> 1null"}},
      {"plugin:dialog|open", R"({"title":"t","directory":true,"defaultPath":"/d"})", {}, {"/d/a", "/d/b"},
       {"open t|true|false|/d", R"(=> 1"/d/a")"}},
      {"plugin:dialog|open", R"({"multiple":true})", {}, {"/a", "/b"}, {"open |false|true|", R"(=> 1["/a","/b"])"}},
      {"plugin:dialog|open", R"({"directory":"yes"})", {}, {}, {bad("directory", "plugin:dialog|open")}},
      {"plugin:updater|check", "{}", {}, {}, {"check", "=> 1null"}},
      {"plugin:updater|download_and_install", R"({"rid":7})", {}, {}, {"install 7", R"(=> 0"no such update")"}},
      {"plugin:updater|download_and_install", "{}", {}, {}, {bad("rid", "plugin:updater|download_and_install")}},
      {"plugin:updater|cancel", R"({"rid":7})", {}, {}, {"cancel 7", "=> 1null"}},
      {"plugin:updater|cancel", R"({"rid":-1})", {}, {}, {bad("rid", "plugin:updater|cancel")}},
      {"plugin:updater|state", "{}", {}, {}, {"state", R"(=> 1{"keptPackage":null,"restartNeeded":true})"}},
      {"plugin:updater|install_kept", "{}", {}, {}, {"install kept", "=> 1null"}},
      {"plugin:clipboard-manager|write_text", R"({"text":"sudo apt install '/home/li/My Downloads/o.deb'"})", {}, {},
       {"copy sudo apt install '/home/li/My Downloads/o.deb'", "=> 1null"}},
      {"plugin:clipboard-manager|write_text", "{}", {}, {}, {bad("text", "plugin:clipboard-manager|write_text")}},
      // The page gets its answer before the exit is asked for.
      {"plugin:process|exit", R"({"code":3})", {}, {}, {"=> 1null", "exit 3"}},
      {"plugin:process|exit", "{}", {}, {}, {"=> 1null", "exit 0"}},
      {"plugin:process|exit", R"({"code":"x"})", {}, {}, {bad("code", "plugin:process|exit")}},
      {"plugin:process|restart", "{}", {}, {}, {"=> 1null", "restart"}},
      {"plugin:event|emit", R"({"event":"e","payload":{"a":[1]}})", {}, {}, {R"(page e {"a":[1]})", "=> 1null"}},
      {"plugin:event|emit", R"({"event":"e"})", {}, {}, {"page e null", "=> 1null"}},
      {"plugin:event|emit", R"({"payload":1})", {}, {}, {bad("event", "plugin:event|emit")}},
      {"plugin:event|listen", R"({"event":"e"})", {}, {}, {"listen e", "=> 1null"}},
      {"plugin:event|unlisten", R"({"event":"e"})", {}, {}, {"unlisten e", "=> 1null"}},
      {"plugin:event|listen", R"({})", {}, {}, {bad("event", "plugin:event|listen")}},
      {"plugin:window|show", "{}", {}, {}, {"show", "=> 1null"}},
      {"plugin:window|hide", "{}", {}, {}, {"hide", "=> 1null"}},
      {"plugin:window|set_focus", "{}", {}, {}, {"focus", "=> 1null"}},
      {"plugin:fs|read_text_file", "{}", {}, {}, {R"(=> 0"plugin:fs|read_text_file not allowed")"}},
  };
  for (const Case& c : cases) {
    // A new host for each row, so no line of an earlier row is left in the log.
    FakeHost host;
    host.urls = c.urls;
    host.chosen = c.chosen;
    auto log = call(host, c.op, c.args);
    // The lengths must match first: the loop below compares by index, and a prefix check alone
    // would not notice an extra call to the host. A mismatch ends the whole test, so the log is
    // printed in full.
    ASSERT_EQ(log.size(), c.expected.size()) << c.op << " " << c.args << ": " << fmt::format("{}", fmt::join(log, " / "));
    for (std::size_t i = 0; i < log.size(); ++i) {
      // Compares beginnings only, because the lines made by bad() stop before the detail of the
      // error.
      EXPECT_TRUE(log[i].starts_with(c.expected[i])) << c.op << " " << c.args << ": " << log[i];
    }
  }
}

TEST(ShellOperations, TheTableIsThePermission) {
  // Every registered operation may be called from window "main", and nothing else of the shell.
  const auto names = shell_operations().names();
  // With an empty table the loop would check nothing and still pass.
  ASSERT_FALSE(names.empty());
  for (std::string_view name : names) {
    EXPECT_TRUE(is_shell_operation(name)) << name;
    EXPECT_TRUE(check_permission("main", name).ok()) << name;
  }
}

}  // namespace
}  // namespace orvanta::shell
