// Stand-ins until the monitor lands.
#include "inference/external_load.hpp"

namespace orvanta::inference::external_load {

void spawn_external_load_monitor(const core::AppHandle&) {}
void pause_admission(const core::AppHandle&, std::uint32_t) {}
void resume_admission(const core::AppHandle&) {}

}  // namespace orvanta::inference::external_load
