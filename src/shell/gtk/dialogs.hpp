#pragma once
// Native dialogs for the page: a message box and a file or folder picker. Neither blocks the
// GTK loop; the answer arrives through the callback.
#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <vector>

#include "shell/operations.hpp"

namespace orvanta::shell {

// done(true) when OK was chosen.
void show_message_dialog(GtkWindow* parent, const MessageDialogSpec& options, std::function<void(bool)> done);

// done(paths): empty when cancelled.
void show_open_dialog(GtkWindow* parent, const OpenDialogSpec& options, std::function<void(std::vector<std::string>)> done);

}  // namespace orvanta::shell
