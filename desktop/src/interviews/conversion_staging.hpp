// The staging files of interview audio conversion: ".interview_<id>.wav.<pid>.<n>.tmp" in the
// interviews folder, which the converter writes and a successful run renames to the recording's
// name. A conversion holds its staging name while the file may exist; a staging file whose writer
// is gone (its process ended, or this process holds no such name) is a leftover of an interrupted
// run, removed at start-up and by the sweep. Any thread; files are touched only through an open
// folder, links never followed.
#pragma once

#include "core/temp_siblings.hpp"
#include "platform/fs/fs_ops.hpp"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace palisor::interviews {

// Claims the next staging name for the recording "interview_<id>.wav".
ClaimedTempName claim_conversion_staging(std::string_view recording_name);

// Whether `name` is a staging name of a conversion (a valid id included).
bool is_conversion_staging_name(std::string_view name);

// Removes the staging files in the open interviews folder whose writer is gone (regular files
// only); answers how many went.
std::int64_t remove_conversion_leftovers(fs::FsOps& fs, fs::File& folder);

// The start-up clean-up: the same removal in "palisor-data/interviews" of the data folder, when
// that is a real folder all the way down; anything that cannot be read is left as it is.
void remove_conversion_leftovers_at_start(const std::filesystem::path& data_dir, fs::FsOps& fs = fs::real_fs());

}  // namespace palisor::interviews
