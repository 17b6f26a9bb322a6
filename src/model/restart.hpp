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
util::Task<void> switch_concurrency_mode(core::AppHandle app, inference::ConcurrencyMode mode);

// The restarts of one slot-sized instance. They (and a switch's visit, apply_current_mode) take
// turns: each waits until the instance's previous restart has finished.
//
// Soft restart with the given parameters: drains the instance, then stops and starts its engine
// under one hold of the process lock. A failure takes the instance out of service (reported
// there, not to the caller). An instance retired meanwhile (taken down or unloaded) gets no
// engine.
util::Task<void> soft_restart_with(core::AppHandle app, engine::InstancePtr inst, SwitchStartup startup);
// The soft restart with the sizes of the current mode, read in the instance's turn (the
// recovery's): a mode switch that stored another mode while this restart waited for its turn is
// not undone by it. Fails without restarting anything for a retired instance or a model without
// an architecture cache entry.
util::Task<Status<>> soft_restart_in_current_mode(core::AppHandle app, engine::InstancePtr inst);
// Hard restart (the failure breaker's, a forced offline's): drains, stops, sizes anew for the
// current mode, starts the instance again, clears its failed probe and reports the model loaded.
// A failure is the caller's to handle; fails without starting anything for an instance retired
// meanwhile.
util::Task<Status<>> hard_restart(core::AppHandle app, engine::InstancePtr inst);
// Brings a slot-sized instance to the current concurrency mode in its turn: a soft restart when
// the slot count changes, otherwise a new admission limit. Nothing for a retired instance or a
// model without an architecture cache entry.
util::Task<void> apply_current_mode(core::AppHandle app, engine::InstancePtr inst);

}  // namespace orvanta::model
