#pragma once
// Restarts of running slot-sized instances and the concurrency-mode switch.
#include <string_view>

#include "core/shell.hpp"
#include "engine/types.hpp"
#include "model/startup.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace orvanta::model {

// Stores the mode and brings every slot-sized instance to its parameters; never fails. Switches run
// one at a time: a second one waits until the first has finished.
util::Task<void> switch_concurrency_mode(core::AppHandle app, bool full);
// Restarts of one instance (these three and a switch's visit) take turns: each waits until the
// instance's previous restart has finished.
//
// Drains the instance and starts its engine again with the given parameters; a failure takes the
// instance out of service. An instance retired meanwhile (taken down or unloaded) gets no engine.
util::Task<void> restart_slot_sized_instance(core::AppHandle app, engine::InstancePtr inst, SwitchStartup startup);
// The same restart with the sizes of the current mode, read in the instance's turn: a mode switch
// that stored another mode while this restart waited for its turn is not undone by it. Fails
// without restarting anything for a retired instance or a model without an architecture cache
// entry.
util::Task<Status<>> restart_slot_sized_instance_in_current_mode(core::AppHandle app, engine::InstancePtr inst);
// Drains, stops, sizes anew for the current mode and starts the instance again. Fails without
// starting anything for an instance retired meanwhile.
util::Task<Status<>> restart_slot_sized_instance_hard(core::AppHandle app, engine::InstancePtr inst);
// Brings a slot-sized instance to the current concurrency mode in its turn: a restart when the slot
// count changes, otherwise a new admission limit. Nothing for a retired instance or a model
// without an architecture cache entry.
util::Task<void> apply_current_mode(core::AppHandle app, engine::InstancePtr inst);

}  // namespace orvanta::model
