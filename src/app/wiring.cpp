#include "app/wiring.hpp"

#include "app/engine_mediator.hpp"
#include "app/node_model_control.hpp"
#include "core/config.hpp"
#include "core/state.hpp"

#include "engine/mediator.hpp"
#include "model/restart.hpp"
#include "node/model_control.hpp"
#include "node/messages.hpp"
#include "node/register_ack.hpp"
#include "node/registration.hpp"
#include "task/entry.hpp"
#include "ws/dispatch.hpp"

namespace orvanta::app {

util::Task<void> record_mode_switch(core::AppHandle app, inference::ConcurrencyMode mode) {
  auto op = model::switch_concurrency_mode(std::move(app), mode);
  co_await std::move(op);
}

void install_frame_routes(core::AppState& state) {
  ws::Routes r;
  r.on_connected(node::register_on_connection);
  r.add_sync("task", task::handle_task);
  r.on_unread("task", task::kUnreadKeys, task::handle_unread_task);
  r.add_sync("task_cancel", task::handle_cancel);
  r.add_async("register_ack", node::handle_register_ack);
  r.add_sync("node_evicted", node::handle_node_evicted);
  r.add_sync("model_probe_ack", node::handle_model_probe_ack);
  ws::set_routes(state, std::move(r));
}

void install_subsystem_hooks(core::AppState& state) {
  install_frame_routes(state);
  engine::set_mediator(state, std::make_shared<const EngineMediator>());
  node::set_model_control(state, std::make_shared<const NodeModelControl>());
  // The hooks records (engine::Hooks, node::Hooks, model::Hooks): none is handed in. They hold
  // no operation of a layer above: their members are parts each subsystem has of its own (the
  // llama decision engines, GPU detection and sampling, the engine packages' upgrade pass, which
  // model/ reaches downward) and points where tests step in, empty in the program.
}

}  // namespace orvanta::app
