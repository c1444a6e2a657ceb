#include "menu/title_menu.hpp"

#include "menu/app_menu.hpp"
#include "startup/title_menus.hpp"

#include <algorithm>
#include <atomic>
#include <array>
#include <future>
#include <memory>
#include <utility>

namespace palisor::menu {

namespace {

using PopupOutcome = std::expected<void, std::string>;

// The one end of a popup: the first outcome given wins.
class PopupEnd {
 public:
  void finish(PopupOutcome outcome) {
    if (!done_.exchange(true)) promise_.set_value(std::move(outcome));
  }
  std::future<PopupOutcome> future() { return promise_.get_future(); }

 private:
  std::atomic<bool> done_{false};
  std::promise<PopupOutcome> promise_;
};

// Held by every function handed to the shell: when the last of them is dropped without having
// ended the popup (the event loop is gone), the popup ends with that failure.
struct PopupGuard {
  explicit PopupGuard(std::shared_ptr<PopupEnd> popup_end) : end(std::move(popup_end)) {}
  PopupGuard(const PopupGuard&) = delete;
  PopupGuard& operator=(const PopupGuard&) = delete;
  std::shared_ptr<PopupEnd> end;
  ~PopupGuard() { end->finish(std::unexpected(std::string("title menu: the event loop ended before the popup closed"))); }
};

// On the main thread: checks the calling window and shows the popup.
void show_on_main(const AppHandle& app, const std::shared_ptr<PopupGuard>& guard, const std::string& window,
                  const shell::MenuHandle& submenu, std::int32_t x, std::int32_t y) {
  const std::vector<std::string> open = app.shell().window_labels();
  if (std::find(open.begin(), open.end(), window) == open.end()) {
    return guard->end->finish(std::unexpected(std::string("title menu: the calling window is not open")));
  }
  auto shown = app.shell().popup_menu(window, submenu, x, y, [guard] { guard->end->finish({}); });
  if (!shown) guard->end->finish(std::unexpected(std::move(shown.error())));
}

command::TextOutcome<void> show_title_menu(const AppHandle& app, const std::string& window, const std::string& name,
                                           std::int32_t x, std::int32_t y) {
  const std::optional<std::string_view> id = title_submenu_id(name);
  if (!id) return command::error_text("unknown title menu: " + name);
  auto titles = app.try_state<startup::TitleMenus>();
  if (!titles) return command::error_text("title menus exist only on Windows");
  const auto& entries = titles->menu->entries;
  auto found = std::find_if(entries.begin(), entries.end(), [&](const shell::MenuHandle& e) { return e->id() == *id; });
  if (found == entries.end() || (*found)->kind() != shell::MenuEntryKind::Submenu) {
    return command::error_text("title menu " + name + " was not built");
  }
  auto end = std::make_shared<PopupEnd>();
  std::future<PopupOutcome> outcome = end->future();
  {
    auto guard = std::make_shared<PopupGuard>(end);
    app.shell().post_to_main([app, guard, window, submenu = *found, x, y] { show_on_main(app, guard, window, submenu, x, y); });
  }
  return outcome.get();
}

}  // namespace

std::optional<std::string_view> title_submenu_id(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kTitles = {{
      {"file", ids::kFileMenu},
      {"edit", ids::kEditMenu},
      {"view", ids::kViewMenu},
      {"help", ids::kHelpMenu},
  }};
  for (const auto& [title, id] : kTitles) {
    if (name == title) return id;
  }
  return std::nullopt;
}

std::vector<command::CommandSpec> title_menu_commands() {
  std::vector<command::CommandSpec> commands;
  // The popup is waited for on the blocking pool, never on a worker.
  commands.push_back(command::make_command(
      "show_title_menu", command::Mode::TaskBlocking,
      [](std::string window, std::string name, std::int32_t x, std::int32_t y, AppHandle app) {
        return show_title_menu(app, window, name, x, y);
      },
      command::CallingWindow{}, command::Text{"name"}, command::Integer<std::int32_t>{"x"},
      command::Integer<std::int32_t>{"y"}, command::App{}));
  return commands;
}

}  // namespace palisor::menu
