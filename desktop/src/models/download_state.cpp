#include "models/download_state.hpp"

namespace palisor::models {

bool is_cancel_requested(Poisonable<bool>& cancel_requested) {
  auto flag = cancel_requested.lock();
  return flag && **flag;
}

void DownloadState::refuse_queued() const {
  // The calls waiting for the lock first, then the one waiting for the checkpoint (which holds
  // the lock's permit and lets it go here).
  (void)download_lock->cancel_waiting();
  (void)checkpoint_lock->cancel_waiting();
}

CancelOnStop::CancelOnStop(std::stop_token stop, std::shared_ptr<Poisonable<bool>> flag)
    : callback_(std::move(stop), SetFlag{std::move(flag)}) {}

void CancelOnStop::SetFlag::operator()() const {
  if (auto value = flag->lock()) **value = true;
}

}  // namespace palisor::models
