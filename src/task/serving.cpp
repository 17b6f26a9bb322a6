/*
 * Builds the refusal text for a task whose engine lacks the capability its kind needs, and proves
 * at compile time that each kind names one.
 */
#include "task/serving.hpp"

#include <fmt/format.h>

#include <variant>

namespace orvanta::task {

namespace {

template <class... Kind>
constexpr bool every_kind_names_its_capability(const std::variant<Kind...>*) {
  return (ServedKind<Kind> && ...);
}
// Only the pointer's type matters, so a null one lets the fold check the variant's alternatives
// without building a task.
static_assert(every_kind_names_its_capability(static_cast<const TaskMessage::Variant*>(nullptr)),
              "every kind of task names the capability that serves it (kServedBy)");

}  // namespace

std::optional<std::string> unserved_refusal(const engine::EngineInstance& inst, const TaskMessage& task) {
  return std::visit(
      [&inst](const auto& t) -> std::optional<std::string> {
        using Kind = std::decay_t<decltype(t)>;
        if (serving_slot<Kind>(inst)) return std::nullopt;
        return fmt::format("引擎 {} 不支持{}（模型行引擎类型配错）", inst.engine_type.as_str(),
                           engine::capability_row<Kind::kServedBy>().label);
      },
      task.get());
}

}  // namespace orvanta::task
