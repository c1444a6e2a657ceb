// AudioSidecarState: the managed state of the voice program used for long-form transcription.
// Registered at start-up with no child program; its members join it when transcription is built.
#pragma once

#include <string_view>

namespace palisor {

struct AudioSidecarState {
  static constexpr std::string_view state_name = "AudioSidecarState";
};

}  // namespace palisor
