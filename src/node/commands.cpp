#include "node/commands.hpp"

namespace orvanta::node {

void register_commands(core::CommandTable&) {}

}  // namespace orvanta::node
