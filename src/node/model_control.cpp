#include "node/model_control.hpp"

#include "core/state.hpp"

namespace orvanta::node {

void set_model_control(core::AppState& state, std::shared_ptr<const ModelControl> mc) {
  state.node_model_control.set(std::move(mc));
}

std::shared_ptr<const ModelControl> model_control(const core::AppHandle& app) {
  if (!app.state) core::seam_not_handed_in("node::ModelControl");
  return core::handed_in(app.state->node_model_control, "node::ModelControl");
}

}  // namespace orvanta::node
