#pragma once
// Where a test replaces a part the engine runtime has of its own: the llama decision engines'
// constructors, and how the free space of the per-request files' disk is read. Nothing here is
// asked of the subsystems above (that is engine::Mediator, engine/mediator.hpp); the program
// hands no record in, and each member left empty is the runtime's own behaviour, written beside
// it.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/shell.hpp"
#include "engine/process.hpp"
#include "util/disk_space.hpp"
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
  // Test seam: reads the free space of the private folder's disk (a descriptor of a file there,
  // or -1, and its path), which per-request files keep above run_once::kPrivateDiskFloorBytes.
  // Empty: util::free_bytes.
  util::DiskFloor::Reader private_free_bytes;
};

// Hands the record in for this application; every empty member gets its default.
void set_hooks(core::AppState& state, Hooks h);
// The record handed in for this application, or the defaults; every member is set.
std::shared_ptr<const Hooks> hooks(const core::AppHandle& app);

}  // namespace orvanta::engine
