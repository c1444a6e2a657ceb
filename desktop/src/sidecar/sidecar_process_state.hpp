// SidecarProcessState: the managed state of the inference program (its child process, run
// state, cool-down and request queue). Registered first at start-up with no child program;
// the supervisor's members join it when the inference sidecar is built.
#pragma once

#include <string_view>

namespace palisor {

struct SidecarProcessState {
  static constexpr std::string_view state_name = "SidecarProcessState";
};

}  // namespace palisor
