#pragma once
// The tray menu's behaviour, apart from the widgets: which item does what, and how the mode
// check marks follow "concurrency-mode-changed".
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "core/shell.hpp"
#include "core/sizing_types.hpp"
#include "util/runtime.hpp"

namespace orvanta::shell::tray {

struct MenuEntry {
  std::string_view id;  // empty for a separator
  std::string_view label;
  bool check = false;
};
// The menu, in order.
inline constexpr MenuEntry kMenu[] = {
    {"show", "打开Orvanta", false},
    {"", "", false},
    {"mode_idle", "无感挂机（默认）", true},
    {"mode_full", "全力挂机", true},
    {"", "", false},
    {"quit", "退出Orvanta", false},
};
inline constexpr std::string_view kTooltip = "Orvanta orvanta";
inline constexpr std::chrono::milliseconds kQuitDelay{300};

// The widgets' side of the tray, as the controller drives it.
class TrayView {
 public:
  virtual ~TrayView() = default;
  // Sets both check marks (carried to the GUI thread by the view).
  virtual void set_marks(bool idle_ticked, bool full_ticked) = 0;
  // Runs f on the GUI loop after the delay, without blocking it.
  virtual void run_after(std::chrono::milliseconds delay, std::function<void()> f) = 0;
};

// Shows window "main" and gives it the focus; nothing when there is no such window.
void show_window(core::Shell& shell);

// The body of a mode item's task.
util::Task<void> switch_mode(core::AppHandle app, inference::ConcurrencyMode mode);

class TrayController {
 public:
  // switcher: starts a mode switch without waiting (defaults to spawning switch_mode).
  TrayController(core::AppHandle app, TrayView& view, std::function<void(inference::ConcurrencyMode)> switcher = {});

  // The initial marks from the shared state's mode.
  void apply_initial_marks();
  // A click on a menu item.
  void on_menu(std::string_view id);
  // A left click on the icon (released).
  void on_icon_activate();
  // A "concurrency-mode-changed" event, with its payload as JSON text.
  void on_mode_event(std::string_view payload_text);

  // Whether a tray host shows the icon now (the desktop's tray registered it and has a host).
  void set_host_present(bool present) { host_present_ = present; }
  bool host_present() const { return host_present_; }
  // A close request on window "main": the window hides; without a tray host nothing could show
  // it again, so the client then also quits the way the quit item does.
  void on_close_request();

 private:
  void quit();

  core::AppHandle app_;
  TrayView& view_;
  std::function<void(inference::ConcurrencyMode)> switcher_;
  std::atomic<bool> host_present_{false};
};

}  // namespace orvanta::shell::tray
