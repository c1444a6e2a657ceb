// A shell that drops everything (counting the events), for benchmarks that only measure the
// dispatcher's side.
#pragma once

#include "platform/shell/shell_port.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace palisor::bench {

// Stands in for the window system by reporting success at once and doing nothing, so the time
// measured is the caller's own. Callbacks handed to it are discarded, never run: code that waits
// for a close handler, a popup's end or a task posted to the main thread would wait forever.
class NullShell final : public shell::ShellPort {
 public:
  void set_handlers(shell::ShellHandlers) override {}
  std::expected<void, std::string> emit(const std::string&, const shell::OrderedJson&,
                                        const std::optional<std::string>&) override {
    // Relaxed order is enough for a plain tally: calls from several threads are all counted, but
    // reading the number says nothing about other memory they wrote.
    emitted.fetch_add(1, std::memory_order_relaxed);
    return {};
  }
  std::expected<void, std::string> create_window(const shell::WindowSpec&) override { return {}; }
  void close_window(const std::string&) override {}
  std::vector<std::string> window_labels() const override { return {}; }
  void on_close_requested(const std::string&, std::function<bool()>) override {}
  std::expected<void, std::string> unminimize_window(const std::string&) override { return {}; }
  std::expected<void, std::string> show_window(const std::string&) override { return {}; }
  std::expected<void, std::string> focus_window(const std::string&) override { return {}; }
  void show_error_box(const std::string&, const std::string&) override {}
  std::expected<void, std::string> open_document(const std::string&) override { return {}; }
  // The interface wants a reference, so this returns a real member, valid as long as the shell
  // itself.
  shell::MenuFacility& menus() override { return menus_; }
  std::expected<void, std::string> install_app_menu(std::shared_ptr<const shell::AppMenu>) override { return {}; }
  // A success that holds a null pointer, meaning there was no menu to hand back.
  std::expected<std::shared_ptr<const shell::AppMenu>, std::string> remove_menu() override { return nullptr; }
  std::expected<void, std::string> popup_menu(const std::string&, const shell::MenuHandle&, std::int32_t, std::int32_t,
                                              std::function<void()>) override {
    return {};
  }
  void post_to_main(std::function<void()>) override {}
  // Returns immediately instead of blocking until exit is called.
  int run_event_loop() override { return 0; }
  void exit(int) override {}
  void restart() override {}
  bool restart_requested() const override { return false; }

  std::atomic<std::uint64_t> emitted{0};  // events dropped so far

 private:
  shell::MenuModel menus_;
};

}  // namespace palisor::bench
