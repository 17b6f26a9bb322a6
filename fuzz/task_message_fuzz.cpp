// Task frames from the platform: the strict record reader, and the texts built from what it
// accepts (the chat request body, the failed result that answers an unreadable frame). What it
// accepts is within the bounds of ours on every size, count and time.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <variant>

#include "engine/run_once.hpp"
#include "task/autoregressive.hpp"
#include "task/bounds.hpp"
#include "task/execution.hpp"
#include "task/messages.hpp"
#include "task/perception.hpp"
#include "task/report.hpp"

using namespace orvanta;

namespace {

// What an accepted record hands on stays within the bounds of ours (task/bounds.hpp).
struct WithinBounds {
  bool operator()(const task::AutoregressiveTask& t) const {
    const json::json body = task::autoregressive::build_request_body(t);
    auto at_most = [&](const char* key) { return body.at(key).get<std::uint64_t>() <= task::bounds::kMaxTokens; };
    return at_most("max_tokens") && at_most("n_keep") && t.temperature >= task::bounds::kMinTemperature &&
           t.temperature <= task::bounds::kMaxTemperature && (!t.top_p || (*t.top_p >= 0 && *t.top_p <= 1)) &&
           (!t.top_k || (*t.top_k >= task::bounds::kMinTopK && *t.top_k <= task::bounds::kMaxTopK)) &&
           (!t.repeat_penalty || (*t.repeat_penalty >= 0 && *t.repeat_penalty <= task::bounds::kMaxRepeatPenalty));
  }
  bool operator()(const task::PerceptionTask& t) const {
    const task::TaskOptions none;
    const task::TaskOptions& o = t.options ? *t.options : none;
    const auto temperature = task::perception::option_f64(o, "temperature");
    const auto max_tokens = task::perception::option_max_tokens(o);
    return task::perception_timeout_secs(t.options, 0) <= task::bounds::kMaxTimeoutSecs &&
           (!temperature || (*temperature >= task::bounds::kMinTemperature &&
                            *temperature <= task::bounds::kMaxTemperature)) &&
           (!max_tokens || *max_tokens <= task::bounds::kMaxTokens);
  }
  bool operator()(const task::SynthesisTask& t) const {
    if (!t.options) return true;
    auto within = [&](const char* key, std::uint64_t min, std::uint64_t max) {
      auto it = t.options->find(key);
      if (it == t.options->end()) return true;
      const auto n = engine::run_once::parse_number(it->second, std::numeric_limits<std::uint64_t>::max());
      return !n || (*n >= min && *n <= max);
    };
    using namespace task::bounds;
    return within("steps", kMinSteps, kMaxSteps) && within("width", kMinImageSide, kMaxImageSide) &&
           within("height", kMinImageSide, kMaxImageSide) && within("seed", 0, kMaxSeed);
  }
  bool operator()(const task::DecisionTask& t) const { return t.questions.size() <= task::bounds::kMaxQuestions; }
};

}  // namespace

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
  if (!std::visit(WithinBounds{}, task->get())) __builtin_trap();
  return 0;
}
