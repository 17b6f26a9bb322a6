/*
 * Binds the feedback functions to their IPC names: submitting and reading the history start as
 * tasks, while opening the log folder is answered synchronously; a missing content argument ends
 * the submit command before its task is made.
 */
#include "feedback/commands.hpp"

#include "feedback/feedback.hpp"

namespace orvanta::feedback {

using core::AppHandle;
using core::ArgReader;
using core::CommandStart;
using core::IpcAnswer;

void register_commands(core::CommandTable& t) {
  t.add_result("submit_feedback", [](AppHandle app, ArgReader a) -> CommandStart<Unit> {
    auto content = ORVANTA_TRY(a.required<std::string>("content"));
    return submit_feedback(app, std::move(content));
  });
  t.add_result("get_feedback_history", [](AppHandle app, ArgReader) -> CommandStart<std::vector<FeedbackHistoryItem>> {
    return get_feedback_history(app);
  });
  t.add_sync("open_log_dir", [](const AppHandle& app, const ArgReader&) { return core::to_answer(open_log_dir(app)); });
}

}  // namespace orvanta::feedback
