#pragma once
// The external GPU load monitor: pauses admission while something else keeps the GPU busy and
// the node is idle, and reopens it when the GPU is quiet again.
#include <cstddef>
#include <cstdint>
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
// Test seam: the number of callers waiting for the flag's lock right now (the record's
// between_pause_read_and_apply steps in between the reading and the action).
std::size_t pause_lock_waiters(const core::AppHandle& app);

}  // namespace orvanta::model::external_load
