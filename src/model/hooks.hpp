#pragma once
// What the model lifecycle takes from outside itself: the GPU readings and the deferred engine
// upgrade (the real ones unless a test hands in others), and the points where tests step into
// loads, restarts and the external-load pause (empty in the program). A record is handed in per
// application; each member left empty has the behaviour written beside it.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/gpu_types.hpp"
#include "core/shell.hpp"
#include "engine/types.hpp"
#include "util/runtime.hpp"

namespace orvanta::core {
struct AppState;
}

namespace orvanta::model {

// Points inside a load.
struct LoadSteps {
  // Right after the port was allocated. Empty: nothing.
  std::function<util::Task<void>(std::string model_id, std::uint16_t port)> after_port;
  // Engine ready, the instance about to be registered. Empty: nothing.
  std::function<util::Task<void>(std::string model_id)> before_register;
  // Right after the registration (and the watchdog's spawn). Empty: nothing.
  std::function<util::Task<void>(std::string model_id)> after_register;
};

// The points of a restart where a test may step in.
enum class RestartStep {
  Drained,  // after the drain
  Stopped,  // after the hard restart's stop, before its sizing
  Started,  // after the start attempt, with the process lock released
};

struct Hooks {
  // GPU detection as loads and restarts size engines from it; blocking. Empty: gpu::detect.
  std::function<gpu::GpuInfo()> detect_gpu;
  // The machine's available memory in bytes, which a launch on the CPU is held against; none
  // when it cannot be read; blocking. Empty: util::machine_memory's under memory_root.
  std::function<std::optional<std::uint64_t>()> available_memory;
  // The folder util::machine_memory reads proc/ and sys/fs/cgroup/ under, and where the
  // kernel's memory kills of the engines started are counted (LaunchSpec::memory_root). Empty: "/".
  std::filesystem::path memory_root;
  // GPU 0's utilisation in percent for the external load monitor, none when it cannot be read;
  // blocking. Empty: the NVIDIA management library's reading.
  std::function<std::optional<std::uint32_t>()> sample_gpu_util;
  // Run when the node goes offline with an engine upgrade deferred. Empty: the engine packages'
  // upgrade pass.
  std::function<util::Task<void>(core::AppHandle)> run_deferred_upgrade;

  // --- Test seams.
  LoadSteps load;
  // Awaited at the points of the restarts (RestartStep). Empty: nothing.
  std::function<util::Task<void>(RestartStep step, engine::InstancePtr inst)> restart_step;
  // Called by external_load::apply_current_pause between its reading of the flag and its
  // action. Empty: nothing.
  std::function<void()> between_pause_read_and_apply;
};

// Hands the record in for this application.
void set_hooks(core::AppState& state, Hooks h);
// The record handed in for this application, or an empty one (every member's default).
std::shared_ptr<const Hooks> hooks(const core::AppHandle& app);

}  // namespace orvanta::model
