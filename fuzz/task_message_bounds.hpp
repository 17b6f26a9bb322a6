#pragma once
// What the task reader's fuzz target holds an accepted record to: what it hands on stays within
// the bounds of ours (task/bounds.hpp). A header of its own, so that the GCC build compiles it
// too (tests/task/messages_test.cpp): a kind of task without its case stops either build.
#include <cstdint>
#include <limits>
#include <type_traits>
#include <variant>

#include "engine/run_once.hpp"
#include "task/autoregressive.hpp"
#include "task/bounds.hpp"
#include "task/execution.hpp"
#include "task/messages.hpp"
#include "task/perception.hpp"

namespace orvanta::task_message_fuzz {

// What an accepted record hands on stays within the bounds of ours (task/bounds.hpp). No
// catch-all: a kind without its case stops the build at the check below.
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
    const task::perception::Options none;
    const task::perception::Options& o = t.options ? *t.options : none;
    const auto temperature = task::perception::option_f64<task::PerceptionTask>(o, "temperature");
    const auto max_tokens = task::perception::option_max_tokens(o);
    return task::perception_timeout_secs(t.options, 0) <= task::bounds::kMaxTimeoutSecs &&
           (!temperature || (*temperature >= task::bounds::kMinTemperature &&
                            *temperature <= task::bounds::kMaxTemperature)) &&
           (!max_tokens || *max_tokens <= task::bounds::kMaxTokens);
  }
  bool operator()(const task::SynthesisTask& t) const {
    if (!t.options) return true;
    auto within = [&](task::OptionKey<task::SynthesisTask> key, std::uint64_t min, std::uint64_t max) {
      const std::string* value = t.options->find(key);
      if (!value) return true;
      const auto n = engine::run_once::parse_number(*value, std::numeric_limits<std::uint64_t>::max());
      return !n || (*n >= min && *n <= max);
    };
    using namespace task::bounds;
    return within("steps", kMinSteps, kMaxSteps) && within("width", kMinImageSide, kMaxImageSide) &&
           within("height", kMinImageSide, kMaxImageSide) && within("seed", 0, kMaxSeed);
  }
  bool operator()(const task::DecisionTask& t) const { return t.questions.size() <= task::bounds::kMaxQuestions; }
};

template <class... Kind>
constexpr bool within_bounds_of_every(const std::variant<Kind...>*) {
  return (std::is_invocable_r_v<bool, const WithinBounds&, const Kind&> && ...);
}
static_assert(within_bounds_of_every(static_cast<const task::TaskMessage::Variant*>(nullptr)),
              "every kind of task has its case in WithinBounds");

}  // namespace orvanta::task_message_fuzz
