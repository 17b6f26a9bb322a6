#pragma once
// What the node needs of the model lifecycle, the self-probe, the model catalog and the GPU
// sampler. The composition installs the implementations; each unset hook has the behaviour
// written beside it.
#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/shell.hpp"
#include "core/sizing_types.hpp"
#include "engine/types.hpp"
#include "util/json.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace orvanta::node {

// One file of a catalog entry.
struct CatalogFile {
  std::string role;
  std::string filename;
  std::string downloadUrl;
};
// One catalog entry, as far as the node reads it.
struct CatalogEntry {
  std::string engineType;
  std::vector<CatalogFile> files;
};

// Start-up parameters of the primary llama instance for a mode; `params` is the lifecycle's own
// record of them.
struct SwitchStartup {
  std::string model_id;
  std::any params;
};

struct LifecycleHooks {
  // Unset: fails with "引擎重启不可用".
  std::function<util::Task<Status<>>(core::AppHandle, engine::InstancePtr)> restart_llama_instance_hard;
  // Soft restart for the current concurrency mode. The sizes are read once the restart has the
  // instance's turn, so a mode switch that runs while it waits is not undone by stale ones.
  // Unset: fails with "引擎重启不可用".
  std::function<util::Task<Status<>>(core::AppHandle, engine::InstancePtr)> restart_llama_instance;
  // Unset: nothing (the restart is skipped).
  std::function<std::optional<SwitchStartup>(core::AppHandle, inference::ConcurrencyMode)> calc_switch_startup;
  // Waits until the instance has no task running. Unset: returns at once.
  std::function<util::Task<void>(core::AppHandle, engine::InstancePtr)> drain_instance;
  // Takes the load/unload turn of every model (registered, or being loaded or unloaded) and
  // holds them while the returned value lives. Unset: nothing to wait for.
  std::function<util::Task<std::shared_ptr<void>>(core::AppHandle)> take_every_model_turn;
  // Going offline after every model was stopped; called with the lifecycle lock held. Unset:
  // "deregister", the link stopped, the node id cleared, a running recovery aborted.
  std::function<util::Task<void>(core::AppHandle)> node_offline_tail;
  // Unset: sets the llama status to the error "挂机模式切换不可用".
  std::function<util::Task<void>(core::AppHandle, inference::ConcurrencyMode)> switch_concurrency_mode;
  // Self-probe of one instance (sets its probe-failed flag and the stored result). Unset: nothing.
  std::function<util::Task<void>(core::AppHandle, engine::InstancePtr)> run_self_probe_for;
  // Fetches the catalog and refreshes the seed and minimum-VRAM maps. Unset: fails with
  // "模型目录不可用".
  std::function<util::Task<Result<std::vector<CatalogEntry>>>(core::AppHandle)> refresh_catalog_seeds;
  // Whether a crispasr or sd instance has all its files. Unset: every model file of the
  // instance exists in the models directory.
  std::function<bool(core::AppHandle, engine::InstancePtr)> artifacts_ready;
  // GPU fields of the heartbeat's metrics ("gpuUtil", "gpuTempC", "vramUsedMb", each optional);
  // blocking. Unset: none.
  std::function<json::json()> gpu_sample;
};

void set_lifecycle_hooks(LifecycleHooks h);
LifecycleHooks lifecycle_hooks();

}  // namespace orvanta::node
