#include "app/ipc.hpp"

namespace orvanta::engine {

void register_commands(app::CommandTable&) {}

}  // namespace orvanta::engine
