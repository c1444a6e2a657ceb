// GtkShell: the ShellPort of a desktop session, on GTK 3 with one WebKitGTK web view a window.
// Pages come from the scheme "palisor" (the embedded assets, registered secure), commands from
// "ipc" (POST ipc://localhost/<command> with a JSON or raw body, taken only from our own pages and
// answered in the response; the body's buffers are wiped, and a JSON body is read by the headless
// shell's strict line reader and refused in its words; POST ipc://localhost/shell/<op> for the shell's own operations,
// shell_operation_route), files of the asset scope from "asset" (with Range requests). Events
// reach a page through the function its client script (web/palisor.js) installs. A top-level
// navigation away from palisor://localhost is refused, and the web process runs in WebKit's
// sandbox. Build it and turn its loop on the main thread; the ShellPort notes say which calls may
// come from other threads. It lives in the module "palisor-gtk-shell.so", which the program loads
// only for a window and reaches through platform/shell/gtk_shell_module.
#pragma once

#include "platform/shell/shell_operations.hpp"
#include "platform/shell/shell_port.hpp"

#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace palisor::shell {

// A dialog that a page's shell operation asked for, built by the shell and not shown (tests).
struct ShownDialog {
  std::string op;          // "dialog.open", "dialog.save", "dialog.message" or "webview.print"
  std::string window;      // the calling window's label
  void* dialog = nullptr;  // GtkFileChooserNative*, GtkMessageDialog* or GtkPrintUnixDialog*
  // What the user did, once, on the main thread, now or later: the answer as a dialog gives it
  // (a path, a list of paths, true or false, null for a dismissal); for webview.print null (the
  // print dialog dismissed) or the path of a PDF file to print the page into.
  std::function<void(const Json& answer)> answer;
};

struct GtkShellOptions {
  // WebKit's mock microphone and camera in place of the machine's devices (tests).
  bool mock_capture_devices = false;
  // Called in place of showing a dialog, which it answers instead of a person (tests).
  std::function<void(ShownDialog)> answer_dialog;
};

// Whether a GTK display can be opened (DISPLAY or WAYLAND_DISPLAY names one that answers).
bool gtk_display_available();

class GtkShell final : public ShellPort {
 public:
  // Initialises GTK on the calling thread, which becomes the main thread; throws
  // std::runtime_error when no display can be opened. `services` carry the page server, the asset
  // scope and the Base64 codec of raw bodies.
  explicit GtkShell(ShellServices services, GtkShellOptions options = {});
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  void set_handlers(ShellHandlers handlers) override;
  // Runs the page's event function in each target window; events for windows that are gone are
  // dropped. Fails once the event loop has ended.
  std::expected<void, std::string> emit(const std::string& event, const OrderedJson& payload,
                                        const std::optional<std::string>& target = std::nullopt) override;
  std::expected<void, std::string> create_window(const WindowSpec& window) override;
  void close_window(const std::string& label) override;
  std::vector<std::string> window_labels() const override;
  void on_close_requested(const std::string& label, std::function<bool()> may_close) override;
  std::expected<void, std::string> unminimize_window(const std::string& label) override;
  std::expected<void, std::string> show_window(const std::string& label) override;
  // Presents the window: raised and given the focus.
  std::expected<void, std::string> focus_window(const std::string& label) override;
  // A modal GTK message dialog; returns when it is dismissed.
  void show_error_box(const std::string& title, const std::string& text) override;
  std::expected<void, std::string> open_document(const std::string& path) override;
  // The application menu is drawn as a GtkMenuBar above each window's web view and drawn again
  // after each change of the model; labels show "&&" as "&" and take "&x" as the access key,
  // "CmdOrCtrl" shows as Control. The entries' shortcuts are bound in every window (a later one
  // too) while the menu is installed, rebound after each change; an entry that cannot be chosen
  // (disabled, or in a disabled submenu) has none, and standard items leave their keys to the web
  // view. remove_menu() takes the bars off; popups and shortcuts still work.
  MenuFacility& menus() override;
  std::expected<void, std::string> install_app_menu(std::shared_ptr<const AppMenu> menu) override;
  std::expected<std::shared_ptr<const AppMenu>, std::string> remove_menu() override;
  // A GtkMenu at (x, y) physical pixels over the web view (divided by the window's scale
  // factor); closed runs after a choice's event, or on a dismissal ("deactivate"). One at a time.
  std::expected<void, std::string> popup_menu(const std::string& window, const MenuHandle& submenu, std::int32_t x,
                                              std::int32_t y, std::function<void()> closed) override;
  void post_to_main(std::function<void()> fn) override;
  int run_event_loop() override;
  void exit(int code) override;
  void restart() override;
  bool restart_requested() const override;
  bool shows_webviews() const override { return true; }
  void with_webview(const std::string& label, WebViewTask task) override;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace palisor::shell
