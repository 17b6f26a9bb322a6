#pragma once
// What the engine runtime needs of the subsystems built on it, and nothing else: the platform
// link (model status and client error reports) and the model lifecycle (the hard restart, going
// offline when nothing is loaded). Every operation is pure virtual: the application implements
// them all once (app::EngineMediator) and hands the mediator in when it is built, before any
// subsystem runs; a test hands in a double of its own.
#include <memory>
#include <string>

#include "core/shell.hpp"
#include "engine/types.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace orvanta::core {
struct AppState;
}

namespace orvanta::engine {

class Mediator {
 public:
  virtual ~Mediator() = default;

  // --- The platform link. Both are fire-and-forget and drop the message while the node is not
  // registered.
  virtual void send_model_status(const core::AppHandle& app, const std::string& model,
                                 const std::string& status) const = 0;
  virtual void send_error_report(const core::AppHandle& app, const std::string& kind,
                                 const std::string& message) const = 0;

  // --- The model lifecycle.
  // Drains, stops and starts a slot-sized instance's engine afresh: the one way to hard-restart an
  // instance, for the failure breaker here and for the node above.
  virtual util::Task<Status<>> hard_restart(core::AppHandle app, InstancePtr inst) const = 0;
  // Takes the node offline when the registry has become empty.
  virtual void try_node_offline_if_empty(const core::AppHandle& app) const = 0;
};

// Hands the mediator in for this application.
void set_mediator(core::AppState& state, std::shared_ptr<const Mediator> m);
// The mediator handed in for this application. Reading it before one was handed in is a wiring
// fault: it is logged and the process aborts.
std::shared_ptr<const Mediator> mediator(const core::AppHandle& app);

}  // namespace orvanta::engine
