#include "app/ipc.hpp"

namespace orvanta::auth {

void register_commands(app::CommandTable&) {}

}  // namespace orvanta::auth
