/*
 * Builds the GTK dialogs for file choice, messages and printing, and turns the way each one ends
 * into one callback. Pending (files and messages) and Print hold that callback; the signal
 * handlers and the seam's answer function share them through shared_ptr, so the first ending
 * answers and later ones call nothing. The handlers are captureless lambdas, since GTK calls plain
 * C functions, and find the shared state through their data pointer. With a seam the dialog is
 * handed over instead of being shown here. Printing outlives its dialog: once started, WebKit's
 * "finished" signal gives the outcome.
 */
#include "platform/shell/gtk/gtk_dialogs.hpp"

#include <gtk/gtkunixprint.h>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace palisor::shell {
namespace {

// A missing key, a value that is not a string and an empty string all come back as "", so callers
// treat them alike.
std::string text_arg(const Json& args, const char* key) {
  if (!args.is_object()) return {};
  auto it = args.find(key);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Nothing but a JSON true counts: 1 or "true" gives false.
bool bool_arg(const Json& args, const char* key) {
  if (!args.is_object()) return false;
  auto it = args.find(key);
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

// One dialog's answer, given once whichever of its endings comes first.
struct Pending {
  std::function<void(Json)> done;
  bool answered = false;

  void finish(Json answer) {
    if (answered) return;
    // Set before the callback runs, so an ending that the callback itself sets off finds the
    // dialog already answered.
    answered = true;
    // Moved into a local so that whatever the callback captured is released when this call
    // returns, not when the last handler goes.
    auto call = std::move(done);
    call(std::move(answer));
  }
};

// Connects `handler` with a reference of `pending` that lives as long as the connection.
template <typename Handler>
void connect(gpointer object, const char* signal, Handler handler, const std::shared_ptr<Pending>& pending) {
  // The heap-allocated shared_ptr is the handler's data argument; GLib runs the second lambda when
  // the connection goes, which drops that reference.
  g_signal_connect_data(object, signal, G_CALLBACK(handler), new std::shared_ptr<Pending>(pending),
                        [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Pending>*>(data); },
                        GConnectFlags{});
}

// The reference is valid while the connection exists, as the connection owns the shared_ptr behind
// `data`.
Pending& held(gpointer data) { return **static_cast<std::shared_ptr<Pending>*>(data); }

void add_filters(GtkFileChooser* chooser, const Json& args) {
  if (!args.is_object()) return;
  auto filters = args.find("filters");
  if (filters == args.end() || !filters->is_array()) return;
  for (const Json& f : *filters) {
    // A filter without an extensions array is skipped, and the rest are still added.
    if (!f.is_object() || !f.contains("extensions") || !f.at("extensions").is_array()) continue;
    GtkFileFilter* filter = gtk_file_filter_new();
    const std::string name = text_arg(f, "name");
    if (!name.empty()) gtk_file_filter_set_name(filter, name.c_str());
    for (const Json& ext : f.at("extensions")) {
      if (!ext.is_string() || ext.get<std::string>().empty()) continue;
      // "png" becomes "*.png", while "*" stays as it is and matches every file name.
      const std::string pattern = ext.get<std::string>() == "*" ? "*" : "*." + ext.get<std::string>();
      gtk_file_filter_add_pattern(filter, pattern.c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
}

// The chooser's choice: a path, the list of paths of a multiple choice, or null.
Json chosen_files(GtkFileChooser* chooser, bool multiple) {
  if (multiple) {
    Json paths = Json::array();
    GSList* names = gtk_file_chooser_get_filenames(chooser);
    for (GSList* n = names; n != nullptr; n = n->next) {
      // Copied into a string because the list and its names are freed below.
      paths.push_back(std::string(static_cast<const char*>(n->data)));
    }
    g_slist_free_full(names, g_free);
    // An empty list is answered as null, the same answer as a cancelled dialog.
    return paths.empty() ? Json(nullptr) : paths;
  }
  gchar* name = gtk_file_chooser_get_filename(chooser);
  if (name == nullptr) return nullptr;  // nothing local was chosen
  Json path = std::string(name);
  g_free(name);
  return path;
}

void show_file_chooser(const std::string& op, const std::string& window, GtkWindow* parent, const Json& args,
                       const std::function<void(ShownDialog)>& seam, const std::shared_ptr<Pending>& pending) {
  const bool save = op == "dialog.save";
  // A save dialog names one file, so "directory" and "multiple" are ignored for it.
  const bool folders = !save && bool_arg(args, "directory");
  const bool multiple = !save && bool_arg(args, "multiple");
  const GtkFileChooserAction action = save      ? GTK_FILE_CHOOSER_ACTION_SAVE
                                      : folders ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                : GTK_FILE_CHOOSER_ACTION_OPEN;
  std::string title = text_arg(args, "title");
  if (title.empty()) title = save ? "Save" : (folders ? "Choose a folder" : "Open");
  GtkFileChooserNative* native =
      gtk_file_chooser_native_new(title.c_str(), parent, action, save ? "_Save" : "_Open", "_Cancel");
  auto* chooser = GTK_FILE_CHOOSER(native);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
  gtk_file_chooser_set_select_multiple(chooser, multiple ? TRUE : FALSE);
  gtk_file_chooser_set_local_only(chooser, TRUE);
  if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  add_filters(chooser, args);
  if (const std::string start = text_arg(args, "defaultPath"); !start.empty()) {
    // An existing folder is opened as it is. For a save, any other path is split: "/home/a/x.txt"
    // gives the folder "/home/a" and the suggested name "x.txt". For an open, the path is selected
    // as a file.
    if (g_file_test(start.c_str(), G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(chooser, start.c_str());
    } else if (save) {
      gchar* folder = g_path_get_dirname(start.c_str());
      gchar* name = g_path_get_basename(start.c_str());
      // A bare "x.txt" has the folder name ".", so a relative path sets the name and leaves the
      // folder to GTK.
      if (g_path_is_absolute(start.c_str())) gtk_file_chooser_set_current_folder(chooser, folder);
      gtk_file_chooser_set_current_name(chooser, name);
      g_free(folder);
      g_free(name);
    } else {
      gtk_file_chooser_set_filename(chooser, start.c_str());
    }
  }
  // The response ends it; the native dialog is ours until then.
  g_object_set_data(G_OBJECT(native), "palisor-multiple", GINT_TO_POINTER(multiple ? 1 : 0));
  // The handler cannot capture `multiple`, which is why it travels as data on the dialog object.
  connect(native, "response",
          +[](GtkNativeDialog* dialog, gint response, gpointer data) {
            const bool many = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(dialog), "palisor-multiple")) != 0;
            Json answer = response == GTK_RESPONSE_ACCEPT ? chosen_files(GTK_FILE_CHOOSER(dialog), many) : Json(nullptr);
            held(data).finish(std::move(answer));
            // Drops the reference that gtk_file_chooser_native_new gave; the answer was read from
            // the dialog before this.
            g_object_unref(dialog);
          },
          pending);
  if (seam) {
    seam(ShownDialog{op, window, native, [native, pending](const Json& answer) {
                       // Once answered, the dialog has been released, so this check must come
                       // before `native` is used.
                       if (pending->answered) return;
                       pending->finish(answer);
                       g_object_unref(native);
                     }});
    return;
  }
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

void show_message_box(const std::string& window, GtkWindow* parent, const Json& args,
                      const std::function<void(ShownDialog)>& seam, const std::shared_ptr<Pending>& pending) {
  const std::string kind = text_arg(args, "kind");
  // An unknown or missing kind shows as information.
  const GtkMessageType type = kind == "error" ? GTK_MESSAGE_ERROR : kind == "warning" ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO;
  const GtkButtonsType buttons = text_arg(args, "buttons") == "okCancel" ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK;
  // The message is passed through "%s" because GTK takes this argument as a printf format.
  GtkWidget* dialog = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                             type, buttons, "%s", text_arg(args, "message").c_str());
  const std::string title = text_arg(args, "title");
  gtk_window_set_title(GTK_WINDOW(dialog), title.empty() ? "Palisor" : title.c_str());
  connect(dialog, "response",
          +[](GtkDialog* box, gint response, gpointer data) {
            // Must come before the destroy: that emits "destroy", whose handler answers false.
            // With OK pressed, true is given first and the later false is ignored.
            held(data).finish(response == GTK_RESPONSE_OK);
            gtk_widget_destroy(GTK_WIDGET(box));
          },
          pending);
  // Gone with its window, or closed any other way: not confirmed.
  connect(dialog, "destroy", +[](GtkWidget*, gpointer data) { held(data).finish(false); }, pending);
  if (seam) {
    seam(ShownDialog{"dialog.message", window, dialog, [dialog, pending](const Json& answer) {
                       // `dialog` is a plain pointer, and every ending that destroys it also
                       // answers, so `answered` tells whether it may still be used.
                       if (pending->answered) return;
                       pending->finish(answer);
                       gtk_widget_destroy(dialog);
                     }});
    return;
  }
  gtk_widget_show(dialog);
}

// One print: the operation, its dialog and the first failure WebKit reported.
struct Print {
  // Owned: the destructor drops the reference, so a Print must have its operation set before it
  // can be destroyed.
  WebKitPrintOperation* operation = nullptr;
  std::function<void(std::expected<void, std::string>)> done;
  // Kept until "finished", which turns it into the error outcome.
  std::optional<std::string> failure;
  bool printing = false;     // handed to WebKit; its "finished" ends it
  bool dialog_gone = false;  // the print dialog was destroyed
  bool ended = false;
  std::vector<gulong> handlers;  // on the operation, dropped when it finished

  ~Print() { g_object_unref(operation); }

  // Gives the outcome once, in the same way as Pending::finish: flag first, then the callback
  // moved out and called.
  void end(std::expected<void, std::string> outcome) {
    if (ended) return;
    ended = true;
    auto call = std::move(done);
    call(std::move(outcome));
  }
};

using PrintRef = std::shared_ptr<Print>;

PrintRef& print_of(gpointer data) { return *static_cast<PrintRef*>(data); }

template <typename Handler>
gulong connect_print(gpointer object, const char* signal, Handler handler, const PrintRef& print) {
  // The handler id is returned so that start_print can disconnect its handlers later; the dialog's
  // handlers go with the dialog.
  return g_signal_connect_data(object, signal, G_CALLBACK(handler), new PrintRef(print),
                               [](gpointer data, GClosure*) { delete static_cast<PrintRef*>(data); }, GConnectFlags{});
}

// Prints with `settings` and `setup` (the page setup may be null); the print's end answers.
void start_print(const PrintRef& print, GtkPrintSettings* settings, GtkPageSetup* setup) {
  // Set before the caller destroys the dialog; otherwise the "destroy" handler would report an end
  // without error while the print is still running.
  print->printing = true;
  webkit_print_operation_set_print_settings(print->operation, settings);
  if (setup != nullptr) webkit_print_operation_set_page_setup(print->operation, setup);
  print->handlers.push_back(connect_print(
      print->operation, "failed",
      +[](WebKitPrintOperation*, GError* error, gpointer data) {
        Print& p = *print_of(data);
        // The first failure is kept, as a later one may just follow from it.
        if (!p.failure) p.failure = error != nullptr ? error->message : "the page could not be printed";
      },
      print));
  print->handlers.push_back(connect_print(
      print->operation, "finished",
      +[](WebKitPrintOperation* operation, gpointer data) {
        // A copy, not a reference: disconnecting below deletes the PrintRef that `data` points to,
        // and the print must last until this handler returns.
        const PrintRef keep = print_of(data);
        if (keep->failure) {
          keep->end(std::unexpected(*keep->failure));
        } else {
          keep->end({});
        }
        // The handlers hold the print, which holds the operation: let both go.
        for (gulong id : keep->handlers) g_signal_handler_disconnect(operation, id);
        // The ids are no longer valid after the disconnects, so none is kept.
        keep->handlers.clear();
      },
      print));
  // From here the operation's handlers keep the print alive, and the print keeps the operation,
  // even when the dialog and its references are gone.
  webkit_print_operation_print(print->operation);
}

// The settings of the file printer writing a PDF to `path`.
GtkPrintSettings* print_to_file_settings(const std::string& path) {
  // The caller owns the returned settings and must unref them.
  GtkPrintSettings* settings = gtk_print_settings_new();
  gtk_print_settings_set_printer(settings, "Print to File");
  gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
  if (gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr)) {
    gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_URI, uri);
    g_free(uri);
  }
  return settings;
}

}  // namespace

void show_operation_dialog(const std::string& op, const std::string& window, GtkWindow* parent, const Json& args,
                           const std::function<void(ShownDialog)>& seam, std::function<void(Json answer)> done) {
  // Shared by every handler and the seam's function, so it lives until the last of them is
  // dropped.
  auto pending = std::make_shared<Pending>();
  pending->done = std::move(done);
  // Any operation other than "dialog.message" opens a file chooser, and there any name but
  // "dialog.save" means opening.
  if (op == "dialog.message") return show_message_box(window, parent, args, seam, pending);
  show_file_chooser(op, window, parent, args, seam, pending);
}

void print_web_view(WebKitWebView* view, const std::string& window, GtkWindow* parent,
                    const std::function<void(ShownDialog)>& seam,
                    std::function<void(std::expected<void, std::string>)> done) {
  auto print = std::make_shared<Print>();
  // The new reference belongs to `print`, whose destructor releases it.
  print->operation = webkit_print_operation_new(view);
  print->done = std::move(done);
  GtkWidget* dialog = gtk_print_unix_dialog_new(nullptr, parent);
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  gtk_print_unix_dialog_set_embed_page_setup(GTK_PRINT_UNIX_DIALOG(dialog), TRUE);
  gtk_print_unix_dialog_set_manual_capabilities(
      GTK_PRINT_UNIX_DIALOG(dialog),
      GtkPrintCapabilities(GTK_PRINT_CAPABILITY_NUMBER_UP | GTK_PRINT_CAPABILITY_NUMBER_UP_LAYOUT |
                           GTK_PRINT_CAPABILITY_PAGE_SET | GTK_PRINT_CAPABILITY_REVERSE | GTK_PRINT_CAPABILITY_COPIES |
                           GTK_PRINT_CAPABILITY_COLLATE | GTK_PRINT_CAPABILITY_SCALE));
  connect_print(
      dialog, "response",
      +[](GtkDialog* box, gint response, gpointer data) {
        // Destroying the dialog below deletes the handler's own PrintRef, so a copy holds the
        // print until the end.
        const PrintRef keep = print_of(data);
        auto* unix_dialog = GTK_PRINT_UNIX_DIALOG(box);
        GtkPrinter* printer = gtk_print_unix_dialog_get_selected_printer(unix_dialog);
        // Without OK and a selected printer no print starts, and the destroy below then ends the
        // operation with nothing printed.
        if (response == GTK_RESPONSE_OK && printer != nullptr) {
          GtkPrintSettings* settings = gtk_print_unix_dialog_get_settings(unix_dialog);
          gtk_print_settings_set_printer(settings, gtk_printer_get_name(printer));
          start_print(keep, settings, gtk_print_unix_dialog_get_page_setup(unix_dialog));
          // get_settings returned a new reference, which is dropped here; the page setup is
          // borrowed from the dialog and must not be unreffed.
          g_object_unref(settings);
        }
        // Comes after start_print, which still uses the dialog's page setup and sets the flag that
        // the "destroy" handler checks.
        gtk_widget_destroy(GTK_WIDGET(box));
      },
      print);
  // Closed without a choice, or gone with its window: nothing printed.
  connect_print(
      dialog, "destroy",
      +[](GtkWidget*, gpointer data) {
        Print& p = *print_of(data);
        p.dialog_gone = true;
        // When a print has started, its "finished" signal gives the outcome, so this stays silent.
        if (!p.printing) p.end({});
      },
      print);
  if (seam) {
    seam(ShownDialog{"webview.print", window, dialog, [dialog, print](const Json& answer) {
                       // The dialog may have been destroyed by the user or with its parent window;
                       // the pointer must not be used after that.
                       if (print->dialog_gone) return;
                       // A non-empty string is the path of the PDF to write; any other answer just
                       // closes the dialog, which ends the operation without printing.
                       if (answer.is_string() && !answer.get<std::string>().empty()) {
                         GtkPrintSettings* settings = print_to_file_settings(answer.get<std::string>());
                         start_print(print, settings, nullptr);
                         g_object_unref(settings);
                       }
                       gtk_widget_destroy(dialog);
                     }});
    return;
  }
  gtk_widget_show(dialog);
}

}  // namespace palisor::shell
