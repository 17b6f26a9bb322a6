#pragma once
// Connects the subsystems that call each other through hooks: the node's model control
// (app/node_model_control.hpp), the engine runtime's link reports, and the routes of the
// platform link's inbound frames.

#include "core/shell.hpp"
#include "core/sizing_types.hpp"
#include "util/runtime.hpp"

namespace orvanta::app {

// The concurrency-mode switch as the node command and the tray menu call it: stores the mode
// (state and "config.json"), announces it and brings the llama engines to it; nothing when the
// mode is unchanged.
util::Task<void> record_mode_switch(core::AppHandle app, inference::ConcurrencyMode mode);

// Hands this application's hooks records to the subsystems (every member whose implementation
// exists; the rest keep their stated defaults). Includes install_frame_routes.
void install_subsystem_hooks(core::AppState& state);

// The link's routes: "register" queued first on each connection; "task" and "task_cancel" to the
// task layer; "register_ack", "node_evicted" and "model_probe_ack" to the node.
void install_frame_routes(core::AppState& state);

}  // namespace orvanta::app
