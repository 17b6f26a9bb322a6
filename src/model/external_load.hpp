#pragma once
// The external GPU load monitor: pauses admission while something else keeps the GPU busy and
// the node is idle, and reopens it when the GPU is quiet again.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "core/shell.hpp"
#include "inference/gate.hpp"

namespace orvanta::model::external_load {

// Replaces any running monitor with a new one. Gates that an earlier monitor left under the
// external-load pause are reopened, since the new monitor starts in the not-paused state.
void spawn_external_load_monitor(const core::AppHandle& app);
void pause_admission(const core::AppHandle& app, std::uint32_t util_percent);
void resume_admission(const core::AppHandle& app);

// Gives the gate the external-load pause when admission is paused at this moment (a restarted
// instance's gate, a newly registered one's). The reading and the pause are one step against pause_admission and
// resume_admission, so a resume cannot slip in between and leave the gate paused for good.
void apply_current_pause(const core::AppHandle& app, inference::ConcurrencyGate& gate);
// Test seams: a function called by apply_current_pause between its reading of the flag and its
// action (empty clears it), and the number of callers waiting for the flag's lock right now.
void set_apply_pause_hook(std::function<void()> hook);
std::size_t pause_lock_waiters();

// GPU 0's utilisation in percent, none when it cannot be read; may block. The default reads
// the NVIDIA management library; nullptr restores it.
using UtilSampler = std::function<std::optional<std::uint32_t>()>;
void set_util_sampler(UtilSampler sampler);

}  // namespace orvanta::model::external_load
