#pragma once
// The link: one long-lived task that keeps one WebSocket connection to the platform's node
// endpoint, registers over it, hands every inbound frame to the dispatch and reconnects with a
// back-off until it is stopped. Everything else sends through ws::send (ws/messages.hpp).
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/shell.hpp"
#include "core/state.hpp"

namespace orvanta::ws {

using core::WsStatus;

// Reconnect delays, indexed by min(attempt, 4).
inline constexpr std::array<std::chrono::seconds, 5> kReconnectDelays{
    std::chrono::seconds(5), std::chrono::seconds(10), std::chrono::seconds(20), std::chrono::seconds(40),
    std::chrono::seconds(60)};
// A connection that lasted this long (whole seconds) resets the attempt counter.
inline constexpr std::chrono::seconds kHealthyConnection{30};
// Limit for connecting: TCP, TLS and the WebSocket upgrade together.
inline constexpr std::chrono::seconds kHandshakeTimeout{30};
// Liveness of an open connection: after half of this without a byte from the platform the link
// sends a ping; when the other half passes without a byte either, the connection is given up
// (a platform that stopped reading and writing but keeps the socket open).
inline constexpr std::chrono::seconds kIdleTimeout{40};
// What may wait to be written to the platform before the streams that send on the network loop
// (a chat task's tokens) wait: they go on once half of it has gone. Counted in the client's
// memory budget (inference/memory_budget.hpp) while it waits. A platform that takes nothing of
// what is being written for kIdleTimeout is given up.
inline constexpr std::uint64_t kMaxSendBacklog = std::uint64_t{4} << 20;
// What may wait to be written before the link reads no more frames from the platform, so that
// TCP pushes back on a platform that sends faster than it takes its answers, and below which it
// reads again: a sixteenth and a thirty-second of the memory budget that counts what waits (64 and
// 32 MiB of a budget of 1 GiB). A platform that does not bring what waits below the low mark
// within kIdleTimeout of the pause is given up, however little it goes on taking.
struct ReadMarks {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
};
ReadMarks read_marks(std::uint64_t budget_capacity);
// The largest inbound message (the WebSocket library's default); a frame announcing more ends
// the connection at once.
inline constexpr std::size_t kMaxInboundMessage = 16 * 1024 * 1024;

std::chrono::seconds reconnect_delay(std::uint32_t attempt);

// Starts the link task unless one is running; true when it started one. Leaves the link-stop
// flag and the status alone.
bool start(const core::AppHandle& app);
// Sets the link-stop flag, withdraws the outgoing queue (its writer still sends what was queued,
// then a Close frame), aborts the link task and sets the status to Disconnected.
void stop(const core::AppHandle& app);
// Stores the status and emits "ws-status-changed" {"status"} (on every call).
void set_status(const core::AppHandle& app, WsStatus status);

// The connect address: the endpoint with the node token percent-encoded as "token".
std::string connect_url(std::string_view endpoint, std::string_view token);

// Overrides the connect limit (tests); zero or negative restores kHandshakeTimeout.
void set_handshake_timeout(std::chrono::milliseconds d);
// Overrides kIdleTimeout (tests); zero or negative restores it.
void set_idle_timeout(std::chrono::milliseconds d);

}  // namespace orvanta::ws
