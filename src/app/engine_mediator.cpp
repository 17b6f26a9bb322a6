#include "app/engine_mediator.hpp"

#include "model/offline.hpp"
#include "model/restart.hpp"
#include "node/messages.hpp"

namespace orvanta::app {

void EngineMediator::send_model_status(const core::AppHandle& app, const std::string& model,
                                       const std::string& status) const {
  node::send_model_status(app, model, status);
}

void EngineMediator::send_error_report(const core::AppHandle& app, const std::string& kind,
                                       const std::string& message) const {
  node::send_error_report(app, kind, message);
}

util::Task<Status<>> EngineMediator::hard_restart(core::AppHandle app, engine::InstancePtr inst) const {
  auto op = model::hard_restart(std::move(app), std::move(inst));
  co_return co_await std::move(op);
}

void EngineMediator::try_node_offline_if_empty(const core::AppHandle& app) const {
  model::try_node_offline_if_empty(app);
}

}  // namespace orvanta::app
