// The native dialogs behind the shell operations of a desktop window's page: the file chooser of
// dialog.open and dialog.save (GtkFileChooserNative, so a desktop portal is used where there is
// one), the message box of dialog.message (GtkMessageDialog) and the print dialog of
// webview.print (GtkPrintUnixDialog, then WebKit's print operation). None of them runs a nested
// loop: each is shown modal to its window and answers once, on the main thread, when it closes.
// Main thread only.
#pragma once

#include "platform/shell/gtk/gtk_shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <expected>
#include <functional>
#include <string>

namespace palisor::shell {

// Shows the dialog of `op` ("dialog.open", "dialog.save" or "dialog.message") over `parent` (may be
// null) as `args` describe it, and calls `done` once with what the user chose, in the form that
// ShellOperations::run takes as the answer: a path (a list of paths for an open dialog with
// `multiple`) or null; true for the OK button, false for Cancel or a closed box. With `seam` set
// the dialog is handed to it instead of being shown.
//   dialog.open:    `title`, `defaultPath` (the folder to start in, or a file in it), `directory`
//                   (folders instead of files), `multiple`, `filters` ([{"name", "extensions"}])
//   dialog.save:    `title`, `defaultPath` (the proposed file: its folder and name), `filters`
//   dialog.message: `title`, `message`, `kind` ("info", "warning" or "error"), `buttons` ("ok"
//                   or "okCancel")
void show_operation_dialog(const std::string& op, const std::string& window, GtkWindow* parent, const Json& args,
                           const std::function<void(ShownDialog)>& seam, std::function<void(Json answer)> done);

// The print dialog for the page of `view`; a choice prints the page with the chosen printer and
// settings. `done` gets the outcome once: success when printed or when the dialog was dismissed,
// WebKit's error text when printing failed.
void print_web_view(WebKitWebView* view, const std::string& window, GtkWindow* parent,
                    const std::function<void(ShownDialog)>& seam,
                    std::function<void(std::expected<void, std::string>)> done);

}  // namespace palisor::shell
