#pragma once
// Connects the subsystems that call each other through hooks: the node link's lifecycle,
// catalog, probe and metric hooks, and the engine runtime's link reports.

namespace orvanta::app {

// Installs every hook whose implementation exists; the rest keep their stated fallbacks.
void install_subsystem_hooks();

}  // namespace orvanta::app
