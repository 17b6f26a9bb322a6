#pragma once
// The one way to send anything to the platform.
#include <functional>
#include <string>

#include "core/shell.hpp"

namespace orvanta::ws {

// Queues the text for the connection's writer; never waits. Without a connection the text is
// dropped with the warning "WS not connected, drop message".
void send(const core::AppHandle& app, std::string text);

// Asked by a stream that sends on the network loop (a chat task's tokens) before it reads more:
// true when what waits to be written has reached kMaxSendBacklog (ws/link.hpp), and `resume` is
// then called, on the network loop, once half of it has gone or the connection has ended; false
// when the stream may go on at once (also without a connection, or off the network loop).
bool hold_back(const core::AppHandle& app, std::function<void()> resume);

}  // namespace orvanta::ws
