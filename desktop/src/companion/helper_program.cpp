/*
 * Tells whether the helper can be started, first from the file's metadata before a start, then
 * from the error number once the system has refused one; both ways end in the same two texts.
 */
#include "companion/helper_program.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <system_error>

namespace palisor::companion {
namespace {

std::string not_found(const std::filesystem::path& program) {
  return "BLE helper binary not found at: " + program.string();
}

std::string not_executable(const std::filesystem::path& program, std::string_view why) {
  return fmt::format("BLE helper binary cannot be executed at: {} ({})", program.string(), why);
}

}  // namespace

std::optional<std::string> helper_program_problem(const std::filesystem::path& program) {
  namespace stdfs = std::filesystem;
  std::error_code error;
  const stdfs::file_status status = stdfs::status(program, error);
  if (error || !stdfs::exists(status)) return not_found(program);
  if (!stdfs::is_regular_file(status)) return not_executable(program, "not a regular file");
  constexpr stdfs::perms kAnyExecute = stdfs::perms::owner_exec | stdfs::perms::group_exec | stdfs::perms::others_exec;
  // One execute bit of any class is enough, even one that does not apply to this user. Such a file
  // passes here, and the start's EACCES is then worded by refused_helper_text.
  if ((status.permissions() & kAnyExecute) == stdfs::perms::none) {
    return not_executable(program, "no execute permission");
  }
  return std::nullopt;
}

std::optional<std::string> refused_helper_text(const std::filesystem::path& program, int error_number,
                                               std::string_view system_text) {
  // ENOTDIR means a parent in the path is no folder, so the program cannot be there. Errors
  // outside the list, such as ENOMEM, do not blame the file.
  switch (error_number) {
    case ENOENT:
    case ENOTDIR: return not_found(program);
    case EACCES:
    case EPERM:
    case ENOEXEC:
    case EISDIR:
    case ELOOP:
    case ELIBBAD: return not_executable(program, system_text);
    default: return std::nullopt;
  }
}

}  // namespace palisor::companion
