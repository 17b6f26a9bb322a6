#pragma once
// The engine runtime's mediator as the program has it: the reports go over the node's link, the
// hard restart and the offline check to the model lifecycle (src/model/).
// install_subsystem_hooks hands it in.
#include "engine/mediator.hpp"

namespace orvanta::app {

class EngineMediator final : public engine::Mediator {
 public:
  // node::send_model_status.
  void send_model_status(const core::AppHandle& app, const std::string& model,
                         const std::string& status) const override;
  // node::send_error_report.
  void send_error_report(const core::AppHandle& app, const std::string& kind,
                         const std::string& message) const override;
  // model::hard_restart.
  util::Task<Status<>> hard_restart(core::AppHandle app, engine::InstancePtr inst) const override;
  // model::try_node_offline_if_empty.
  void try_node_offline_if_empty(const core::AppHandle& app) const override;
};

}  // namespace orvanta::app
