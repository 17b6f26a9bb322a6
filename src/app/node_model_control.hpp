#pragma once
// The node's model control as the program has it: each operation forwards to the model
// lifecycle, the self-probe or the catalog (src/model/), or to the tasks' results (src/task/). install_subsystem_hooks hands it in.
#include "node/model_control.hpp"

namespace orvanta::app {

class NodeModelControl final : public node::ModelControl {
 public:
  // model::soft_restart_in_current_mode.
  util::Task<Status<>> soft_restart_in_current_mode(core::AppHandle app, engine::InstancePtr inst) const override;
  // Whose start-up model::primary_slot_sized_startup_for_mode names.
  std::optional<node::PrimarySlotSizedStartup> primary_slot_sized_startup_for_mode(
      core::AppHandle app, inference::ConcurrencyMode mode) const override;
  // model::drain_instance.
  util::Task<void> drain_instance(core::AppHandle app, engine::InstancePtr inst) const override;
  // model::take_every_model_turn.
  util::Task<std::shared_ptr<void>> take_every_model_turn(core::AppHandle app) const override;
  // task::settle_live_tasks.
  util::Task<void> settle_tasks(core::AppHandle app, util::Clock::steady_point deadline) const override;
  // model::go_offline_after_models_stopped.
  util::Task<void> go_offline_after_models_stopped(core::AppHandle app) const override;
  // record_mode_switch (app/wiring.hpp).
  util::Task<void> switch_concurrency_mode(core::AppHandle app, inference::ConcurrencyMode mode) const override;
  // model::self_probe::run_self_probe_for.
  util::Task<void> run_self_probe_for(core::AppHandle app, engine::InstancePtr inst) const override;
  // model::refresh_catalog_seeds, as far as the node reads the entries.
  util::Task<Result<std::vector<node::CatalogEntry>>> refresh_catalog_seeds(core::AppHandle app) const override;
};

}  // namespace orvanta::app
