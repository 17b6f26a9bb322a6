#include "engine/mediator.hpp"

#include "core/state.hpp"

namespace orvanta::engine {

void set_mediator(core::AppState& state, std::shared_ptr<const Mediator> m) { state.engine_mediator.set(std::move(m)); }

std::shared_ptr<const Mediator> mediator(const core::AppHandle& app) {
  if (!app.state) core::seam_not_handed_in("engine::Mediator");
  return core::handed_in(app.state->engine_mediator, "engine::Mediator");
}

}  // namespace orvanta::engine
