#pragma once
// The failure breaker: engine-layer task failures (an unhealthy EngineError) within 300 s of
// each other; the third one hard-restarts the engine, unless the last trip is less
// than 300 s ago; the fourth trip without a successful task takes the instance down.
#include <chrono>
#include <cstdint>

#include "core/shell.hpp"
#include "engine/types.hpp"
#include "util/runtime.hpp"

namespace orvanta::engine {

inline constexpr std::uint64_t kFailureWindowMs = 300'000;
inline constexpr std::uint32_t kFailuresPerTrip = 3;
inline constexpr std::uint64_t kMinTripDistanceMs = 300'000;
inline constexpr std::uint32_t kMaxTrips = 3;

// Counts one failure; may start a trip task. Returns at once. A retired instance (taken down
// or unloaded) is ignored, here and by the trip.
void note_engine_failure(const core::AppHandle& app, const InstancePtr& inst);

// The trip itself (restart, or take-down after too many trips).
util::Task<void> trip(core::AppHandle app, InstancePtr inst);

// Wall-clock milliseconds since the epoch on the process clock (0 before the epoch).
std::uint64_t wall_ms();

}  // namespace orvanta::engine
