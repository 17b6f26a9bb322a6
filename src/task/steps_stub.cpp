// Stand-ins for the perception, synthesis and decision steps until they are built.
#include "task/steps.hpp"

namespace orvanta::task {

namespace perception {
util::Task<TaskOutcome> run(core::AppHandle, engine::InstancePtr, const PerceptionTask&, std::uint64_t) {
  co_return TaskOutcome::failed("感知任务暂不可用");
}
}  // namespace perception

namespace synthesis {
util::Task<TaskOutcome> run(core::AppHandle, engine::InstancePtr, const SynthesisTask&, std::uint64_t) {
  co_return TaskOutcome::failed("合成任务暂不可用");
}
}  // namespace synthesis

namespace decision {
util::Task<TaskOutcome> run(core::AppHandle, engine::InstancePtr, const DecisionTask&, std::uint64_t) {
  co_return TaskOutcome::failed("决策任务暂不可用");
}
}  // namespace decision

}  // namespace orvanta::task
