#include "ws/messages.hpp"

#include <optional>
#include <string_view>

#include "core/state.hpp"
#include "util/log.hpp"
#include "ws/writer_here.hpp"

namespace orvanta::ws {

namespace {

constexpr std::string_view kLog = "ws";

}  // namespace

void send(const core::AppHandle& app, std::string text) {
  std::optional<core::WsSender> sender = app.state->ws_sender.get();
  if (!sender || !*sender) {
    log::warn(kLog, "WS not connected, drop message");
    return;
  }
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
