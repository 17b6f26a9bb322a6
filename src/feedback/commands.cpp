#include "feedback/commands.hpp"

namespace orvanta::feedback {

void register_commands(core::CommandTable&) {}

}  // namespace orvanta::feedback
