// The relocation state "relocation-state.json" in the application data folder: what the web
// front end asked the launch gate to remember about updates and this copy of the program. Its
// reader never fails (a missing or damaged file is the all-default record) and its writer
// replaces the file durably. Plain functions without shared state; callers serialise the
// read-modify-write cycles (the commands run one at a time on the main thread).
#pragma once

#include "platform/fs/fs_ops.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace palisor::launch_gate {

inline constexpr std::string_view kRelocationStateFile = "relocation-state.json";

// The file's record, fields in the order they are written.
struct RelocationState {
  bool first_launch_asked = false;              // "firstLaunchAsked"
  bool ask_on_launch = false;                   // "askOnLaunch"
  std::optional<std::string> pending_update;    // "pendingUpdate"
  std::optional<std::string> launch_skipped_for;  // "launchSkippedFor"
  std::optional<std::string> open_blocked_for;  // "openBlockedFor"
  bool old_copy_note_shown = false;             // "oldCopyNoteShown"
  bool operator==(const RelocationState&) const = default;
};

// The record the bytes hold: one JSON object, missing keys at their defaults, unknown keys
// skipped; a key given twice, a value of the wrong type or anything but white space after the
// object answers why the file is unreadable.
std::expected<RelocationState, std::string> parse_relocation_state(std::string_view bytes);

// The file's text: one compact JSON object with all six keys in record order, absent texts as null.
std::string serialize_relocation_state(const RelocationState& state);

// The record in `folder`'s file; the all-default record when the file is missing or unreadable.
RelocationState load_relocation_state(const std::filesystem::path& folder, fs::FsOps& fs = fs::real_fs());

// Replaces `folder`'s file with the record through write_file_durably; creates no folder.
fs::FsResult<void> save_relocation_state(const RelocationState& state, const std::filesystem::path& folder,
                                         fs::FsOps& fs = fs::real_fs());

// The canonical text of a semantic version (equal to the input for a valid one), or
// "not a version: {text}".
std::expected<std::string, std::string> normalize_version(std::string_view text);

}  // namespace palisor::launch_gate
