// DownloadState: the managed state of the one running model download. Registered at start-up
// with no download running; its members join it when model downloads are built.
#pragma once

#include <string_view>

namespace palisor {

struct DownloadState {
  static constexpr std::string_view state_name = "DownloadState";
};

}  // namespace palisor
