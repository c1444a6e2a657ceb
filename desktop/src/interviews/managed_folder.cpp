/*
 * Compares a folder argument with the managed folder by resolved path and words the refusal. A
 * path that cannot be resolved counts as no match.
 */
#include "interviews/managed_folder.hpp"

#include "core/json.hpp"

#include <fmt/format.h>

#include <system_error>

namespace palisor::interviews {

namespace stdfs = std::filesystem;

std::string refused_app_data_dir(std::string_view app_data_dir) {
  return fmt::format("refusing appDataDir {} outside the program's managed data folder; nothing was changed",
                     write_json(Json(std::string(app_data_dir))));
}

bool names_managed_folder(const stdfs::path& app_data_dir, const stdfs::path& program_data_dir) {
  if (!app_data_dir.is_absolute()) return false;
  std::error_code error;
  const stdfs::path data = stdfs::canonical(program_data_dir, error);
  if (error) return false;
  const stdfs::path managed = data / "palisor-data";
  stdfs::path given = stdfs::weakly_canonical(app_data_dir, error);
  if (error) return false;
  // A path ending in a separator has an empty last component and would not equal managed;
  // /d/palisor-data/ becomes /d/palisor-data.
  if (!given.has_filename()) given = given.parent_path();  // a trailing separator
  return given == managed;
}

}  // namespace palisor::interviews
