/*
 * Turns the raw path of a page's request into an operation name and carries that operation out.
 * The manifest's admit comes first; dialogs and printing then finish in a callback, while other
 * operations finish at once. The answer is formed by ShellOperations::run, from the dialog's
 * choice or through the effects handed to it.
 */
#include "platform/shell/gtk/shell_operation_route.hpp"

#include "platform/shell/gtk/gtk_dialogs.hpp"

namespace palisor::shell {

std::optional<std::expected<std::string, std::string>> shell_operation_of(const char* path) {
  if (path == nullptr || !std::string_view(path).starts_with(kShellOperationPath)) return std::nullopt;
  std::optional<std::string> op = percent_decode(std::string_view(path).substr(kShellOperationPath.size()));
  // Checked after decoding, so an escaped slash is caught too: "/shell/a%2Fb" becomes "a/b" and is
  // refused. The nullopt above says the path belongs to no shell operation; this error says it
  // does, but with an unusable name.
  if (!op || op->empty() || op->find('\0') != std::string::npos || op->find('/') != std::string::npos) {
    return std::unexpected(std::string("the address names no shell operation"));
  }
  return std::move(*op);
}

std::expected<void, std::string> open_with_default_handler(const std::string& uri) {
  GError* error = nullptr;
  if (g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) return {};
  std::string text = error != nullptr ? error->message : "the system has no handler for it";
  g_clear_error(&error);
  return std::unexpected(text);
}

// The print effect stays unset here; run() fills it in once the print dialog has ended.
ShellEffects ShellOperationRoute::effects() const {
  ShellEffects effects;
  effects.open_url = [](const std::string& url) { return open_with_default_handler(url); };
  effects.create_window = host_.create_window;
  return effects;
}

void ShellOperationRoute::run(const std::string& op, const std::string& window, const Json& args, Done done) {
  // A refused page sees no dialog: the manifest decides first, with run()'s own texts.
  if (auto admitted = host_.ops->admit(op, window); !admitted) return done(std::unexpected(admitted.error()));
  // Weak, so that a dialog still open does not keep the route and its host functions alive.
  std::weak_ptr<ShellOperationRoute> weak = weak_from_this();

  if (op == "dialog.open" || op == "dialog.save" || op == "dialog.message") {
    show_operation_dialog(op, window, host_.toplevel(window), args, host_.answer_dialog,
                          [weak, op, window, args, done](Json answer) {
                            auto self = weak.lock();
                            if (!self) return;
                            done(self->host_.ops->run(op, window, args, &answer, self->effects()));
                          });
    return;
  }
  if (op == "webview.print") {
    WebKitWebView* view = host_.web_view(window);
    if (view == nullptr) return done(std::unexpected(std::string("shell operation webview.print failed: the window is gone")));
    print_web_view(view, window, host_.toplevel(window), host_.answer_dialog,
                   [weak, op, window, args, done](std::expected<void, std::string> outcome) {
                     auto self = weak.lock();
                     if (!self) return;
                     ShellEffects effects = self->effects();
                     // Printing is over by now, so this effect starts nothing: it replays the
                     // outcome, and run() builds the page's answer from it as for other
                     // operations.
                     effects.print = [outcome](const std::string&) { return outcome; };
                     done(self->host_.ops->run(op, window, args, nullptr, effects));
                   });
    return;
  }
  done(host_.ops->run(op, window, args, nullptr, effects()));
}

}  // namespace palisor::shell
