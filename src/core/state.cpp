/*
 * Gives the status enums their texts and reads the cancel marks. The marks live in one shared set,
 * AppState::cancelled_tasks: take_cancelled removes from it, while until_cancelled loops on
 * is_cancelled, which leaves it unchanged. A mark has to be in the set before task_cancel_marked
 * is notified, or a waiter could look, find nothing and sleep on.
 */
#include "core/state.hpp"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "core/shell.hpp"
#include "util/log.hpp"

namespace orvanta::core {

std::string_view LlamaStatus::text() const {
  switch (kind) {
    case Kind::Stopped: return "stopped";
    case Kind::Starting: return "starting";
    case Kind::Ready: return "ready";
    case Kind::Error: return "error";
  }
  return "stopped";
}

std::string_view to_string(WsStatus s) {
  switch (s) {
    case WsStatus::Disconnected: return "disconnected";
    case WsStatus::Connecting: return "connecting";
    case WsStatus::Connected: return "connected";
  }
  return "disconnected";
}

bool take_cancelled(const AppHandle& app, const std::string& inference_id) {
  if (!app.state) return false;
  // erase returns how many ids it removed, so test and removal are one step under the lock and two
  // concurrent callers cannot both get true.
  return app.state->cancelled_tasks.with([&](std::set<std::string>& s) { return s.erase(inference_id) > 0; });
}

bool is_cancelled(const AppHandle& app, const std::string& inference_id) {
  if (!app.state) return false;
  return app.state->cancelled_tasks.with([&](const std::set<std::string>& s) { return s.contains(inference_id); });
}

// The arguments are taken by value because the coroutine's frame outlives the call, and references
// could dangle across the wait. app.state must not be null here.
util::Task<void> until_cancelled(AppHandle app, std::string inference_id) {
  util::Notify& marked = app.state->task_cancel_marked;
  for (;;) {
    // The ticket before the look: a mark that lands in between completes the wait at once.
    const auto ticket = marked.ticket();
    if (is_cancelled(app, inference_id)) co_return;
    auto woken = marked.notified(ticket);
    // The wake-up may be for another task's mark, so the loop takes a new ticket and looks again.
    co_await std::move(woken);
  }
}

void seam_not_handed_in(std::string_view what) {
  log::error("core", "{} was read before app wiring handed it in; aborting", what);
  std::fprintf(stderr, "fatal: %.*s was read before app wiring handed it in\n", static_cast<int>(what.size()),
               what.data());
  std::abort();
}

}  // namespace orvanta::core
