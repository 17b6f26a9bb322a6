// The bounds of ours on the sizes, counts and times the platform sends in a task frame and its
// options: one row per value of the table "Values the platform sends" (CONTRIBUTING.md) with a
// hostile value, and rows at the bound itself, which still pass.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include <fmt/format.h>

#include "core/state.hpp"
#include "engine/decision_questions.hpp"
#include "fakes/recording_shell.hpp"
#include "inference/memory_budget.hpp"
#include "task/autoregressive.hpp"
#include "task/bounds.hpp"
#include "task/execution.hpp"
#include "task/holding.hpp"
#include "task/messages.hpp"
#include "task/perception.hpp"
#include "util/json.hpp"

namespace orvanta::task {
namespace {

std::string chat_frame(std::string_view members) {
  return R"({"inferenceMode":"autoregressive","inferenceId":"t1","model":"m","messages":[],"maxTokens":16,)"
         R"("temperature":0.7,"cachePrompt":false,"nKeep":0,)" + std::string(members) + "}";
}

std::string perception_frame(std::string_view options) {
  return R"({"inferenceMode":"perception","inferenceId":"p1","model":"m","inputMediaUrl":"https://x/a.wav",)"
         R"("inputFormat":"wav","options":{)" + std::string(options) + "}}";
}

std::string synthesis_frame(std::string_view options) {
  return R"({"inferenceMode":"synthesis","inferenceId":"s1","model":"m","text":"猫","outputMediaKey":"k",)"
         R"("outputMediaUrl":"https://x/o","options":{)" + std::string(options) + "}}";
}

std::string decision_frame(int questions) {
  std::string qs;
  for (int i = 0; i < questions; ++i) qs += fmt::format(R"({}"q{}":{{"type":"noul"}})", i ? "," : "", i);
  return R"({"inferenceMode":"decision","inferenceId":"d1","model":"m","state":{},"questions":{)" + qs + "}}";
}

std::string id_frame(std::size_t bytes) {
  return R"({"inferenceMode":"decision","inferenceId":")" + std::string(bytes, 'i') +
         R"(","model":"m","state":{},"questions":{}})";
}

// The refusal of a choice question with `n` criteria, as the decision engines prepare it.
std::string choice_of(int n) {
  json::json criteria = json::json::object();
  for (int i = 0; i < n; ++i) criteria["c" + std::to_string(i)] = "x";
  auto q = engine::prepare_question(engine::DecisionQuestionSpec{"choice", std::nullopt, criteria});
  return q.ok() ? "accepted" : q.error();
}

Result<TaskMessage> read(const std::string& frame) {
  auto v = json::parse(frame);
  if (!v.ok()) return err_text("not JSON: " + v.error());
  return TaskMessage::deserialize(v.value());
}

// What the reader made of the frame: its refusal, or "accepted".
std::string reading(const std::string& frame) {
  auto r = read(frame);
  return r.ok() ? "accepted" : r.error();
}

// A member of the chat body the engine gets.
std::string chat_body(const std::string& frame, const char* key) {
  auto r = read(frame);
  if (!r.ok()) return r.error();
  return json::dump(autoregressive::build_request_body(*r->as<AutoregressiveTask>()).at(key));
}

// The media limit of a perception of a model with `own_mb` as its perceptionMediaMaxMb, on a
// machine whose memory budget is 1 GiB.
std::string media_limit_under_a_gib(std::int32_t own_mb) {
  testing::AppFixture fx;
  fx.state.memory_budget.set(inference::MemoryBudget::for_machine(std::uint64_t{64} << 30));
  inference::ModelLaunchParams p;
  p.perceptionMediaMaxMb = own_mb;
  fx.state.launch_params.with([&](std::map<std::string, inference::ModelLaunchParams>& m) { m.insert_or_assign("m", p); });
  return std::to_string(perception_media_limit_mb(fx.handle(), "m"));
}

// The time-out a perception task runs with and waits at its gate (the configured one: 60 s).
std::string perception_timeout(const std::string& frame) {
  auto r = read(frame);
  if (!r.ok()) return r.error();
  return std::to_string(perception_timeout_secs(r->as<PerceptionTask>()->options, 30));
}

