/*
 * Connects the status item, the controller and the shell: menu picks, icon activation, host
 * changes, mode events and window close requests all end in one controller. The handlers are wired
 * first and the item is started last.
 */
#include "shell/gtk/tray.hpp"

#include <string>

#include "shell/gtk/gtk_shell.hpp"
#include "shell/status_item.hpp"
#include "shell/tray_logic.hpp"
#include "util/log.hpp"

namespace orvanta::shell::tray {

namespace {
constexpr std::string_view kLog = "tray";

// The item and the controller that drives it; they live for the life of the process.
struct Tray {
  // Must stay declared before the controller: members are built in this order, and the
  // controller's constructor is given the item.
  StatusItem item;
  TrayController controller;
  Tray(core::AppHandle app, StatusItemOptions options) : item(std::move(options)), controller(app, item) {}
};
}  // namespace

Status<std::string> setup(core::AppHandle app, GtkShell& shell) {
  const AppContext& ctx = shell.context();
  StatusItemOptions options;
  options.id = ctx.identifier;
  options.title = ctx.product_name;
  options.tooltip = std::string(kTooltip);
  options.icon = &ctx.icon;
  // Never deleted, since the callbacks below keep the raw controller pointer after setup returns.
  auto* tray = new Tray(app, std::move(options));

  TrayController* controller = &tray->controller;
  tray->item.set_handlers({
      .menu = [controller](std::string_view id) { controller->on_menu(id); },
      .activate = [controller] { controller->on_icon_activate(); },
      .host = [controller](bool present) { controller->set_host_present(present); },
  });
  controller->apply_initial_marks();
  // Runs on whichever thread emits the event, unlike the close handler, which belongs to the GTK
  // thread.
  shell.add_listener("concurrency-mode-changed",
                     [controller](const json::json& payload) { controller->on_mode_event(json::dump(payload)); });
  shell.set_close_handler([controller] { controller->on_close_request(); });

  if (auto st = tray->item.start(); !st.ok()) {
    // Without a bus, setup still succeeds and the close handler set above stays in force.
    if (!st.error().no_bus) return err_text("cannot create the tray icon: " + st.error().text);
    log::warn(kLog, "托盘不可用 (没有会话总线: {})，关闭窗口将退出客户端", st.error().text);
  }
  return {};
}

}  // namespace orvanta::shell::tray
