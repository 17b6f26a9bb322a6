#pragma once
// The tray icon and its menu, on the desktop's indicator library (libayatana-appindicator3,
// or libappindicator3), opened at run time. Without either the client runs without a tray.
#include <memory>

#include "core/shell.hpp"
#include "shell/context.hpp"
#include "util/result.hpp"

namespace orvanta::shell {

class GtkShell;

namespace tray {
// Builds the tray (set-up step 17). Gives an error only when building a menu item, the menu or
// the icon fails; a missing indicator library is logged and is not an error.
Status<std::string> setup(core::AppHandle app, GtkShell& shell);
}  // namespace tray

}  // namespace orvanta::shell
