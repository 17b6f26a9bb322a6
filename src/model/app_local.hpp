#pragma once
// What the model layer keeps for one application: the queue of loads and unloads per model and
// the external-load monitor's epoch and pause lock. Lives in the application's state
// (core::AppState).
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/shell.hpp"
#include "core/state.hpp"
#include "util/async.hpp"

namespace orvanta::model {

// One model's loads and unloads, one at a time.
struct ModelOps {
  util::AsyncMutex mu;
  std::uint32_t loads = 0;  // loads waiting for or holding mu
  std::uint32_t users = 0;  // everyone waiting for or holding mu
};

struct AppLocal {
  std::mutex ops_mu;
  std::map<std::string, std::shared_ptr<ModelOps>> ops;  // ops_mu held; an entry while it has users

  // The external-pause flag and the gates' copies of it change as one step under pause_mu;
  // pause_waiters counts the callers waiting for it (for the tests).
  std::mutex pause_mu;
  std::atomic<std::size_t> pause_waiters{0};
  // Each external-load monitor is one epoch; starting a new monitor ends the old one's.
  std::mutex epoch_mu;
  std::uint64_t epoch = 0;  // epoch_mu held

  // The sizes the catalog declares, by model and file name, as its last reading gave them.
  std::mutex catalog_mu;
  std::map<std::string, std::map<std::string, std::uint64_t>> catalog_file_bytes;  // catalog_mu held
};

inline std::shared_ptr<AppLocal> app_local(const core::AppHandle& app) { return core::app_local(app.state->model_local); }

}  // namespace orvanta::model
