#pragma once
// Connects the subsystems to the layers above them: the engine runtime's mediator
// (app/engine_mediator.hpp), the node's model control (app/node_model_control.hpp), and the
// routes of the platform link's inbound frames.

#include "core/shell.hpp"
#include "core/sizing_types.hpp"
#include "util/runtime.hpp"

namespace orvanta::app {

// The concurrency-mode switch as the node command and the tray menu call it: stores the mode
// (state and "config.json"), announces it and brings the llama engines to it; nothing when the
// mode is unchanged.
util::Task<void> record_mode_switch(core::AppHandle app, inference::ConcurrencyMode mode);

// Hands this application's upward interfaces to the subsystems (engine::Mediator,
// node::ModelControl) before any of them runs. Includes install_frame_routes.
void install_subsystem_hooks(core::AppState& state);

// The link's routes: "register" queued first on each connection; "task" and "task_cancel" to the
// task layer; "register_ack", "node_evicted" and "model_probe_ack" to the node.
void install_frame_routes(core::AppState& state);

}  // namespace orvanta::app
