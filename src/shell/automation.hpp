#pragma once
// Hooks for driving the real program under test automation. They act only when the
// environment holds ORVANTA_AUTOMATION=1; otherwise every caller takes its normal path (GTK
// dialogs, the desktop's opener, a real restart).
//
// With the hooks on, their files live in ORVANTA_AUTOMATION_DIR (default "$HOME/.orvanta-automation";
// without either the program does not start):
//   dialog-answers   queue of answers to message dialogs, one a line: "ok" or "cancel" (taken
//                    from the top; an empty queue answers "cancel")
//   dialogs.jsonl    every message dialog, one JSON object a line: title, text, kind, buttons, answer
//   open-answers     queue of answers to file and folder choosers, one a line: the chosen path,
//                    or "cancel" (taken from the top; an empty queue answers "cancel")
//   open-dialogs.jsonl  every chooser, one JSON object a line: title, directory, answer (the
//                    path, or null for cancel)
//   opened.jsonl     every URL or path handed to the opener: {"url": ...} or {"path": ...}
//   restart.jsonl    one line per restart request; the process then exits instead of restarting
//   restart-exec     while this file exists a recorded restart is carried out as without the hooks
//                    (the program executed again in the same process)
//   restart-hold     while this file exists a restart request waits, the window as it is, so
//                    that a test can look at what the page shows before the process goes
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace orvanta::shell::automation {

class Hooks {
 public:
  explicit Hooks(std::filesystem::path dir) : dir_(std::move(dir)) {}
  const std::filesystem::path& dir() const { return dir_; }

  // Records the dialog and gives the queued answer (true: OK).
  bool answer_dialog(std::string_view title, std::string_view text, std::string_view kind, std::string_view buttons);
  // Records the chooser and gives the queued path (empty: cancelled).
  std::vector<std::string> answer_open_dialog(std::string_view title, bool directory);
  void record_open_url(std::string_view url);
  void record_open_path(const std::filesystem::path& p);
  void record_restart();
  // True while the test holds restarts (restart-hold exists).
  bool restart_held() const;
  // True while the test has restarts carried out (restart-exec exists).
  bool restart_in_place() const;

 private:
  void append(const char* file, const std::string& line);
  std::filesystem::path dir_;
};

// The decision, from a getenv-like lookup: hooks only when ORVANTA_AUTOMATION is exactly "1". With
// hooks but neither ORVANTA_AUTOMATION_DIR nor an absolute HOME, an error (for stderr, in English):
// the hooks' files never go to a folder that other users share.
Result<std::optional<Hooks>> from_environment(const std::function<const char*(const char*)>& getenv);

// The process's hooks (read from the environment once); null when automation is off, and when it
// has no folder (the program refuses to start then).
Hooks* active();

}  // namespace orvanta::shell::automation
