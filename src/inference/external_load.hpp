#pragma once
// The external GPU load monitor: pauses admission while something else keeps the GPU busy and
// the node is idle, and reopens it when the GPU is quiet again.
#include <cstdint>
#include <functional>
#include <optional>

#include "core/shell.hpp"

namespace orvanta::inference::external_load {

// Replaces any running monitor with a new one. Gates that an earlier monitor left under the
// external-load pause are reopened, since the new monitor starts in the not-paused state.
void spawn_external_load_monitor(const core::AppHandle& app);
void pause_admission(const core::AppHandle& app, std::uint32_t util_percent);
void resume_admission(const core::AppHandle& app);

// GPU 0's utilisation in percent, none when it cannot be read; may block. The default reads
// the NVIDIA management library; nullptr restores it.
using UtilSampler = std::function<std::optional<std::uint32_t>()>;
void set_util_sampler(UtilSampler sampler);

}  // namespace orvanta::inference::external_load
