#include "interviews/managed_folder.hpp"

#include <fmt/format.h>

#include <system_error>

namespace palisor::interviews {

namespace stdfs = std::filesystem;

std::string escaped_quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string refused_app_data_dir(std::string_view app_data_dir) {
  return fmt::format("refusing appDataDir {} outside the program's managed data folder; nothing was changed",
                     escaped_quoted(app_data_dir));
}

bool names_managed_folder(const stdfs::path& app_data_dir, const stdfs::path& program_data_dir) {
  if (!app_data_dir.is_absolute()) return false;
  std::error_code error;
  const stdfs::path data = stdfs::canonical(program_data_dir, error);
  if (error) return false;
  const stdfs::path managed = data / "palisor-data";
  stdfs::path given = stdfs::weakly_canonical(app_data_dir, error);
  if (error) return false;
  if (!given.has_filename()) given = given.parent_path();  // a trailing separator
  return given == managed;
}

}  // namespace palisor::interviews
