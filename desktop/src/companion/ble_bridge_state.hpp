// BleBridgeState: the managed state of the companion bridge (its command channel, session and
// pairing). Registered at start-up with no command channel; its members join it when the
// companion bridge is built.
#pragma once

#include <string_view>

namespace palisor {

struct BleBridgeState {
  static constexpr std::string_view state_name = "BleBridgeState";
};

}  // namespace palisor
