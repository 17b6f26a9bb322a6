/*
 * Keeps one immutable hooks record in the application state and shares it out, with a single
 * static empty record replacing a missing one.
 */
#include "task/hooks.hpp"

#include "core/state.hpp"

namespace orvanta::task {

void set_hooks(core::AppState& state, Hooks h) { state.task_hooks.set(std::make_shared<const Hooks>(std::move(h))); }

std::shared_ptr<const Hooks> hooks(const core::AppHandle& app) {
  static const std::shared_ptr<const Hooks> empty = std::make_shared<const Hooks>();
  std::shared_ptr<const Hooks> h = app.state ? app.state->task_hooks.get() : nullptr;
  return h ? h : empty;
}

}  // namespace orvanta::task
