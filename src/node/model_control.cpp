#include "node/model_control.hpp"

#include "core/state.hpp"
#include "node/hooks.hpp"
#include "node/messages.hpp"
#include "node/recovery.hpp"
#include "ws/link.hpp"

namespace orvanta::node {

util::Task<Status<>> ModelControl::restart_llama_instance_hard(core::AppHandle, engine::InstancePtr) const {
  co_return err_text("引擎重启不可用");
}

util::Task<Status<>> ModelControl::restart_llama_instance(core::AppHandle, engine::InstancePtr) const {
  co_return err_text("引擎重启不可用");
}

std::optional<PrimaryLlamaStartup> ModelControl::primary_llama_startup_for_mode(core::AppHandle,
                                                                                inference::ConcurrencyMode) const {
  return std::nullopt;
}

util::Task<void> ModelControl::drain_instance(core::AppHandle, engine::InstancePtr) const { co_return; }

util::Task<std::shared_ptr<void>> ModelControl::take_every_model_turn(core::AppHandle) const { co_return nullptr; }

util::Task<void> ModelControl::go_offline_after_models_stopped(core::AppHandle app) const {
  send_deregister(app);
  ws::stop(app);
  app.state->node_id.set(std::nullopt);
  recovery::abort_recovery(app);
  co_return;
}

util::Task<void> ModelControl::switch_concurrency_mode(core::AppHandle app, inference::ConcurrencyMode) const {
  app.state->llama_status.set(core::LlamaStatus::failed("挂机模式切换不可用"));
  co_return;
}

util::Task<void> ModelControl::run_self_probe_for(core::AppHandle, engine::InstancePtr) const { co_return; }

util::Task<Result<std::vector<CatalogEntry>>> ModelControl::refresh_catalog_seeds(core::AppHandle) const {
  co_return err_text("模型目录不可用");
}

std::shared_ptr<const ModelControl> model_control(const core::AppHandle& app) {
  static const std::shared_ptr<const ModelControl> base = std::make_shared<const ModelControl>();
  auto mc = hooks(app)->model_control;
  return mc ? mc : base;
}

}  // namespace orvanta::node
