#include "shell/tray_logic.hpp"

#include "core/config.hpp"
#include "core/state.hpp"
#include "util/json.hpp"

namespace orvanta::shell::tray {

void show_window(core::Shell& shell) {
  if (!shell.window_exists()) return;
  shell.show_window();
  shell.focus_window();
}

util::Task<void> switch_mode(core::AppHandle app, bool full) {
  // STAND-IN until the model lifecycle provides switch_concurrency_mode: the mode is stored in
  // the shared state and in "config.json", and the change is announced.
  const core::ConcurrencyMode mode = full ? core::ConcurrencyMode::Full : core::ConcurrencyMode::Idle;
  app.state->concurrency_mode.set(mode);
  core::Config c = app.state->config.with([&](core::Config& cfg) {
    cfg.concurrencyMode = std::string(inference::to_string(mode));
    return cfg;
  });
  core::save_config(app, c);
  app.emit("concurrency-mode-changed", json::json{{"mode", inference::to_string(mode)}});
  co_return;
}

TrayController::TrayController(core::AppHandle app, TrayView& view, std::function<void(bool)> switcher)
    : app_(app), view_(view), switcher_(std::move(switcher)) {
  if (!switcher_) {
    switcher_ = [app](bool full) {
      util::spawn_detached(app.runtime->executor(), switch_mode(app, full), "tray mode switch");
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
    switcher_(false);
  } else if (id == "mode_full") {
    view_.set_marks(false, true);
    switcher_(true);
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
  const json::Value* mode = v.find("mode");
  if (!mode || !mode->is_string()) return;
  if (mode->as_string() == "idle") view_.set_marks(true, false);
  else if (mode->as_string() == "full") view_.set_marks(false, true);
}

}  // namespace orvanta::shell::tray
