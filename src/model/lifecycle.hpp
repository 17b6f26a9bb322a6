#pragma once
// The model lifecycle: start-up parameters and launch specifications of the resident engines,
// the VRAM precheck, loading, unloading, draining and going offline.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/gpu_types.hpp"
#include "core/shell.hpp"
#include "core/sizing_types.hpp"
#include "engine/launch_spec.hpp"
#include "engine/types.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace orvanta::model {

// Slots, first gate limit and seed throughput of a llama model at load time.
struct LlamaStartup {
  std::uint32_t np = 1;
  std::uint32_t gate = 1;
  double seed = 0.0;
  // The concurrency mode the numbers were computed for.
  inference::ConcurrencyMode mode = inference::ConcurrencyMode::Idle;
};

// The restart context of a running llama instance for one concurrency mode.
struct SwitchStartup {
  std::string model_id;
  std::string executable;
  std::string model_path;
  std::string backend;
  std::optional<std::string> projector_path;
  std::uint32_t np = 1;
  std::uint32_t gate = 1;
  std::uint32_t ctx_per_request = 0;
  std::int32_t ubatch_per_request = 0;
};

Result<LlamaStartup> llama_startup_params(const core::AppHandle& app, const std::string& model_id,
                                          const std::vector<engine::ModelFileSpec>& files, const gpu::GpuInfo& gpu,
                                          const inference::ModelLaunchParams& params);
Result<engine::LaunchSpec> build_launch_spec_for(const core::AppHandle& app, engine::EngineType type,
                                                 const std::string& model_id,
                                                 const std::vector<engine::ModelFileSpec>& files, std::uint16_t port,
                                                 std::uint32_t np);
// None when the model has no cached GGUF architecture.
std::optional<SwitchStartup> calc_switch_startup_for(const core::AppHandle& app, inference::ConcurrencyMode mode,
                                                     const engine::InstancePtr& inst);
// For the primary llama instance.
std::optional<SwitchStartup> calc_switch_startup(const core::AppHandle& app, inference::ConcurrencyMode mode);

// Waits until the instance has no task running (bounded); never fails.
util::Task<void> drain_instance(core::AppHandle app, engine::InstancePtr inst);
// Takes the node offline when no instance is registered any more.
void try_node_offline_if_empty(const core::AppHandle& app);
void node_offline_tail(const core::AppHandle& app);

util::Task<Status<>> load_model(core::AppHandle app, std::string model_id, std::vector<engine::ModelFileSpec> files,
                                std::string engine_type);
util::Task<Status<>> unload_model(core::AppHandle app, std::string model_id);

// The emptiness check and the offline sequence under the lifecycle lock, awaited.
util::Task<void> go_offline_if_empty(core::AppHandle app);

// KV-cache bytes of one request context of `ctx_per_request` tokens.
std::uint64_t kv_bytes_per_request(const inference::ModelArch& arch, std::uint32_t ctx_per_request);

// GPU detection as the lifecycle runs it (gpu::detect unless a test installs another).
gpu::GpuInfo detect_gpu();
using GpuDetector = std::function<gpu::GpuInfo()>;
void set_gpu_detector(GpuDetector d);  // empty restores gpu::detect

// What going offline runs when an engine upgrade was deferred (tests replace it; empty restores
// the engine packages' upgrade pass).
using UpgradeRunner = std::function<util::Task<void>(core::AppHandle)>;
void set_deferred_upgrade_runner(UpgradeRunner r);

// Points inside a load where tests step in (all empty in the program).
struct LoadTestHooks {
  // Right after the port was allocated.
  std::function<util::Task<void>(std::string model_id, std::uint16_t port)> after_port;
  // Engine ready, the instance about to be registered.
  std::function<util::Task<void>(std::string model_id)> before_register;
  // Right after the registration (and the watchdog's spawn).
  std::function<util::Task<void>(std::string model_id)> after_register;
};
void set_load_test_hooks(LoadTestHooks h);
// Loads and unloads of the model that are under way or waiting for their turn.
std::size_t model_ops_in_flight(const core::AppHandle& app, const std::string& model_id);
// Takes the load/unload turn of every model that is registered or has a load or unload under way
// or waiting (in model id order) and holds them while the returned value lives: each waits until
// the operation before it has finished, and later loads and unloads wait for the holder.
util::Task<std::shared_ptr<void>> take_every_model_turn(core::AppHandle app);

}  // namespace orvanta::model
