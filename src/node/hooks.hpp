#pragma once
// What the node is handed per application, chiefly the model control (node/model_control.hpp).
// App wiring hands a record in per application; each member left empty has the behaviour written
// beside it.
#include <functional>
#include <memory>
#include <string>

#include "core/shell.hpp"
#include "engine/types.hpp"
#include "node/model_control.hpp"

namespace orvanta::node {

struct Hooks {
  // The model lifecycle, the self-probe and the catalog (node::model_control(app) reads it).
  // Unset: the base class, each operation's default written beside it.
  std::shared_ptr<const ModelControl> model_control;
  // Test seam: the NVIDIA library (a name or a path) through which the heartbeat samples GPU 0
  // for its metrics. Unset: gpu::nvml::kNvmlLibrary.
  std::string nvml_library;
  // Test seam: called by the re-decision of an instance after it decided a new effective
  // concurrency and before it writes it. Unset: nothing.
  std::function<void(const engine::InstancePtr&)> after_recompute_decision;
};

// Hands the record in for this application.
void set_hooks(core::AppState& state, Hooks h);
// The record handed in for this application, or an empty one (every member's default).
std::shared_ptr<const Hooks> hooks(const core::AppHandle& app);

}  // namespace orvanta::node
