#include "app/wiring.hpp"

#include "core/config.hpp"
#include "core/state.hpp"

#include "engine/crispasr.hpp"
#include "engine/hooks.hpp"
#include "engine/media_engines.hpp"
#include "engine/registry.hpp"
#include "engine/sd.hpp"
#include "model/catalog.hpp"
#include "model/lifecycle.hpp"
#include "model/offline.hpp"
#include "model/restart.hpp"
#include "model/self_probe.hpp"
#include "model/startup.hpp"
#include "node/hooks.hpp"
#include "node/messages.hpp"
#include "node/register_ack.hpp"
#include "task/entry.hpp"
#include "ws/dispatch.hpp"

namespace orvanta::app {

namespace {

util::Task<Result<std::vector<node::CatalogEntry>>> catalog_for_node(core::AppHandle app) {
  auto op = model::refresh_catalog_seeds(std::move(app));
  auto items = co_await std::move(op);
  if (!items.ok()) co_return make_err(std::move(items).error());
  std::vector<node::CatalogEntry> out;
  out.reserve(items->size());
  for (const auto& item : items.value()) {
    node::CatalogEntry e;
    e.engineType = item.engineType;
    for (const auto& f : item.files) e.files.push_back(node::CatalogFile{f.role, f.filename, f.downloadUrl});
    out.push_back(std::move(e));
  }
  co_return out;
}

bool media_artifacts_ready(core::AppHandle app, engine::InstancePtr inst) {
  if (!inst) return false;
  switch (inst->engine_type) {
    case engine::EngineType::SdCpp: return engine::sd::artifacts_ready(app, *inst);
    case engine::EngineType::CrispasrCpp: return engine::crispasr::artifacts_ready(app, *inst);
    default: return true;
  }
}

util::Task<void> go_offline_for_node(core::AppHandle app) {
  model::go_offline_after_models_stopped(app);
  co_return;
}

std::optional<node::PrimaryLlamaStartup> primary_startup_for_node(core::AppHandle app,
                                                                  inference::ConcurrencyMode mode) {
  auto s = model::primary_llama_startup_for_mode(app, mode);
  if (!s) return std::nullopt;
  return node::PrimaryLlamaStartup{s->model_id};
}

util::Task<Status<>> soft_restart_for_node(core::AppHandle app, engine::InstancePtr inst) {
  auto op = model::restart_llama_instance_in_current_mode(std::move(app), std::move(inst));
  co_return co_await std::move(op);
}

util::Task<Status<>> hard_restart(core::AppHandle app, engine::InstancePtr inst) {
  auto op = model::restart_llama_instance_hard(std::move(app), std::move(inst));
  co_return co_await std::move(op);
}

// The engine runtime's record: reports over the node's link, the model lifecycle's hard restart
// (the failure breaker) and offline check (the take-down), the media engines.
engine::Hooks engine_hooks() {
  engine::Hooks h;
  h.send_model_status = node::send_model_status;
  h.send_error_report = node::send_error_report;
  h.restart_llama_instance_hard = hard_restart;
  h.try_node_offline_if_empty = model::try_node_offline_if_empty;
  engine::add_media_engines(h);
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
  h.run_self_probe_for = [](core::AppHandle app, engine::InstancePtr inst) {
    return model::self_probe::run_self_probe_for(std::move(app), std::move(inst));
  };
  h.refresh_catalog_seeds = catalog_for_node;
  h.artifacts_ready = media_artifacts_ready;
  h.switch_concurrency_mode = record_mode_switch;
  h.drain_instance = model::drain_instance;
  h.go_offline_after_models_stopped = go_offline_for_node;
  h.take_every_model_turn = model::take_every_model_turn;
  h.primary_llama_startup_for_mode = primary_startup_for_node;
  h.restart_llama_instance_hard = hard_restart;
  h.restart_llama_instance = soft_restart_for_node;
  node::set_hooks(state, std::move(h));
  // model::Hooks: none is handed in. Its members' defaults are the program's own behaviour (GPU
  // detection and sampling, the engine packages' upgrade pass, which model/ reaches downward);
  // the rest are points where tests step in, empty in the program.
}

}  // namespace orvanta::app
