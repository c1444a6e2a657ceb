#include "app/second_launch.hpp"

#include "core/logging.hpp"
#include "core/panic.hpp"

namespace palisor {

namespace {

void log_no_window() { logging::info("palisor_lib", "second launch arrived before the first instance had a window"); }

}  // namespace

void focus_existing_window(const AppHandle& app, const std::vector<std::string>& args, const std::string& cwd) {
  (void)args;
  (void)cwd;
  const std::vector<std::string> windows = app.shell().window_labels();
  if (windows.empty()) return log_no_window();
  for (const std::string& label : windows) {
    (void)app.shell().unminimize_window(label);
    (void)app.shell().show_window(label);
    (void)app.shell().focus_window(label);
  }
}

void SecondLaunchRelay::arrived(std::vector<std::string> args, std::string cwd) {
  std::lock_guard lock(mutex_);
  if (!app_) {
    ++early_;
    return;
  }
  // The main thread is busy with start-up until its loop turns: a launch that finds no window
  // now must not focus the one start-up opens later.
  if (app_->shell().window_labels().empty()) {
    app_->shell().post_to_main(log_no_window);
    return;
  }
  app_->shell().post_to_main([app = *app_, args = std::move(args), cwd = std::move(cwd)] {
    run_guarded([&] { focus_existing_window(app, args, cwd); });
  });
}

void SecondLaunchRelay::connect(const AppHandle& app) {
  std::lock_guard lock(mutex_);
  app_ = std::make_shared<AppHandle>(app);
  for (; early_ > 0; --early_) app_->shell().post_to_main(log_no_window);
}

void SecondLaunchRelay::disconnect() {
  std::lock_guard lock(mutex_);
  app_.reset();
}

}  // namespace palisor
