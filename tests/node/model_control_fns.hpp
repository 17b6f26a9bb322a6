#pragma once
// A node::ModelControl made of functions, for tests: an operation whose function is set calls
// it, the others keep the base class's default.
#include <functional>
#include <memory>

#include "core/state.hpp"
#include "node/hooks.hpp"

namespace orvanta::node::test {

struct ModelControlFns {
  std::function<util::Task<Status<>>(core::AppHandle, engine::InstancePtr)> restart_llama_instance_hard;
  std::function<util::Task<Status<>>(core::AppHandle, engine::InstancePtr)> restart_llama_instance;
  std::function<std::optional<PrimaryLlamaStartup>(core::AppHandle, inference::ConcurrencyMode)>
      primary_llama_startup_for_mode;
  std::function<util::Task<void>(core::AppHandle, engine::InstancePtr)> drain_instance;
  std::function<util::Task<std::shared_ptr<void>>(core::AppHandle)> take_every_model_turn;
  std::function<util::Task<void>(core::AppHandle)> go_offline_after_models_stopped;
  std::function<util::Task<void>(core::AppHandle, inference::ConcurrencyMode)> switch_concurrency_mode;
  std::function<util::Task<void>(core::AppHandle, engine::InstancePtr)> run_self_probe_for;
  std::function<util::Task<Result<std::vector<CatalogEntry>>>(core::AppHandle)> refresh_catalog_seeds;
};

class FunctionModelControl final : public ModelControl {
 public:
  explicit FunctionModelControl(ModelControlFns f) : f_(std::move(f)) {}

  util::Task<Status<>> restart_llama_instance_hard(core::AppHandle app, engine::InstancePtr inst) const override {
    if (f_.restart_llama_instance_hard) return f_.restart_llama_instance_hard(std::move(app), std::move(inst));
    return ModelControl::restart_llama_instance_hard(std::move(app), std::move(inst));
  }
  util::Task<Status<>> restart_llama_instance(core::AppHandle app, engine::InstancePtr inst) const override {
    if (f_.restart_llama_instance) return f_.restart_llama_instance(std::move(app), std::move(inst));
    return ModelControl::restart_llama_instance(std::move(app), std::move(inst));
  }
  std::optional<PrimaryLlamaStartup> primary_llama_startup_for_mode(core::AppHandle app,
                                                                   inference::ConcurrencyMode mode) const override {
    if (f_.primary_llama_startup_for_mode) return f_.primary_llama_startup_for_mode(std::move(app), mode);
    return ModelControl::primary_llama_startup_for_mode(std::move(app), mode);
  }
  util::Task<void> drain_instance(core::AppHandle app, engine::InstancePtr inst) const override {
    if (f_.drain_instance) return f_.drain_instance(std::move(app), std::move(inst));
    return ModelControl::drain_instance(std::move(app), std::move(inst));
  }
  util::Task<std::shared_ptr<void>> take_every_model_turn(core::AppHandle app) const override {
    if (f_.take_every_model_turn) return f_.take_every_model_turn(std::move(app));
    return ModelControl::take_every_model_turn(std::move(app));
  }
  util::Task<void> go_offline_after_models_stopped(core::AppHandle app) const override {
    if (f_.go_offline_after_models_stopped) return f_.go_offline_after_models_stopped(std::move(app));
    return ModelControl::go_offline_after_models_stopped(std::move(app));
  }
  util::Task<void> switch_concurrency_mode(core::AppHandle app, inference::ConcurrencyMode mode) const override {
    if (f_.switch_concurrency_mode) return f_.switch_concurrency_mode(std::move(app), mode);
    return ModelControl::switch_concurrency_mode(std::move(app), mode);
  }
  util::Task<void> run_self_probe_for(core::AppHandle app, engine::InstancePtr inst) const override {
    if (f_.run_self_probe_for) return f_.run_self_probe_for(std::move(app), std::move(inst));
    return ModelControl::run_self_probe_for(std::move(app), std::move(inst));
  }
  util::Task<Result<std::vector<CatalogEntry>>> refresh_catalog_seeds(core::AppHandle app) const override {
    if (f_.refresh_catalog_seeds) return f_.refresh_catalog_seeds(std::move(app));
    return ModelControl::refresh_catalog_seeds(std::move(app));
  }

 private:
  ModelControlFns f_;
};

// Hands in a hooks record that holds only these functions as the model control.
inline void set_model_control(core::AppState& state, ModelControlFns fns) {
  Hooks h;
  h.model_control = std::make_shared<const FunctionModelControl>(std::move(fns));
  set_hooks(state, std::move(h));
}

}  // namespace orvanta::node::test
