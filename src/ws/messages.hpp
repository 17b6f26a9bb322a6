#pragma once
// The one way to send anything to the platform.
#include <chrono>
#include <functional>
#include <string>

#include "core/shell.hpp"

namespace orvanta::ws {

// What is dropped without a connection is told in one line per kDroppedLogInterval at most.
inline constexpr std::chrono::seconds kDroppedLogInterval{10};

// Queues the text for the connection's writer; never waits. Without a connection the text is
// dropped and counted: the first drop after a quiet interval is logged at once, those after it
// once the interval has passed (util::clock()), each line with the count since the line before
// ("WS not connected, dropped N message(s)"); a new connection tells what is left (tell_dropped).
void send(const core::AppHandle& app, std::string text);
// Logs the messages dropped since the last line that told of drops, if any.
void tell_dropped(const core::AppHandle& app);

// Asked by a stream that sends on the network loop (a chat task's tokens) before it reads more:
// true when what waits to be written has reached kMaxSendBacklog (ws/link.hpp), and `resume` is
// then called, on the network loop, once half of it has gone or the connection has ended; false
// when the stream may go on at once (also without a connection, or off the network loop).
bool hold_back(const core::AppHandle& app, std::function<void()> resume);

}  // namespace orvanta::ws
