// The integrity record of a voice-model export (".palisor-integrity.json" inside the export
// folder): what the catalogue expects, its writer, the check that stands in for re-hashing the
// files, and the move of a checked staged export into place. Also the texts of moving a checked
// single file into place. Synchronous file-system calls through FsOps; any thread.
#pragma once

#include "core/owned_folder.hpp"
#include "platform/fs/fs_ops.hpp"
#include "voice/voice_model_catalogue.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace palisor::voice {

inline constexpr std::string_view kIntegrityRecordName = ".palisor-integrity.json";

struct IntegrityArtifact {
  std::string filename;  // the name inside the export folder
  std::uint64_t size_bytes = 0;
  std::string sha256;
  bool operator==(const IntegrityArtifact&) const = default;
};

struct ParakeetIntegrity {
  std::string revision;
  std::vector<IntegrityArtifact> artifacts;
  bool operator==(const ParakeetIntegrity&) const = default;
};

// The names of the files a model's download puts into its folder (its staging folder, and the
// final folder of a model that is one): each artifact under the last part of its name and, for a
// model that is a folder, its integrity record. Nothing else there is the download's.
owned_folder::OwnNames model_folder_names(const VoiceModelSpec& entry);

// The catalogue's export entry ("parakeet-tdt-v2-int8").
const VoiceModelSpec& parakeet_entry();

// The record the entry expects: its revision, and per file its last name component, size and digest.
ParakeetIntegrity expected_parakeet_integrity(const VoiceModelSpec& entry = parakeet_entry());

// The record as the writer lays it out: two-space indented JSON, no final line feed.
std::string parakeet_integrity_text(const ParakeetIntegrity& record);

// Writes the expected record (never one measured from the folder) to folder/record name, 0600,
// replacing any content, and flushes it: "write Parakeet integrity marker: {}".
std::expected<void, std::string> write_parakeet_integrity(const std::filesystem::path& folder,
                                                          const VoiceModelSpec& entry = parakeet_entry(),
                                                          fs::FsOps& files = fs::real_fs());

// True when the folder's record reads (an object in any key order, other keys ignored, or the
// array of its values; likewise each artifact), equals the expected record exactly and every
// file of the entry has its catalogue size. A record over 1 MiB is refused unread. Never fails
// and never hashes.
bool verify_parakeet_export(const std::filesystem::path& folder, const VoiceModelSpec& entry = parakeet_entry(),
                            fs::FsOps& files = fs::real_fs());

// Checks the staged export, removes the final folder of an earlier download when it holds only
// the model's own files (model_folder_names), renames the staged folder there and flushes the
// parent folder. A final folder holding anything else, or a link or anything but a folder at the
// final path, is left whole with a Warn line, and the publish is refused with "remove incomplete
// Parakeet export: {}" saying what was found where.
std::expected<void, std::string> publish_parakeet_export(const std::filesystem::path& staged,
                                                         const std::filesystem::path& final_folder,
                                                         const VoiceModelSpec& entry = parakeet_entry(),
                                                         fs::FsOps& files = fs::real_fs());

// Moves a checked single file onto its target: creates the target's folder (0700, with parents),
// removes a regular file standing there, renames, flushes the folder. "create model directory:
// {}", "remove invalid model artifact: {}" (also for a link or folder at the target, left with a
// Warn line), "publish verified model artifact: {}".
std::expected<void, std::string> publish_model_file(const std::filesystem::path& staged,
                                                    const std::filesystem::path& target,
                                                    fs::FsOps& files = fs::real_fs());

}  // namespace palisor::voice
