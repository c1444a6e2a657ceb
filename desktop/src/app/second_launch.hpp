// The running copy's side of a second launch: the callback of the single-instance facility,
// which brings the program's windows to the front, and the relay that carries a handover from
// the facility's listener thread to the main thread. The second launch's arguments and working
// directory are read by nobody and never logged.
#pragma once

#include "core/app_handle.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace palisor {

// Main thread: un-minimises, shows and focuses every open window, ignoring each failed request;
// with no window open writes the Info record and changes nothing.
void focus_existing_window(const AppHandle& app, const std::vector<std::string>& args, const std::string& cwd);

// Carries handovers to the main thread once the application exists. One that arrives while
// start-up runs (before connect(), or before a window is open) is not remembered for the window
// made later: on the main thread it writes the Info record only.
class SecondLaunchRelay {
 public:
  // Listener thread: one acknowledged handover.
  void arrived(std::vector<std::string> args, std::string cwd);
  // From now on handovers go to `app`'s main thread; those that came before are delivered as
  // having found no window.
  void connect(const AppHandle& app);
  // Drops the application (the program is ending).
  void disconnect();

 private:
  std::mutex mutex_;
  std::shared_ptr<AppHandle> app_;
  int early_ = 0;  // handovers that came before connect()
};

}  // namespace palisor
