// The version marker "last-opened-by.json": the semantic version of the program that last opened
// the data folder, so that data a newer version has opened is never opened by an older one. Main
// thread, during start-up.
#pragma once

#include "core/semver.hpp"
#include "platform/fs/fs_ops.hpp"
#include "startup/startup_failure.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace palisor::startup {

inline constexpr std::string_view kVersionMarkerName = "last-opened-by.json";

// The marker's bytes for a version: {"version":"1.0.4"}.
std::string marker_text(const Semver& version);

// The version a marker's bytes hold: one JSON object whose single `version` member (further
// members are ignored) is a semantic version; nothing for anything else.
std::optional<Semver> parse_marker(std::string_view bytes);

// Refuses data last opened by a newer version (newerData) and a marker that cannot be read,
// parsed or written (versionMarker); otherwise writes the program's version when the marker is
// missing or differs. Answers the failure, if any.
std::optional<StartupFailure> check_version_marker(const std::filesystem::path& data_dir, const Semver& program_version,
                                                   fs::FsOps& files);

}  // namespace palisor::startup
