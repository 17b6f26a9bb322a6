#pragma once
// The tray icon and its menu: a StatusNotifierItem of our own on the session bus. Without a
// tray host on the bus, closing the window quits the client.
#include "core/shell.hpp"
#include "util/result.hpp"

namespace orvanta::shell {

class GtkShell;

namespace tray {
// Builds the tray (during set-up, before the close handling) and takes over the close requests
// of window "main". Gives an error only when the item or its menu cannot be exported; a missing
// session bus is logged and the client runs without a tray.
Status<std::string> setup(core::AppHandle app, GtkShell& shell);
}  // namespace tray

}  // namespace orvanta::shell
