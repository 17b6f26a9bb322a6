#pragma once
// What the engine runtime needs of the subsystems built on it: the platform link (model status
// and client error reports), the model lifecycle (hard restart, going offline when nothing is
// loaded) and the llama decision engines' constructors. App wiring hands a record in per
// application; each member left empty has the behaviour written beside it.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/shell.hpp"
#include "engine/process.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace orvanta::core {
struct AppState;
}

namespace orvanta::engine {

struct EngineInstance;
class DecisionExecutor;

struct Hooks {
  // --- The platform link. Both are fire-and-forget and drop the message while the node is not
  // registered.
  // Empty: sends nothing.
  std::function<void(const core::AppHandle&, const std::string& model, const std::string& status)> send_model_status;
  // Empty: sends nothing.
  std::function<void(const core::AppHandle&, const std::string& kind, const std::string& message)> send_error_report;

  // --- The model lifecycle.
  // Drains, stops and starts the instance again. Empty: fails with "引擎重启不可用".
  std::function<util::Task<Status<>>(core::AppHandle, std::shared_ptr<EngineInstance>)> restart_llama_instance_hard;
  // Takes the node offline when the registry has become empty. Empty: nothing.
  std::function<void(const core::AppHandle&)> try_node_offline_if_empty;

  // --- Constructors of the llama decision engines. Empty: the llama engine of this runtime.
  // With the surt head (head and tokenizer paths).
  std::function<Result<std::shared_ptr<DecisionExecutor>>(const core::AppHandle&, std::uint16_t port, SharedProcess,
                                                          const std::string& head, const std::string& tokenizer)>
      llama_surt;
  // With the pellan readout (readout, manifest, calibration, tokenizer paths).
  std::function<Result<std::shared_ptr<DecisionExecutor>>(
      const core::AppHandle&, std::uint16_t port, SharedProcess, const std::string& readout,
      const std::string& manifest, const std::string& calibration, const std::string& tokenizer)>
      llama_pellan;
};

// Hands the record in for this application; every empty member gets its default.
void set_hooks(core::AppState& state, Hooks h);
// The record handed in for this application, or the defaults; every member is set.
std::shared_ptr<const Hooks> hooks(const core::AppHandle& app);

}  // namespace orvanta::engine
