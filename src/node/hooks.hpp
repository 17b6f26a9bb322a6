#pragma once
// What the node needs of the model lifecycle, the self-probe and the model catalog. App wiring
// hands a record in per application; each member left empty has the behaviour written beside it.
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

// What the node reads of the start-up parameters of the primary llama instance for a
// concurrency mode: whose they are (the restart sizes the instance itself in its turn).
struct PrimaryLlamaStartup {
  std::string model_id;
};

struct Hooks {
  // Unset: fails with "引擎重启不可用".
  std::function<util::Task<Status<>>(core::AppHandle, engine::InstancePtr)> restart_llama_instance_hard;
  // Soft restart for the current concurrency mode. The sizes are read once the restart has the
  // instance's turn, so a mode switch that runs while it waits is not undone by stale ones.
  // Unset: fails with "引擎重启不可用".
  std::function<util::Task<Status<>>(core::AppHandle, engine::InstancePtr)> restart_llama_instance;
  // None when the primary llama instance has no start-up parameters for the mode (no cached
  // architecture). Unset: none (the restart is skipped).
  std::function<std::optional<PrimaryLlamaStartup>(core::AppHandle, inference::ConcurrencyMode)>
      primary_llama_startup_for_mode;
  // Waits until the instance has no task running. Unset: returns at once.
  std::function<util::Task<void>(core::AppHandle, engine::InstancePtr)> drain_instance;
  // Takes the load/unload turn of every model (registered, or being loaded or unloaded) and
  // holds them while the returned value lives. Unset: nothing to wait for.
  std::function<util::Task<std::shared_ptr<void>>(core::AppHandle)> take_every_model_turn;
  // Going offline after every model was stopped; called with the lifecycle lock held. Unset:
  // "deregister", the link stopped, the node id cleared, a running recovery aborted.
  std::function<util::Task<void>(core::AppHandle)> go_offline_after_models_stopped;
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
  // Test seam: the NVIDIA library (a name or a path) through which the heartbeat samples GPU 0
  // for its metrics. Unset: gpu::nvml::kNvmlLibrary.
  std::string nvml_library;
  // Test seam: called by the re-decision of an instance after it decided a new effective
  // concurrency and before it writes it. Unset: nothing.
  std::function<void(const engine::InstancePtr&)> after_recompute_decision;
};

// Hands the record in for this application.
void set_hooks(core::AppState& state, Hooks h);
// The record handed in for this application, or an empty one (every member's default).
std::shared_ptr<const Hooks> hooks(const core::AppHandle& app);

}  // namespace orvanta::node
