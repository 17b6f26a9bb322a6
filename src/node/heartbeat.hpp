#pragma once
// The heartbeat loop and the effective concurrency it re-decides on every beat.
#include <cstdint>

#include "core/shell.hpp"
#include "engine/types.hpp"
#include "util/json.hpp"

namespace orvanta::node {

// Replaces any heartbeat task with a new one (the old one is aborted).
void start_heartbeat(const core::AppHandle& app);
// Re-decides every llama instance's effective concurrency (with hysteresis); gives the total.
std::uint32_t recompute_effective_concurrency(const core::AppHandle& app);
// Completes a metrics block with the concurrency decision of the primary llama instance.
void fill_decision_context(const core::AppHandle& app, json::json& sample);

}  // namespace orvanta::node
