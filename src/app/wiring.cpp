#include "app/wiring.hpp"

#include "app/node_model_control.hpp"
#include "core/config.hpp"
#include "core/state.hpp"

#include "engine/hooks.hpp"
#include "engine/registry.hpp"
#include "model/offline.hpp"
#include "model/restart.hpp"
#include "node/hooks.hpp"
#include "node/messages.hpp"
#include "node/register_ack.hpp"
#include "task/entry.hpp"
#include "ws/dispatch.hpp"

namespace orvanta::app {

namespace {

util::Task<Status<>> hard_restart(core::AppHandle app, engine::InstancePtr inst) {
  auto op = model::restart_llama_instance_hard(std::move(app), std::move(inst));
  co_return co_await std::move(op);
}

// The engine runtime's record: reports over the node's link, the model lifecycle's hard restart
// (the failure breaker) and offline check (the take-down).
engine::Hooks engine_hooks() {
  engine::Hooks h;
  h.send_model_status = node::send_model_status;
  h.send_error_report = node::send_error_report;
  h.restart_llama_instance_hard = hard_restart;
  h.try_node_offline_if_empty = model::try_node_offline_if_empty;
  return h;
}

}  // namespace

util::Task<void> record_mode_switch(core::AppHandle app, inference::ConcurrencyMode mode) {
  auto op = model::switch_concurrency_mode(std::move(app), mode == inference::ConcurrencyMode::Full);
  co_await std::move(op);
}

void install_frame_routes(core::AppState& state) {
  ws::Routes r;
  r.on_connected(node::send_register);
  r.add_sync("task", task::handle_task);
  r.add_sync("task_cancel", task::handle_cancel);
  r.add_async("register_ack", node::handle_register_ack);
  r.add_sync("node_evicted", node::handle_node_evicted);
  r.add_sync("model_probe_ack", node::handle_model_probe_ack);
  ws::set_routes(state, std::move(r));
}

void install_subsystem_hooks(core::AppState& state) {
  install_frame_routes(state);
  engine::set_hooks(state, engine_hooks());
  node::Hooks h;
  h.model_control = std::make_shared<const NodeModelControl>();
  node::set_hooks(state, std::move(h));
  // model::Hooks: none is handed in. Its members' defaults are the program's own behaviour (GPU
  // detection and sampling, the engine packages' upgrade pass, which model/ reaches downward);
  // the rest are points where tests step in, empty in the program.
}

}  // namespace orvanta::app
