// GCC 12 misreads the coroutine frames of Asio's awaitables as a mismatched new/delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "task/decision.hpp"

#include <fmt/format.h>

namespace orvanta::task::decision {

util::Task<TaskOutcome> run(engine::DecisionExecutor& decider, const DecisionTask& t, std::uint64_t timeout_secs) {
  if (t.questions.empty()) co_return TaskOutcome::failed("TASK questions 为空（至少一题）");

  engine::DecisionRequest rq;
  // Copied because the task is const here and the request is moved into the decider.
  rq.state = t.state;
  rq.questions = t.questions;
  rq.timeout_secs = timeout_secs;
  auto decide_op = decider.decide(std::move(rq));
  auto decided = co_await std::move(decide_op);
  if (!decided.ok()) {
    // Only the message gains a prefix; the rest of the engine's error goes on unchanged to
    // engine_failed.
    engine::EngineError e = std::move(decided).error();
    e.message = fmt::format("决策读出失败: {}", e.message);
    co_return TaskOutcome::engine_failed(std::move(e));
  }

  // No reasoning, completion count or product is filled in, so judged_by_row can see an answer
  // only in content.
  TaskOutcome out;
  out.success = true;
  out.content = std::move(decided->content);
  out.prompt_ms = decided->prompt_ms;
  out.prompt_tokens = decided->prompt_tokens;
  co_return out;
}

}  // namespace orvanta::task::decision
