// VoiceClipState: the managed state of voice clips received from the phone. Registered at
// start-up with no clips; its members join it when voice clips are built.
#pragma once

#include <string_view>

namespace palisor {

struct VoiceClipState {
  static constexpr std::string_view state_name = "VoiceClipState";
};

}  // namespace palisor
