#pragma once
// Native dialogs for the page: a message box and a file or folder picker. Neither blocks the
// GTK loop; the answer arrives through the callback.
#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <vector>

namespace orvanta::shell {

struct MessageDialogSpec {
  std::string message;  // plain text, never markup
  std::string title;
  std::string kind = "info";  // "info", "warning", "error"
  bool ok_cancel = false;
  std::string ok_label;      // empty: "OK"
  std::string cancel_label;  // empty: "Cancel"
};
// done(true) when OK was chosen.
void show_message_dialog(GtkWindow* parent, const MessageDialogSpec& options, std::function<void(bool)> done);

struct OpenDialogSpec {
  std::string title;
  bool directory = false;
  bool multiple = false;
  std::string default_path;
};
// done(paths): empty when cancelled.
void show_open_dialog(GtkWindow* parent, const OpenDialogSpec& options, std::function<void(std::vector<std::string>)> done);

}  // namespace orvanta::shell
