#include "engine_pkg/commands.hpp"

namespace orvanta::engine_pkg {

void register_commands(core::CommandTable&) {}

}  // namespace orvanta::engine_pkg
