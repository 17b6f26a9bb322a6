#pragma once
// An engine::Mediator made of functions, for tests that stand in for the layers above the engine
// runtime: an operation whose function is set calls it; the others send nothing, fail the hard
// restart with "引擎重启不可用" and leave the node as it is.
#include <functional>
#include <memory>
#include <string>

#include "core/state.hpp"
#include "engine/mediator.hpp"

namespace orvanta::testing {

struct MediatorFns {
  std::function<void(const core::AppHandle&, const std::string& model, const std::string& status)> send_model_status;
  std::function<void(const core::AppHandle&, const std::string& kind, const std::string& message)> send_error_report;
  std::function<util::Task<Status<>>(core::AppHandle, engine::InstancePtr)> hard_restart;
  std::function<void(const core::AppHandle&)> try_node_offline_if_empty;
};

class FunctionMediator final : public engine::Mediator {
 public:
  explicit FunctionMediator(MediatorFns f) : f_(std::move(f)) {}

  void send_model_status(const core::AppHandle& app, const std::string& model,
                         const std::string& status) const override {
    if (f_.send_model_status) f_.send_model_status(app, model, status);
  }
  void send_error_report(const core::AppHandle& app, const std::string& kind,
                         const std::string& message) const override {
    if (f_.send_error_report) f_.send_error_report(app, kind, message);
  }
  util::Task<Status<>> hard_restart(core::AppHandle app, engine::InstancePtr inst) const override {
    if (f_.hard_restart) return f_.hard_restart(std::move(app), std::move(inst));
    return restart_unavailable();
  }
  void try_node_offline_if_empty(const core::AppHandle& app) const override {
    if (f_.try_node_offline_if_empty) f_.try_node_offline_if_empty(app);
  }

 private:
  static util::Task<Status<>> restart_unavailable() { co_return err_text("引擎重启不可用"); }
  MediatorFns f_;
};

// Hands in a mediator that holds only these functions (none: every operation's stand-in above).
inline void set_mediator(core::AppState& state, MediatorFns fns = {}) {
  engine::set_mediator(state, std::make_shared<const FunctionMediator>(std::move(fns)));
}

}  // namespace orvanta::testing
