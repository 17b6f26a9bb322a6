#pragma once
// The one way to send anything to the platform.
#include <string>

#include "core/shell.hpp"

namespace orvanta::ws {

// Queues the text for the connection's writer; never waits. Without a connection the text is
// dropped with the warning "WS not connected, drop message".
void send(const core::AppHandle& app, std::string text);

}  // namespace orvanta::ws
