#pragma once
// Where a test steps into the node or replaces a part it has of its own. Nothing here is asked of
// the subsystems above (that is node::ModelControl, node/model_control.hpp); the program hands no
// record in, and each member left empty has the behaviour written beside it.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/shell.hpp"
#include "engine/types.hpp"

namespace orvanta::node {

struct Hooks {
  // Test seam: the NVIDIA library (a name or a path) through which the heartbeat samples GPU 0
  // for its metrics. Unset: gpu::nvml::kNvmlLibrary.
  std::string nvml_library;
  // Test seam: called by the re-decision of an instance after it decided a new effective
  // concurrency and before it writes it. Unset: nothing.
  std::function<void(const engine::InstancePtr&)> after_recompute_decision;
  // Test seam: the free space voice downloads leave on the models folder's file system.
  // Unset: kVoiceDiskFloorBytes (node/post_register.hpp).
  std::optional<std::uint64_t> voice_disk_floor;
  // Test seam: called by the replay of the loaded instances after an instance's check and before
  // it reports the instance. Unset: nothing.
  std::function<void(const engine::InstancePtr&)> before_replay_report;
  // Test seam: called with true as an accepted acknowledgement starts its replay of the loaded
  // instances, and with false when that replay has ended (every instance gone through, or ended
  // where its registration was withdrawn). Unset: nothing.
  std::function<void(bool running)> replay_running;
};

// Hands the record in for this application.
void set_hooks(core::AppState& state, Hooks h);
// The record handed in for this application, or an empty one (every member's default).
std::shared_ptr<const Hooks> hooks(const core::AppHandle& app);

}  // namespace orvanta::node
