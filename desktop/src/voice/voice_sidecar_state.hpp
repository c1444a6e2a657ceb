// VoiceSidecarState: the managed state of the voice program used for dictation and voice clips.
// Registered at start-up with no child program; its members join it when dictation is built.
#pragma once

#include <string_view>

namespace palisor {

struct VoiceSidecarState {
  static constexpr std::string_view state_name = "VoiceSidecarState";
};

}  // namespace palisor
