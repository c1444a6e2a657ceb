#include "models/download_state.hpp"

namespace palisor::models {

bool is_cancel_requested(Poisonable<bool>& cancel_requested) {
  auto flag = cancel_requested.lock();
  return flag && **flag;
}

}  // namespace palisor::models