TEST(ValueBounds, EachHostileValueIsRefusedOrClamped) {
  const std::string huge_digits(40, '9');
  struct Row {
    const char* value;
    std::function<std::string()> outcome;
    std::string want;
  };
  const Row rows[] = {
      {"inferenceId", [] { return reading(id_frame(129)); }, "inferenceId 超过 128 字节（收到 129 字节）"},  // one past: inferenceId
      {"inferenceId", [] { return reading(id_frame(128)); }, "accepted"},  // at bound: inferenceId
      {"maxTokens", [] { return chat_body(chat_frame(R"("maxTokens":2147483648)"), "max_tokens"); }, "1048576"},
      {"maxTokens", [] { return chat_body(chat_frame(R"("maxTokens":1048576)"), "max_tokens"); }, "1048576"},  // at bound: maxTokens
      {"maxTokens", [] { return chat_body(chat_frame(R"("maxTokens":1048577)"), "max_tokens"); }, "1048576"},  // one past: maxTokens
      {"maxTokens", [] { return chat_body(chat_frame(R"("maxTokens":1048575)"), "max_tokens"); }, "1048575"},
      {"nKeep", [] { return chat_body(chat_frame(R"("nKeep":18446744073709551615)"), "n_keep"); }, "1048576"},
      {"nKeep", [] { return chat_body(chat_frame(R"("nKeep":1048577)"), "n_keep"); }, "1048576"},  // one past: nKeep
      {"nKeep", [] { return chat_body(chat_frame(R"("nKeep":1048576)"), "n_keep"); }, "1048576"},  // at bound: nKeep
      {"nKeep", [] { return chat_body(chat_frame(R"("nKeep":1048575)"), "n_keep"); }, "1048575"},
      {"temperature", [] { return reading(chat_frame(R"("temperature":1e300)")); },
       "temperature 超出范围 -3.4028234663852886e+38..3.4028234663852886e+38（收到 1e+300）"},
      {"temperature", [] { return reading(chat_frame(R"("temperature":-3.4028234663852894e+38)")); },  // one past: temperature
       "temperature 超出范围 -3.4028234663852886e+38..3.4028234663852886e+38（收到 -3.4028234663852894e+38）"},
      {"temperature", [] { return chat_body(chat_frame(R"("temperature":-3.4028234663852886e+38)"), "temperature"); },  // at bound: temperature
       "-3.4028234663852886e+38"},
      {"temperature", [] { return chat_body(chat_frame(R"("temperature":-1)"), "temperature"); }, "-1.0"},
      {"temperature", [] { return chat_body(chat_frame(R"("temperature":3.4028234663852886e+38)"), "temperature"); },
       "3.4028234663852886e+38"},
      {"topP", [] { return reading(chat_frame(R"("topP":1.5)")); }, "topP 超出范围 0..1（收到 1.5）"},
      {"topP", [] { return reading(chat_frame(R"("topP":1.0000001)")); }, "topP 超出范围 0..1（收到 1.0000001）"},  // one past: topP
      {"topP", [] { return reading(chat_frame(R"("topP":1)")); }, "accepted"},  // at bound: topP
      {"topK", [] { return reading(chat_frame(R"("topK":2147483648)")); },
       "topK 超出范围 -1..1048576（收到 2147483648）"},
      {"topK", [] { return reading(chat_frame(R"("topK":-1)")); }, "accepted"},
      {"topK", [] { return reading(chat_frame(R"("topK":-2)")); }, "topK 超出范围 -1..1048576（收到 -2）"},
      {"topK", [] { return reading(chat_frame(R"("topK":1048577)")); }, "topK 超出范围 -1..1048576（收到 1048577）"},  // one past: topK
      {"topK", [] { return reading(chat_frame(R"("topK":1048576)")); }, "accepted"},  // at bound: topK
      {"repeatPenalty", [] { return reading(chat_frame(R"("repeatPenalty":1e9)")); },
       "repeatPenalty 超出范围 0..10（收到 1000000000）"},
      {"repeatPenalty", [] { return reading(chat_frame(R"("repeatPenalty":10.001)")); },  // one past: repeatPenalty
       "repeatPenalty 超出范围 0..10（收到 10.001）"},
      {"repeatPenalty", [] { return reading(chat_frame(R"("repeatPenalty":10)")); }, "accepted"},  // at bound: repeatPenalty
      {"options.timeoutSec", [] { return reading(perception_frame(R"("timeoutSec":"2147483648")")); },
       "options.timeoutSec 超出范围 0..86400（收到 2147483648）"},
      {"options.timeoutSec", [&] { return reading(perception_frame(R"("timeoutSec":")" + huge_digits + "\"")); },
       "options.timeoutSec 超出范围 0..86400（收到 " + huge_digits.substr(0, 32) + "）"},
      {"options.timeoutSec", [] { return perception_timeout(perception_frame(R"("timeoutSec":"86400")")); }, "86400"},  // at bound: options.timeoutSec
      {"options.timeoutSec", [] { return reading(perception_frame(R"("timeoutSec":"86401")")); },  // one past: options.timeoutSec
       "options.timeoutSec 超出范围 0..86400（收到 86401）"},
      {"options.timeoutSec", [] { return perception_timeout(perception_frame(R"("timeoutSec":"10801")")); }, "10801"},
      {"options.temperature", [] { return reading(perception_frame(R"("temperature":"1e300")")); },
       "options.temperature 超出范围 -3.4028234663852886e+38..3.4028234663852886e+38（收到 1e300）"},
      {"options.temperature", [] { return reading(perception_frame(R"("temperature":"-0.5")")); }, "accepted"},
      {"options.temperature", [] { return reading(perception_frame(R"("temperature":"3.4028234663852886e38")")); },  // at bound: options.temperature
       "accepted"},
      {"options.temperature", [] { return reading(perception_frame(R"("temperature":"3.4028234663852892e38")")); },  // one past: options.temperature
       "options.temperature 超出范围 -3.4028234663852886e+38..3.4028234663852886e+38（收到 3.4028234663852892e38）"},
      {"options.maxTokens",
       [] { return std::to_string(*perception::option_max_tokens({{"maxTokens", "4294967295"}})); }, "1048576"},
      {"options.maxTokens",  // one past: options.maxTokens
       [] { return std::to_string(*perception::option_max_tokens({{"maxTokens", "1048577"}})); }, "1048576"},
      {"options.maxTokens",  // at bound: options.maxTokens
       [] { return std::to_string(*perception::option_max_tokens({{"maxTokens", "1048576"}})); }, "1048576"},
      {"options.maxTokens",
       [] { return std::to_string(*perception::option_max_tokens({{"maxTokens", "1048575"}})); }, "1048575"},
      {"options.steps", [] { return reading(synthesis_frame(R"("steps":"2147483648")")); },
       "options.steps 超出范围 1..1000（收到 2147483648）"},
      {"options.steps", [] { return reading(synthesis_frame(R"("steps":"0")")); },
       "options.steps 超出范围 1..1000（收到 0）"},
      {"options.steps", [] { return reading(synthesis_frame(R"("steps":"1001")")); },  // one past: options.steps
       "options.steps 超出范围 1..1000（收到 1001）"},
      {"options.width", [] { return reading(synthesis_frame(R"("width":"+2147483648")")); },
       "options.width 超出范围 64..4096（收到 +2147483648）"},
      {"options.height", [] { return reading(synthesis_frame(R"("height":"16")")); },
       "options.height 超出范围 64..4096（收到 16）"},
      {"options.width", [] { return reading(synthesis_frame(R"("width":"4096","height":"64","steps":"1000")")); },  // at bound: options.width, options.steps
       "accepted"},
      {"options.width", [] { return reading(synthesis_frame(R"("width":"4097")")); },  // one past: options.width
       "options.width 超出范围 64..4096（收到 4097）"},
      {"options.height", [] { return reading(synthesis_frame(R"("height":"63")")); },
       "options.height 超出范围 64..4096（收到 63）"},
      {"options.seed", [] { return reading(synthesis_frame(R"("seed":"18446744073709551616")")); },  // one past: options.seed
       "options.seed 超出范围 0..18446744073709551615（收到 18446744073709551616）"},
      {"options.seed", [] { return reading(synthesis_frame(R"("seed":"18446744073709551615")")); }, "accepted"},  // at bound: options.seed
      {"questions", [] { return reading(decision_frame(257)); }, "questions 超过 256 题（收到 257 题）"},  // one past: questions
      {"questions", [] { return reading(decision_frame(256)); }, "accepted"},  // at bound: questions
      {"questions.criteria", [] { return choice_of(256); }, "choice 选项数须在 1..255"},  // one past: questions[].criteria
      {"questions.criteria", [] { return choice_of(255); }, "accepted"},  // at bound: questions[].criteria
      // Bounded by the memory budget (1 GiB here): 3/7 of it.
      {"perceptionMediaMaxMb", [] { return media_limit_under_a_gib(2'000'000); }, "438"},
      {"perceptionMediaMaxMb", [] { return media_limit_under_a_gib(439); }, "438"},  // one past: perceptionMediaMaxMb
      {"perceptionMediaMaxMb", [] { return media_limit_under_a_gib(438); }, "438"},  // at bound: perceptionMediaMaxMb
      {"perceptionMediaMaxMb", [] { return media_limit_under_a_gib(257); }, "257"},
  };
  for (const Row& r : rows) EXPECT_EQ(r.outcome(), r.want) << r.value;
}

// An option that is no number of its kind stays what it was before any bound: its user ignores
// it, so the task is not refused for it.
TEST(ValueBounds, OptionsThatAreNoNumberAreLeftToTheirUser) {
  for (std::string_view text : {"abc", "-5", "1.5", "", "+", "1e3", " 7"}) {
    const std::string quoted = fmt::format(R"("{}")", text);
    EXPECT_EQ(reading(synthesis_frame(R"("steps":)" + quoted)), "accepted") << text;
    EXPECT_EQ(reading(perception_frame(R"("timeoutSec":)" + quoted)), "accepted") << text;
  }
  EXPECT_EQ(reading(perception_frame(R"("temperature":"warm")")), "accepted");
}

}  // namespace
}  // namespace orvanta::task
