#pragma once
// What the node asks of the model lifecycle, the self-probe and the model catalog, which sit
// above it. The application implements this class (app::NodeModelControl) and hands it in
// through the node's hooks record; the node reads it with node::model_control(app). Each
// operation's implementation here is what the node does when nothing is handed in, so a test
// overrides only the operations it needs.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/shell.hpp"
#include "core/sizing_types.hpp"
#include "engine/types.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace orvanta::node {

// One file of a catalog entry.
struct CatalogFile {
  std::string role;
  std::string filename;
  std::string downloadUrl;
  std::optional<std::uint64_t> fileSizeBytes;  // the size the catalog declares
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

class ModelControl {
 public:
  virtual ~ModelControl() = default;

  // Stops and starts the llama instance's engine afresh. Here: fails with "引擎重启不可用".
  virtual util::Task<Status<>> restart_llama_instance_hard(core::AppHandle app, engine::InstancePtr inst) const;
  // Soft restart for the current concurrency mode. The sizes are read once the restart has the
  // instance's turn, so a mode switch that runs while it waits is not undone by stale ones.
  // Here: fails with "引擎重启不可用".
  virtual util::Task<Status<>> restart_llama_instance(core::AppHandle app, engine::InstancePtr inst) const;
  // None when the primary llama instance has no start-up parameters for the mode (no cached
  // architecture). Here: none (the restart is skipped).
  virtual std::optional<PrimaryLlamaStartup> primary_llama_startup_for_mode(core::AppHandle app,
                                                                           inference::ConcurrencyMode mode) const;
  // Waits until the instance has no task running. Here: returns at once.
  virtual util::Task<void> drain_instance(core::AppHandle app, engine::InstancePtr inst) const;
  // Takes the load/unload turn of every model (registered, or being loaded or unloaded) and
  // holds them while the returned value lives. Here: nothing to wait for (an empty value).
  virtual util::Task<std::shared_ptr<void>> take_every_model_turn(core::AppHandle app) const;
  // Going offline after every model was stopped; called with the lifecycle lock held. Here:
  // "deregister", the link stopped, the node id cleared, a running recovery aborted.
  virtual util::Task<void> go_offline_after_models_stopped(core::AppHandle app) const;
  // Switches the concurrency mode; a failure is left in the llama status. Here: sets the llama
  // status to the error "挂机模式切换不可用".
  virtual util::Task<void> switch_concurrency_mode(core::AppHandle app, inference::ConcurrencyMode mode) const;
  // Self-probe of one instance (sets its probe-failed flag and the stored result). Here: nothing.
  virtual util::Task<void> run_self_probe_for(core::AppHandle app, engine::InstancePtr inst) const;
  // Fetches the catalog and refreshes the seed and minimum-VRAM maps. Here: fails with
  // "模型目录不可用".
  virtual util::Task<Result<std::vector<CatalogEntry>>> refresh_catalog_seeds(core::AppHandle app) const;
};

// The model control handed in for this application, or the base class (every operation's
// default).
std::shared_ptr<const ModelControl> model_control(const core::AppHandle& app);

}  // namespace orvanta::node
