// The update server's "latest.json": {"version","notes","platforms":{"<platform>":{"url","size",
// "signature"}}}, read strictly (one object, these members only, none twice, at most 1 MiB);
// "notes" may be null or left out. "signature" is the Base64 of the package's minisign signature
// file. Pure functions, any thread.
#pragma once

#include "core/semver.hpp"

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace palisor::updater {

inline constexpr std::size_t kMaxManifestBytes = 1048576;
// The largest package the download holds in memory.
inline constexpr std::uint64_t kMaxPackageBytes = 4294967296;
// The platform name of this build's packages.
inline constexpr std::string_view kUpdatePlatform = "linux-x86_64";

struct PlatformPackage {
  std::string url;
  std::uint64_t size = 0;
  std::string signature;  // the signature file's text, decoded from Base64
};

struct UpdateManifest {
  std::string version;
  Semver parsed_version;
  std::optional<std::string> notes;
  std::map<std::string, PlatformPackage> platforms;
};

// The manifest of a response body; the fault, for "update manifest is invalid: {}".
std::expected<UpdateManifest, std::string> parse_update_manifest(std::string_view body);

}  // namespace palisor::updater
