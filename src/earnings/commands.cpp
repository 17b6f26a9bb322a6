#include "earnings/commands.hpp"

namespace orvanta::earnings {

void register_commands(core::CommandTable&) {}

}  // namespace orvanta::earnings
