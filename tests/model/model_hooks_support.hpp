#pragma once
// The model record a test hands to its own application, changed one member at a time.
#include <utility>

#include "core/shell.hpp"
#include "core/state.hpp"
#include "model/hooks.hpp"

namespace orvanta::model::test {

// Edits a copy of the application's model record (an empty one when none was handed in yet)
// and hands the copy in.
template <class F>
void edit_hooks(core::AppState& state, F&& edit) {
  Hooks h = *hooks(core::AppHandle{nullptr, &state, nullptr});
  std::forward<F>(edit)(h);
  set_hooks(state, std::move(h));
}

}  // namespace orvanta::model::test
