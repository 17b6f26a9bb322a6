#pragma once
// Where a test replaces a part the engine runtime has of its own: the llama decision engines'
// constructors, and the free space per-request files leave. Nothing here is asked of the subsystems above (that is engine::Mediator,
// engine/mediator.hpp); the program hands no record in, and each member left empty is the
// runtime's own behaviour, written beside it.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/shell.hpp"
#include "engine/process.hpp"
#include "util/result.hpp"

namespace orvanta::core {
struct AppState;
}

namespace orvanta::engine {

class DecisionExecutor;

struct Hooks {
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
  // Test seam: the free space the per-request files leave on the private folder's disk.
  // Unset: run_once::kPrivateDiskFloorBytes.
  std::optional<std::uint64_t> private_disk_floor;
};

// Hands the record in for this application; every empty member gets its default.
void set_hooks(core::AppState& state, Hooks h);
// The record handed in for this application, or the defaults; every member is set.
std::shared_ptr<const Hooks> hooks(const core::AppHandle& app);

}  // namespace orvanta::engine
