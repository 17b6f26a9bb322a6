#include "model/commands.hpp"

namespace orvanta::model {

void register_commands(core::CommandTable&) {}

}  // namespace orvanta::model
