// LandedInbox: what the checkout reconciliation and the discards need of the landed bundles of
// the inbox, by data folder and token: whether the token's bundle folder is there, its manifest's
// digest (none when it cannot be read) and its removal with the staging folder. The inbox itself
// lives above the companion area (bundle_transfer); the program hands these in at start-up.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace palisor::companion {

struct LandedInbox {
  std::function<bool(const std::filesystem::path&, std::string_view)> is_landed;
  std::function<std::optional<std::string>(const std::filesystem::path&, std::string_view)> manifest_digest;
  std::function<std::expected<void, std::string>(const std::filesystem::path&, std::string_view)> remove;

  // Whether all three are set.
  bool complete() const { return is_landed && manifest_digest && remove; }
};

}  // namespace palisor::companion
