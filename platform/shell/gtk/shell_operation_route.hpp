// The shell's own operations as a desktop window's page calls them: POST
// ipc://localhost/shell/<op> with a JSON object of arguments (web/palisor.js `shellOp`), taken,
// like commands, only from our own pages; the calling window is the one whose web view sent the
// request. Each goes through the same ShellOperations::run and permission manifest as the
// headless shell's `shell_op` lines: a refused operation is answered at once, before any dialog;
// a dialog's choice becomes run()'s answer (so chosen paths enter the file-system scope as they do
// there); shell.open hands the URL to the system's default handler; webview.print shows the print
// dialog. Main thread only.
#pragma once

#include "platform/shell/gtk/gtk_shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace palisor::shell {

// The path prefix of the route; a command's name is one path segment and never holds "/".
inline constexpr std::string_view kShellOperationPath = "/shell/";

// The operation named by the raw path of an ipc request ("/shell/dialog.open"), or none when the
// path is not the route's; an empty or undecodable name is an error text.
std::optional<std::expected<std::string, std::string>> shell_operation_of(const char* path);

// Hands a URI to the system's default handler of its scheme; the error is the system's text.
std::expected<void, std::string> open_with_default_handler(const std::string& uri);

class ShellOperationRoute : public std::enable_shared_from_this<ShellOperationRoute> {
 public:
  // What the route needs of the shell around it; every function is called on the main thread.
  struct Host {
    const ShellOperations* ops = nullptr;
    std::function<void(ShownDialog)> answer_dialog;  // the tests' seam, or empty
    std::function<GtkWindow*(const std::string& label)> toplevel;     // null when the window is gone
    std::function<WebKitWebView*(const std::string& label)> web_view;  // null when the window is gone
    std::function<std::expected<void, std::string>(const WindowSpec&)> create_window;
  };

  using Done = std::function<void(std::expected<OrderedJson, std::string>)>;

  explicit ShellOperationRoute(Host host) : host_(std::move(host)) {}

  // Runs `op` for a page of `window`; `done` gets the answer once, at once or when the dialog the
  // operation shows has closed (not at all when the shell is gone by then).
  void run(const std::string& op, const std::string& window, const Json& args, Done done);

 private:
  ShellEffects effects() const;

  Host host_;
};

}  // namespace palisor::shell
