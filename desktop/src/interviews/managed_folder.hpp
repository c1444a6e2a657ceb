// The check on an `appDataDir` argument: it must name the managed data folder, "palisor-data"
// inside the program's own data folder, compared after resolving both. The last component is
// not resolved on the managed side, so a link in place of "palisor-data" never passes.
// Pure file-system reads; any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace palisor::interviews {

// Whether `app_data_dir` (absolute) resolves to "palisor-data" inside `program_data_dir`.
bool names_managed_folder(const std::filesystem::path& app_data_dir, const std::filesystem::path& program_data_dir);

// The refusal of an `appDataDir` that is not the managed folder.
std::string refused_app_data_dir(std::string_view app_data_dir);

}  // namespace palisor::interviews
