#pragma once
// What the node asks of the model lifecycle, the self-probe, the model catalog and the tasks'
// results, which it does not reach itself. Every operation is pure virtual: the application implements them all once
// (app::NodeModelControl) and hands it in when it is built, before any subsystem runs; the node
// reads it with node::model_control(app). A test hands in a double of its own. The hard restart
// of an instance is not here: it is the engine runtime's (engine::Mediator), one way for both.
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

namespace orvanta::core {
struct AppState;
}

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

// What the node reads of the start-up parameters of the primary slot-sized instance for a
// concurrency mode: whose they are (the restart sizes the instance itself in its turn).
struct PrimarySlotSizedStartup {
  std::string model_id;
};

class ModelControl {
 public:
  virtual ~ModelControl() = default;

  // Soft restart for the current concurrency mode. The sizes are read once the restart has the
  // instance's turn, so a mode switch that runs while it waits is not undone by stale ones.
  virtual util::Task<Status<>> soft_restart_in_current_mode(core::AppHandle app, engine::InstancePtr inst) const = 0;
  // None when the primary slot-sized instance has no start-up parameters for the mode (no cached
  // architecture): the restart is skipped.
  virtual std::optional<PrimarySlotSizedStartup> primary_slot_sized_startup_for_mode(core::AppHandle app,
                                                                                     inference::ConcurrencyMode mode) const = 0;
  // Waits until the instance has no task running.
  virtual util::Task<void> drain_instance(core::AppHandle app, engine::InstancePtr inst) const = 0;
  // Takes the load/unload turn of every model (registered, or being loaded or unloaded) and
  // holds them while the returned value lives.
  virtual util::Task<std::shared_ptr<void>> take_every_model_turn(core::AppHandle app) const = 0;
  // Every task taken in ends with its one result handed to the link: waits until each has
  // handed its own, or until `deadline`; each still without one then gets a failed result at
  // once, and its own is never sent.
  virtual util::Task<void> settle_tasks(core::AppHandle app, util::Clock::steady_point deadline) const = 0;
  // Going offline after every model was stopped; called with the lifecycle lock held.
  virtual util::Task<void> go_offline_after_models_stopped(core::AppHandle app) const = 0;
  // Switches the concurrency mode; a failure is left in the llama status.
  virtual util::Task<void> switch_concurrency_mode(core::AppHandle app, inference::ConcurrencyMode mode) const = 0;
  // Self-probe of one instance (sets its probe-failed flag and the stored result).
  virtual util::Task<void> run_self_probe_for(core::AppHandle app, engine::InstancePtr inst) const = 0;
  // Fetches the catalog and refreshes the seed and minimum-VRAM maps.
  virtual util::Task<Result<std::vector<CatalogEntry>>> refresh_catalog_seeds(core::AppHandle app) const = 0;
};

// Hands the model control in for this application.
void set_model_control(core::AppState& state, std::shared_ptr<const ModelControl> mc);
// The model control handed in for this application. Reading it before one was handed in is a
// wiring fault: it is logged and the process aborts.
std::shared_ptr<const ModelControl> model_control(const core::AppHandle& app);

}  // namespace orvanta::node
