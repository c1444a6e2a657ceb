// AudioDownloadState: the managed state of the running voice-model download. Registered at
// start-up with no download; its members join it when voice-model downloads are built.
#pragma once

#include <string_view>

namespace palisor {

struct AudioDownloadState {
  static constexpr std::string_view state_name = "AudioDownloadState";
};

}  // namespace palisor
