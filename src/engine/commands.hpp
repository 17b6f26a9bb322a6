#pragma once
#include "core/ipc.hpp"

namespace orvanta::engine {
// Adds this folder's commands to the table.
void register_commands(core::CommandTable& t);
}  // namespace orvanta::engine
