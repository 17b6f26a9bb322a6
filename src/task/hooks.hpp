#pragma once
// Where a test steps into a task's execution. Nothing here is asked of the subsystems above; the
// program hands no record in, and each member left empty has the behaviour written beside it.
#include <functional>
#include <memory>
#include <string>

#include "core/shell.hpp"

namespace orvanta::task {

struct Hooks {
  // Test seam: called by an execution once its result is queued (or found answered already),
  // its task no longer live, before it gives back its permit and its memory and its frame ends.
  // Unset: nothing.
  std::function<void(const std::string& inference_id)> after_result;
};

// Hands the record in for this application.
void set_hooks(core::AppState& state, Hooks h);
// The record handed in for this application, or an empty one (every member's default).
std::shared_ptr<const Hooks> hooks(const core::AppHandle& app);

}  // namespace orvanta::task
