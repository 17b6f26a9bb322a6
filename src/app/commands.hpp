#pragma once
// The whole command table: the application's own commands and every subsystem's registration
// (each subsystem has one register_commands in its own folder).
#include <memory>

#include "core/ipc.hpp"

namespace orvanta::app {
void register_app_commands(core::CommandTable& t);
std::unique_ptr<core::CommandTable> build_command_table(core::AppHandle app);
}  // namespace orvanta::app
