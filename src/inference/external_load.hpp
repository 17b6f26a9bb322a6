#pragma once
// The external GPU load monitor: pauses admission while something else keeps the GPU busy and
// the node is idle, and reopens it when the GPU is quiet again.
#include <cstdint>

#include "core/shell.hpp"

namespace orvanta::inference::external_load {

// Replaces any running monitor with a new one.
void spawn_external_load_monitor(const core::AppHandle& app);
void pause_admission(const core::AppHandle& app, std::uint32_t util_percent);
void resume_admission(const core::AppHandle& app);

}  // namespace orvanta::inference::external_load
