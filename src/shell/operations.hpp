#pragma once
// The shell's own operations the page calls, named "plugin:<service>|<operation>": one table of
// name -> handler, the same shape as the application's command table. Being in the table is the
// permission: window "main" may call exactly the operations registered here (see permissions).
// Adding an operation is one entry in register_shell_operations.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/ipc.hpp"
#include "util/result.hpp"

namespace orvanta::shell {

// The buttons of a message box the page names none for.
inline constexpr std::string_view kDefaultOkLabel = "确定";
inline constexpr std::string_view kDefaultCancelLabel = "取消";

struct MessageDialogSpec {
  std::string message;  // plain text, never markup
  std::string title;
  std::string kind = "info";  // "info", "warning", "error"
  bool ok_cancel = false;
  std::string ok_label{kDefaultOkLabel};
  std::string cancel_label{kDefaultCancelLabel};
};

struct OpenDialogSpec {
  std::string title;
  bool directory = false;
  bool multiple = false;
  std::string default_path;
};

// What the operations act on: the desktop behind the page. The GTK shell is the one; tests use a
// recording fake. Replies may come later and from any thread the desktop chooses.
class OperationHost {
 public:
  using Reply = std::function<void(core::IpcAnswer)>;
  virtual ~OperationHost() = default;

  // The deep links the program was started with.
  virtual const std::vector<std::string>& start_urls() const = 0;
  // Hands an address to the desktop's browser: one the opener's scope takes (check_opener_url)
  // and, as it may have come from the platform, that passes auth::judge_address_to_open, judged
  // off the GTK thread. done(ok, or the refusal's text) on the GTK thread.
  virtual void open_address(std::string url, std::function<void(Status<std::string>)> done) = 0;
  // done(true) when OK was chosen.
  virtual void show_message_dialog(const MessageDialogSpec& options, std::function<void(bool)> done) = 0;
  // done(paths): empty when cancelled.
  virtual void show_open_dialog(const OpenDialogSpec& options, std::function<void(std::vector<std::string>)> done) = 0;
  // The self-update service: the check answers its result, the install null or its error.
  virtual void check_update(Reply reply) = 0;
  virtual void install_update(std::uint64_t rid, Reply reply) = 0;
  // Ends the running install of rid, if one runs.
  virtual void cancel_update(std::uint64_t rid) = 0;
  // The update's state: the package a failed install kept, and whether a restart is needed.
  virtual void update_state(Reply reply) = 0;
  // Installs the kept package again (null, or the error), downloading nothing.
  virtual void install_kept_update(Reply reply) = 0;
  // Puts the text on the desktop's clipboard.
  virtual void copy_text(const std::string& text) = 0;
  virtual void request_exit(int code) = 0;
  virtual void request_restart() = 0;
  // An event of the page's own, back to the page's listeners (payload as JSON text).
  virtual void deliver_to_page(const std::string& event, const std::string& payload_text) = 0;
  // The page's script tells its first listener of an event (listening true) and its last one
  // leaving (false): events nobody listens to are not handed to the page at all.
  virtual void page_listens(const std::string& event, bool listening) = 0;
  virtual void show_window() = 0;
  virtual void hide_window() = 0;
  virtual void focus_window() = 0;
};

class ShellOperations {
 public:
  using Reply = OperationHost::Reply;
  using Fn = std::function<void(OperationHost&, const core::ArgReader&, const Reply&)>;

  void add(std::string name, Fn fn);
  bool has(std::string_view name) const;
  std::vector<std::string_view> names() const;  // sorted

  // Answers through reply, at once or later as the operation does. An unknown name answers
  // "{name} not allowed".
  void dispatch(OperationHost& host, std::string_view name, const core::IpcPayload& payload, Reply reply) const;

 private:
  std::map<std::string, Fn, std::less<>> entries_;
};

// Every operation of the shell.
void register_shell_operations(ShellOperations& t);
// The process's table, built once.
const ShellOperations& shell_operations();

}  // namespace orvanta::shell
