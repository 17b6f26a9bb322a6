#pragma once
// Draining an instance and taking the node offline when nothing is loaded any more.
#include "core/shell.hpp"
#include "engine/types.hpp"
#include "util/runtime.hpp"

namespace orvanta::model {

// Waits until the instance has no task running (bounded); never fails.
util::Task<void> drain_instance(core::AppHandle app, engine::InstancePtr inst);
// Takes the node offline when no instance is registered any more, once every task taken in
// has handed its result to the link (bounded); a node offline already is left as it is. Runs at
// once when nothing is to wait for, else on a task of its own.
void try_node_offline_if_empty(const core::AppHandle& app);
// Takes the node offline once every model was stopped: "deregister", the link stopped, the node
// id cleared, a running recovery aborted, the llama status "stopped", a deferred engine upgrade
// run. The caller holds the lifecycle lock.
void go_offline_after_models_stopped(const core::AppHandle& app);

// The emptiness check and the offline sequence under the lifecycle lock, after the tasks'
// results as above, awaited.
util::Task<void> go_offline_if_empty(core::AppHandle app);

}  // namespace orvanta::model
