/*
 * Passes outgoing text to the current connection's writer, directly when that writer runs on the
 * calling thread and through its queue otherwise. Without a sender the text is dropped and counted
 * in state kept under a mutex, which send and tell_dropped share so that each drop is told once.
 */
#include "ws/messages.hpp"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "core/state.hpp"
#include "util/log.hpp"
#include "ws/app_local.hpp"
#include "ws/writer_here.hpp"

namespace orvanta::ws {

namespace {

constexpr std::string_view kLog = "ws";

void log_dropped(std::uint64_t n) { log::warn(kLog, "WS not connected, dropped {} message(s)", n); }

// Counts one dropped message; logs the count when no line told of drops for an interval.
void note_dropped(const core::AppHandle& app) {
  const auto local = core::app_local(app.state->ws_local);
  const auto now = util::clock().now();
  std::uint64_t tell = 0;
  {
    std::lock_guard g(local->mu);
    ++local->dropped_untold;
    // With a 10 s interval, a first drop at 0 s tells 1, drops at 3 s and 6 s are only counted,
    // and one at 11 s tells 3.
    if (!local->dropped_told_at || now - *local->dropped_told_at >= kDroppedLogInterval) {
      tell = std::exchange(local->dropped_untold, 0);
      local->dropped_told_at = now;
    }
  }
  if (tell > 0) log_dropped(tell);
}

}  // namespace

void tell_dropped(const core::AppHandle& app) {
  const auto local = core::app_local(app.state->ws_local);
  std::uint64_t tell = 0;
  {
    std::lock_guard g(local->mu);
    tell = std::exchange(local->dropped_untold, 0);
    if (tell > 0) local->dropped_told_at = util::clock().now();
  }
  if (tell > 0) log_dropped(tell);
}

void send(const core::AppHandle& app, std::string text) {
  std::optional<core::WsSender> sender = app.state->ws_sender.get();
  if (!sender || !*sender) {
    note_dropped(app);
    return;
  }
  // A false answer leaves the text untouched, so it can still be moved into the queue below.
  if (send_to_writer_here(sender->get(), text)) return;
  (void)(*sender)->push(std::move(text));
}

}  // namespace orvanta::ws

namespace orvanta::ws {

bool hold_back(const core::AppHandle& app, std::function<void()> resume) {
  std::optional<core::WsSender> sender = app.state->ws_sender.get();
  if (!sender || !*sender) return false;
  return hold_back_here(sender->get(), resume);
}

}  // namespace orvanta::ws
