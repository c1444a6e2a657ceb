// PendingUpdate: the managed state of the update found by the last check and the package
// downloaded for installation at exit. Registered at start-up empty (nothing found, nothing
// downloaded); its members join it when the update check is built.
#pragma once

#include <string_view>

namespace palisor {

struct PendingUpdate {
  static constexpr std::string_view state_name = "PendingUpdate";
};

}  // namespace palisor
