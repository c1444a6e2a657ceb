// PackStore: the managed state holding the loaded prompt pack. Registered at start-up with no
// pack loaded; its members join it when prompt packs are built.
#pragma once

#include <string_view>

namespace palisor {

struct PackStore {
  static constexpr std::string_view state_name = "PackStore";
};

}  // namespace palisor
