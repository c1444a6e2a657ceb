// Semantic versions ("1.0.4", "2.0.0-beta.1+build.7"): strict parsing and a total order.
// Values are plain data; safe from any thread.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace palisor {

struct Semver {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers after "-"
  std::vector<std::string> build;        // dot-separated identifiers after "+"

  // Parses MAJOR.MINOR.PATCH[-PRE][+BUILD]; the error says what is wrong.
  static std::expected<Semver, std::string> parse(std::string_view text);
  // The version written back: "1.0.4-rc.1+abc".
  std::string to_string() const;

  // Orders by major, minor, patch, then pre-release (a version with one is below the same version
  // without), then build metadata (none below some; identifiers compared like pre-release ones).
  friend std::strong_ordering operator<=>(const Semver& a, const Semver& b);
  friend bool operator==(const Semver& a, const Semver& b) { return (a <=> b) == std::strong_ordering::equal; }
};

}  // namespace palisor
