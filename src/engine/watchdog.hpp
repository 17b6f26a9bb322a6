#pragma once
// The health watchdog of each started engine, the take-down of a failed instance and the
// mirror of the primary llama instance in AppState.
#include <chrono>
#include <string>

#include "core/shell.hpp"
#include "engine/types.hpp"
#include "util/runtime.hpp"

namespace orvanta::engine {

inline constexpr std::chrono::seconds kWatchdogPeriod{10};
inline constexpr std::chrono::seconds kWatchdogProbeTimeout{2};
inline constexpr int kWatchdogFailures = 3;

// Starts the watchdog task of one engine start and returns at once. It ends when the
// instance's generation changes or the instance is retired, or takes the instance down after
// three failed probes in a row, or at once when the engine's process of that generation exits
// without having been stopped (unless, once it holds the process lock, the generation has
// changed or the instance was retired meanwhile).
void spawn_instance_watchdog(const core::AppHandle& app, InstancePtr inst);

// Retires the instance, stops its process, closes its gate and, when it is still the registered
// instance of its model, reports it as failed and removes it. Runs once per instance; does
// nothing for an instance already retired (taken down before, or being unloaded).
util::Task<void> instance_down(core::AppHandle app, InstancePtr inst, std::string reason);

// primary_model and llama_status follow the llama instance with the lowest port.
void sync_primary_mirror(const core::AppHandle& app);

// The executor for the engine runtime's background tasks.
util::Executor engine_executor(const core::AppHandle& app);

}  // namespace orvanta::engine
