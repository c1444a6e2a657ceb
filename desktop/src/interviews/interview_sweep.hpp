// The sweep of converted interview recordings that no interview refers to any more: a file
// "interview_<id>.wav" in the managed folder's "interviews" folder stays while an interview of
// either database with an audio path has that id (ASCII letter case ignored); any other such
// file is removed, and so is every staging file of a conversion whose writer is gone. Referenced
// is decided by the id in the file name, never by comparing path spellings. Files are listed and removed through the opened folder, links never followed.
// Takes one connection lock at a time (main, then demonstration) and none while it touches files.
#pragma once

#include "db/state.hpp"
#include "platform/fs/fs_ops.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace palisor::interviews {

// The number of files removed, or the failure's text (a refused `app_data_dir`, a refused
// connection or the engine's message while reading the referenced ids; then nothing is removed).
std::expected<std::int64_t, std::string> sweep_interview_wavs(db::DbState& state, const std::string& app_data_dir,
                                                              const std::filesystem::path& program_data_dir,
                                                              fs::FsOps& fs = fs::real_fs());

}  // namespace palisor::interviews
