#pragma once
// Which capability of a model's engine serves a task: the kind's record names it (kServedBy in
// messages.hpp), its row of engine::kCapabilities gives the instance's slot. A task whose model's
// engine does not hold it is refused by the entry before anything runs; the step of a kind is
// handed the capability itself, so no step reads a slot of the instance.
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "engine/descriptions.hpp"
#include "engine/types.hpp"
#include "task/messages.hpp"

namespace orvanta::task {

// A record of a kind of task that names the capability serving it.
template <class Kind>
concept ServedKind = requires {
  { Kind::kServedBy } -> std::convertible_to<engine::Capability>;
};

// The interface of the capability that serves `Kind` (capabilities.hpp).
template <ServedKind Kind>
using ServingInterface = typename std::remove_cvref_t<decltype(engine::capability_row<Kind::kServedBy>())>::Interface;

// The instance's slot that serves `Kind`; null when its engine does not hold that capability.
template <ServedKind Kind>
std::shared_ptr<ServingInterface<Kind>> serving_slot(const engine::EngineInstance& inst) {
  return inst.*(engine::capability_row<Kind::kServedBy>().slot);
}

// The text of the one failed result of a task whose model's engine cannot serve its kind; none
// when it can.
std::optional<std::string> unserved_refusal(const engine::EngineInstance& inst, const TaskMessage& task);

}  // namespace orvanta::task
