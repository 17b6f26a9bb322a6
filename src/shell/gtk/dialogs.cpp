/*
 * Shows a GTK message box or file chooser and passes the user's answer to a callback. With
 * automation active, its hooks supply the answer before the call returns and no dialog is made.
 * Otherwise the callback moves into a heap-held std::function shared by the response handler and
 * the closure's destroy notify. The handler empties it before calling, so whichever runs first
 * answers and the other finds nothing to call.
 */
#include "shell/gtk/dialogs.hpp"

#include "shell/automation.hpp"

namespace orvanta::shell {

void show_message_dialog(GtkWindow* parent, const MessageDialogSpec& options, std::function<void(bool)> done) {
  if (auto* hooks = automation::active()) {
    done(hooks->answer_dialog(options.title, options.message, options.kind, options.ok_cancel ? "OkCancel" : "Ok"));
    return;
  }
  // A kind other than "warning" or "error" shows as information.
  GtkMessageType type = GTK_MESSAGE_INFO;
  if (options.kind == "warning") type = GTK_MESSAGE_WARNING;
  else if (options.kind == "error") type = GTK_MESSAGE_ERROR;
  // "%s": the text is shown as it is, never read as a format or as markup.
  GtkWidget* dialog = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
                                             GTK_BUTTONS_NONE, "%s", options.message.c_str());
  if (!options.title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), options.title.c_str());
  if (options.ok_cancel) {
    gtk_dialog_add_button(GTK_DIALOG(dialog), options.cancel_label.c_str(), GTK_RESPONSE_CANCEL);
  }
  gtk_dialog_add_button(GTK_DIALOG(dialog), options.ok_label.c_str(), GTK_RESPONSE_OK);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);

  // Outlives this function, which returns while the dialog is still open; the closure's destroy
  // notify deletes it.
  auto* cb = new std::function<void(bool)>(std::move(done));
  g_signal_connect_data(
      dialog, "response",
      G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
        auto* f = static_cast<std::function<void(bool)>*>(data);
        if (*f) {
          // Emptied before the call, since destroying the dialog below releases the closure, whose
          // notify would otherwise answer a second time with false.
          auto fn = std::move(*f);
          *f = nullptr;
          // Cancel, Escape and closing the window all arrive as other responses, so they count as
          // false.
          fn(response == GTK_RESPONSE_OK);
        }
        gtk_widget_destroy(GTK_WIDGET(d));
      }),
      cb,
      [](gpointer data, GClosure*) {
        auto* f = static_cast<std::function<void(bool)>*>(data);
        if (*f) (*f)(false);  // destroyed without an answer
        delete f;
      },
      GConnectFlags(0));
  gtk_widget_show(dialog);
}

void show_open_dialog(GtkWindow* parent, const OpenDialogSpec& options,
                      std::function<void(std::vector<std::string>)> done) {
  if (auto* hooks = automation::active()) {
    done(hooks->answer_open_dialog(options.title, options.directory));
    return;
  }
  const GtkFileChooserAction action =
      options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  // A null title or button label leaves GTK's own default in place.
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(options.title.empty() ? nullptr : options.title.c_str(), parent, action, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), options.multiple ? TRUE : FALSE);
  if (!options.default_path.empty()) {
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), options.default_path.c_str());
  }
  auto* cb = new std::function<void(std::vector<std::string>)>(std::move(done));
  g_signal_connect_data(
      chooser, "response",
      G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
        auto* f = static_cast<std::function<void(std::vector<std::string>)>*>(data);
        std::vector<std::string> chosen;
        // On any other response the list stays empty, which the callback reads as cancelled.
        if (response == GTK_RESPONSE_ACCEPT) {
          GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
          // The caller owns both the list and its strings, so each name is copied, then freed,
          // before the list itself goes.
          for (GSList* it = files; it; it = it->next) {
            chosen.emplace_back(static_cast<char*>(it->data));
            g_free(it->data);
          }
          g_slist_free(files);
        }
        if (*f) {
          auto fn = std::move(*f);
          *f = nullptr;
          fn(std::move(chosen));
        }
        g_object_unref(d);  // the reference taken at creation
      }),
      cb,
      [](gpointer data, GClosure*) {
        auto* f = static_cast<std::function<void(std::vector<std::string>)>*>(data);
        // Still set only if the chooser went away without a response.
        if (*f) (*f)({});
        delete f;
      },
      GConnectFlags(0));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace orvanta::shell
