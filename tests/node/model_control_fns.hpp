#pragma once
// A node::ModelControl made of functions, for tests: an operation whose function is set calls
// it; the others stand in for the model layer as written beside each.
#include <functional>
#include <memory>

#include "core/state.hpp"
#include "node/messages.hpp"
#include "node/model_control.hpp"
#include "node/recovery.hpp"
#include "task/report.hpp"
#include "ws/link.hpp"

namespace orvanta::node::test {

struct ModelControlFns {
  // Unset: fails with "引擎重启不可用".
  std::function<util::Task<Status<>>(core::AppHandle, engine::InstancePtr)> soft_restart_in_current_mode;
  // Unset: none (the restart is skipped).
  std::function<std::optional<PrimarySlotSizedStartup>(core::AppHandle, inference::ConcurrencyMode)>
      primary_slot_sized_startup_for_mode;
  // Unset: returns at once.
  std::function<util::Task<void>(core::AppHandle, engine::InstancePtr)> drain_instance;
  // Unset: nothing to wait for (an empty value).
  std::function<util::Task<std::shared_ptr<void>>(core::AppHandle)> take_every_model_turn;
  // Unset: the tasks' own (task::settle_live_tasks).
  std::function<util::Task<void>(core::AppHandle, util::Clock::steady_point)> settle_tasks;
  // Unset: "deregister", the link stopped, the node id cleared, a running recovery aborted.
  std::function<util::Task<void>(core::AppHandle)> go_offline_after_models_stopped;
  // Unset: sets the llama status to the error "挂机模式切换不可用".
  std::function<util::Task<void>(core::AppHandle, inference::ConcurrencyMode)> switch_concurrency_mode;
  // Unset: nothing.
  std::function<util::Task<void>(core::AppHandle, engine::InstancePtr)> run_self_probe_for;
  // Unset: fails with "模型目录不可用".
  std::function<util::Task<Result<std::vector<CatalogEntry>>>(core::AppHandle)> refresh_catalog_seeds;
};

class FunctionModelControl final : public ModelControl {
 public:
  explicit FunctionModelControl(ModelControlFns f) : f_(std::move(f)) {}

  util::Task<Status<>> soft_restart_in_current_mode(core::AppHandle app, engine::InstancePtr inst) const override {
    if (f_.soft_restart_in_current_mode) return f_.soft_restart_in_current_mode(std::move(app), std::move(inst));
    return failed("引擎重启不可用");
  }
  std::optional<PrimarySlotSizedStartup> primary_slot_sized_startup_for_mode(core::AppHandle app,
                                                                             inference::ConcurrencyMode mode) const override {
    if (f_.primary_slot_sized_startup_for_mode) return f_.primary_slot_sized_startup_for_mode(std::move(app), mode);
    return std::nullopt;
  }
  util::Task<void> drain_instance(core::AppHandle app, engine::InstancePtr inst) const override {
    if (f_.drain_instance) return f_.drain_instance(std::move(app), std::move(inst));
    return nothing();
  }
  util::Task<std::shared_ptr<void>> take_every_model_turn(core::AppHandle app) const override {
    if (f_.take_every_model_turn) return f_.take_every_model_turn(std::move(app));
    return no_turns();
  }
  util::Task<void> settle_tasks(core::AppHandle app, util::Clock::steady_point deadline) const override {
    if (f_.settle_tasks) return f_.settle_tasks(std::move(app), deadline);
    return settle(std::move(app), deadline);
  }
  util::Task<void> go_offline_after_models_stopped(core::AppHandle app) const override {
    if (f_.go_offline_after_models_stopped) return f_.go_offline_after_models_stopped(std::move(app));
    return go_offline(std::move(app));
  }
  util::Task<void> switch_concurrency_mode(core::AppHandle app, inference::ConcurrencyMode mode) const override {
    if (f_.switch_concurrency_mode) return f_.switch_concurrency_mode(std::move(app), mode);
    return switch_unavailable(std::move(app));
  }
  util::Task<void> run_self_probe_for(core::AppHandle app, engine::InstancePtr inst) const override {
    if (f_.run_self_probe_for) return f_.run_self_probe_for(std::move(app), std::move(inst));
    return nothing();
  }
  util::Task<Result<std::vector<CatalogEntry>>> refresh_catalog_seeds(core::AppHandle app) const override {
    if (f_.refresh_catalog_seeds) return f_.refresh_catalog_seeds(std::move(app));
    return catalog_unavailable();
  }

 private:
  static util::Task<Status<>> failed(std::string text) { co_return err_text(std::move(text)); }
  static util::Task<void> nothing() { co_return; }
  static util::Task<std::shared_ptr<void>> no_turns() { co_return nullptr; }
  static util::Task<void> settle(core::AppHandle app, util::Clock::steady_point deadline) {
    auto op = task::settle_live_tasks(std::move(app), deadline);
    co_await std::move(op);
  }
  static util::Task<void> go_offline(core::AppHandle app) {
    send_deregister(app);
    ws::stop(app);
    app.state->node_id.set(std::nullopt);
    recovery::abort_recovery(app);
    co_return;
  }
  static util::Task<void> switch_unavailable(core::AppHandle app) {
    app.state->llama_status.set(core::LlamaStatus::failed("挂机模式切换不可用"));
    co_return;
  }
  static util::Task<Result<std::vector<CatalogEntry>>> catalog_unavailable() { co_return err_text("模型目录不可用"); }
  ModelControlFns f_;
};

// Hands in a model control that holds only these functions (none: every operation's stand-in
// above).
inline void set_model_control(core::AppState& state, ModelControlFns fns = {}) {
  node::set_model_control(state, std::make_shared<const FunctionModelControl>(std::move(fns)));
}

}  // namespace orvanta::node::test
