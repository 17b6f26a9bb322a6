#pragma once
// Draining an instance and taking the node offline when nothing is loaded any more.
#include <functional>

#include "core/shell.hpp"
#include "engine/types.hpp"
#include "util/runtime.hpp"

namespace orvanta::model {

// Waits until the instance has no task running (bounded); never fails.
util::Task<void> drain_instance(core::AppHandle app, engine::InstancePtr inst);
// Takes the node offline when no instance is registered any more.
void try_node_offline_if_empty(const core::AppHandle& app);
void node_offline_tail(const core::AppHandle& app);

// The emptiness check and the offline sequence under the lifecycle lock, awaited.
util::Task<void> go_offline_if_empty(core::AppHandle app);

// What going offline runs when an engine upgrade was deferred (tests replace it; empty restores
// the engine packages' upgrade pass).
using UpgradeRunner = std::function<util::Task<void>(core::AppHandle)>;
void set_deferred_upgrade_runner(UpgradeRunner r);

}  // namespace orvanta::model
