#pragma once
// The one way to send anything to the platform, and the node's own messages.
#include <string>

#include "core/shell.hpp"
#include "node/messages.hpp"

namespace orvanta::ws {

// Queues the text for the connection's writer; never waits. Without a connection the text is
// dropped with the warning "WS not connected, drop message".
void send(const core::AppHandle& app, std::string text);

}  // namespace orvanta::ws
