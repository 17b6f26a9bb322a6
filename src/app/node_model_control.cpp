#include "app/node_model_control.hpp"

#include "app/wiring.hpp"
#include "model/catalog.hpp"
#include "model/lifecycle.hpp"
#include "model/offline.hpp"
#include "model/restart.hpp"
#include "model/self_probe.hpp"
#include "model/startup.hpp"
#include "task/report.hpp"

namespace orvanta::app {

util::Task<Status<>> NodeModelControl::soft_restart_in_current_mode(core::AppHandle app, engine::InstancePtr inst) const {
  auto op = model::soft_restart_in_current_mode(std::move(app), std::move(inst));
  co_return co_await std::move(op);
}

std::optional<node::PrimarySlotSizedStartup> NodeModelControl::primary_slot_sized_startup_for_mode(
    core::AppHandle app, inference::ConcurrencyMode mode) const {
  auto s = model::primary_slot_sized_startup_for_mode(app, mode);
  if (!s) return std::nullopt;
  return node::PrimarySlotSizedStartup{s->model_id};
}

util::Task<void> NodeModelControl::drain_instance(core::AppHandle app, engine::InstancePtr inst) const {
  auto op = model::drain_instance(std::move(app), std::move(inst));
  co_await std::move(op);
}

util::Task<std::shared_ptr<void>> NodeModelControl::take_every_model_turn(core::AppHandle app) const {
  auto op = model::take_every_model_turn(std::move(app));
  co_return co_await std::move(op);
}

util::Task<void> NodeModelControl::settle_tasks(core::AppHandle app, util::Clock::steady_point deadline) const {
  auto op = task::settle_live_tasks(std::move(app), deadline);
  co_await std::move(op);
}

util::Task<void> NodeModelControl::go_offline_after_models_stopped(core::AppHandle app) const {
  model::go_offline_after_models_stopped(app);
  co_return;
}

util::Task<void> NodeModelControl::switch_concurrency_mode(core::AppHandle app, inference::ConcurrencyMode mode) const {
  auto op = record_mode_switch(std::move(app), mode);
  co_await std::move(op);
}

util::Task<void> NodeModelControl::run_self_probe_for(core::AppHandle app, engine::InstancePtr inst) const {
  auto op = model::self_probe::run_self_probe_for(std::move(app), std::move(inst));
  co_await std::move(op);
}

util::Task<Result<std::vector<node::CatalogEntry>>> NodeModelControl::refresh_catalog_seeds(
    core::AppHandle app) const {
  auto op = model::refresh_catalog_seeds(std::move(app));
  auto items = co_await std::move(op);
  if (!items.ok()) co_return make_err(std::move(items).error());
  std::vector<node::CatalogEntry> out;
  out.reserve(items->size());
  for (const auto& item : items.value()) {
    node::CatalogEntry e;
    e.engineType = item.engineType;
    for (const auto& f : item.files)
      e.files.push_back(node::CatalogFile{f.role, f.filename, f.downloadUrl, f.fileSizeBytes});
    out.push_back(std::move(e));
  }
  co_return out;
}

}  // namespace orvanta::app
