#pragma once
#include <string>

#include "core/error.hpp"
#include "core/ipc.hpp"
#include "util/result.hpp"
#include "util/runtime.hpp"

namespace orvanta::node {
// Adds this folder's commands to the table.
void register_commands(core::CommandTable& t);

// Registers the node again over the connected link.
util::Task<core::AppResult<Unit>> retry_register(core::AppHandle app);
// Drains, stops and unregisters every model, then takes the node offline.
util::Task<core::AppResult<Unit>> stop_node(core::AppHandle app);
// "idle" or "full"; the error is a bare text.
util::Task<Result<Unit>> switch_concurrency_mode_cmd(core::AppHandle app, std::string mode);
}  // namespace orvanta::node
