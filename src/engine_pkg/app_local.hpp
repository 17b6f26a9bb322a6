#pragma once
// What the engine packages keep for one application: a lock per engine type and the count of
// package operations under way. Lives in the application's state (core::AppState).
#include <array>
#include <atomic>
#include <memory>

#include "core/shell.hpp"
#include "core/state.hpp"
#include "engine/types.hpp"
#include "util/async.hpp"

namespace orvanta::engine_pkg {

struct AppLocal {
  std::array<util::AsyncMutex, engine::EngineType::all().size()> engine_locks;
  std::atomic<int> root_busy{0};  // EngineRootBusy holders
};

inline std::shared_ptr<AppLocal> app_local(const core::AppHandle& app) {
  return core::app_local(app.state->engine_pkg_local);
}

}  // namespace orvanta::engine_pkg
