// Task frames from the platform: the strict record reader, and the texts built from what it
// accepts (the chat request body, the failed result that answers an unreadable frame). What it
// accepts is within the bounds of ours on every size, count and time.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <variant>

#include "task/autoregressive.hpp"
#include "task/bounds.hpp"
#include "task/messages.hpp"
#include "task/report.hpp"
#include "task_message_bounds.hpp"

using namespace orvanta;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = json::parse(text);
  if (!v.ok()) return 0;
  auto task = task::TaskMessage::deserialize(v.value());
  if (!task.ok()) {
    // An error is one line.
    if (task.error().find('\n') != std::string::npos) __builtin_trap();
    (void)task::report::task_result_text("id", task::TaskOutcome::failed("TASK 解析失败: " + task.error()), {});
    return 0;
  }
  (void)task->inference_id();
  (void)task->model();
  // The record is of the mode the frame names last, and that mode is the table's row of the
  // record's kind.
  const json::Value* mode = v->last_member("inferenceMode");
  if (!mode || !mode->is_string() || task->mode() != mode->as_string()) __builtin_trap();
  const auto modes = task::TaskMessage::modes();
  if (task->get().index() >= modes.size() || modes[task->get().index()] != task->mode()) __builtin_trap();
  if (const auto* chat = task->as<task::AutoregressiveTask>()) {
    std::string body = json::dump(task::autoregressive::build_request_body(*chat));
    if (body.empty()) __builtin_trap();
  }
  if (task->inference_id().size() > task::bounds::kMaxInferenceIdBytes) __builtin_trap();
  if (!std::visit(task_message_fuzz::WithinBounds{}, task->get())) __builtin_trap();
  return 0;
}
