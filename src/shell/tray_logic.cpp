#include "shell/tray_logic.hpp"

#include "app/wiring.hpp"
#include "core/config.hpp"
#include "core/state.hpp"
#include "util/json.hpp"

namespace orvanta::shell::tray {

void show_window(core::Shell& shell) {
  if (!shell.window_exists()) return;
  shell.show_window();
  shell.focus_window();
}

util::Task<void> switch_mode(core::AppHandle app, core::ConcurrencyMode mode) {
  auto op = app::record_mode_switch(app, mode);
  co_await std::move(op);
}

TrayController::TrayController(core::AppHandle app, TrayView& view, std::function<void(core::ConcurrencyMode)> switcher)
    : app_(app), view_(view), switcher_(std::move(switcher)) {
  if (!switcher_) {
    switcher_ = [app](core::ConcurrencyMode mode) {
      util::spawn_detached(app.runtime->executor(), switch_mode(app, mode), "tray mode switch");
    };
  }
}

void TrayController::apply_initial_marks() {
  const bool full = app_.state->concurrency_mode.get() == core::ConcurrencyMode::Full;
  view_.set_marks(!full, full);
}

void TrayController::on_menu(std::string_view id) {
  if (id == "show") {
    if (app_.shell) show_window(*app_.shell);
  } else if (id == "mode_idle") {
    view_.set_marks(true, false);
    switcher_(core::ConcurrencyMode::Idle);
  } else if (id == "mode_full") {
    view_.set_marks(false, true);
    switcher_(core::ConcurrencyMode::Full);
  } else if (id == "quit") {
    quit();
  }
}

void TrayController::quit() {
  app_.emit("app-quit", nullptr);
  // The exit request follows after the delay; the GUI loop keeps serving meanwhile.
  core::Shell* shell = app_.shell;
  view_.run_after(kQuitDelay, [shell] {
    if (shell) shell->request_exit(0);
  });
}

void TrayController::on_close_request() {
  if (!app_.shell) return;
  app_.shell->hide_window();
  // Hidden first, so that the exit request that follows proceeds.
  if (!host_present_) quit();
}

void TrayController::on_icon_activate() {
  if (app_.shell) show_window(*app_.shell);
}

void TrayController::on_mode_event(std::string_view payload_text) {
  auto parsed = json::parse(payload_text);
  if (!parsed.ok()) return;
  const json::Value& v = parsed.value();
  if (!v.is_object()) return;
  const json::Value* mode = v.first_member("mode");
  if (!mode || !mode->is_string()) return;
  if (mode->as_string() == "idle") view_.set_marks(true, false);
  else if (mode->as_string() == "full") view_.set_marks(false, true);
}

}  // namespace orvanta::shell::tray
