// The guarded removal of interview audio files whose rows are gone. The audio of an interview is
// "interview_{id}.wav" in the folder "palisor-data/interviews" of the data folder, shared by the
// main and the demonstration database: a file goes only when no interview with audio in either
// database still claims its id, and only inside real folders, reached through open folder handles
// from the data folder down (no final link followed at any level), so a link put in place of a
// folder between the checks and the removal cannot redirect it. Called on the caller's thread,
// with no connection lock held.
#pragma once

#include "db/state.hpp"
#include "platform/fs/fs_ops.hpp"
#include "platform/fs/known_folders.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace palisor::interviews {

// Whether an id may name an audio file: not empty, ASCII letters, digits and "-" only.
bool is_removable_audio_id(std::string_view id);

// Whether two ids name the same audio file: equal length and equal bytes once ASCII A-Z are folded
// to a-z on both sides.
bool audio_ids_match(std::string_view a, std::string_view b);

// Whether the path's own entry (a final link not followed) is a folder; false when it cannot be read.
bool is_real_directory(const std::filesystem::path& path, fs::FsOps& files = fs::real_fs());

// The folder "palisor-data/interviews" of the data folder held open, reached from the data folder
// down with no final link followed; none when any of the three is not a real folder.
std::optional<fs::File> open_interview_folder(fs::FsOps& files, const std::filesystem::path& data_dir);

// Removes the audio files of these ids that no interview with an audio path claims in either
// database (locks the main connection, then the demonstration one, only for those two reads).
// Never fails: every problem is a warning under palisor_lib::db::interviews, and a check that
// fails before the removals removes nothing. An empty list does nothing at all.
void delete_student_interviews(db::DbState& state, const std::vector<std::string>& ids,
                               fs::FsOps& files = fs::real_fs(),
                               const fs::EnvLookup& env = fs::process_environment());

}  // namespace palisor::interviews
