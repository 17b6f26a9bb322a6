#pragma once
// Restarts of running llama instances and the concurrency-mode switch.
#include "core/shell.hpp"
#include "engine/types.hpp"
#include "model/lifecycle.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace orvanta::model {

// Stores the mode and brings every llama instance to its parameters; never fails.
util::Task<void> switch_concurrency_mode(core::AppHandle app, bool full);
// Drains the instance and starts its engine again with the given parameters; a failure takes the
// instance out of service.
util::Task<void> restart_llama_instance(core::AppHandle app, engine::InstancePtr inst, SwitchStartup startup);
// Drains, stops, sizes anew for the current mode and starts the instance again.
util::Task<Status<>> restart_llama_instance_hard(core::AppHandle app, engine::InstancePtr inst);

}  // namespace orvanta::model
