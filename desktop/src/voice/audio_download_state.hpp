// AudioDownloadState: the managed state of the voice-model download run. Registered at start-up
// with no run; `active_cancel` holds the running run's cancel flag, exactly while a run is
// active. Any thread; the lock is held only for a check or an assignment.
#pragma once

#include "core/poisonable.hpp"

#include <memory>
#include <mutex>
#include <string_view>

namespace palisor {

struct AudioDownloadState {
  static constexpr std::string_view state_name = "AudioDownloadState";

  std::mutex lock;  // guards active_cancel
  // The running run's flag (each run makes its own); empty between runs. The flag has the type
  // the downloads' waits read, so the run hands it to them as it is.
  std::shared_ptr<Poisonable<bool>> active_cancel;
};

}  // namespace palisor
