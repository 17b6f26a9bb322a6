#include "gpu/commands.hpp"

namespace orvanta::gpu {

void register_commands(core::CommandTable&) {}

}  // namespace orvanta::gpu
