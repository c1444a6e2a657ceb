// The size, the seek and the read of read_recent_logs work on the descriptor that FsOps opened:
// they must see the file that was opened even when the sink renames it meanwhile, and FsOps has
// no operation on an open file's size or position.
#include "app/log_commands.hpp"

#include "core/app_handle.hpp"
#include "core/app_identity.hpp"
#include "core/log_file.hpp"
#include "db/snapshot_names.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <expected>
#include <filesystem>
#include <utility>

namespace palisor {
namespace {

using command::Answer;
using command::error_text;

// The log file's full path, or the failure text of the folder lookup.
std::expected<std::filesystem::path, std::string> log_file_location(const LogCommandsIo& io, const AppHandle& app) {
  auto folder = app_identity::app_log_dir(io.env);
  if (!folder) return std::unexpected(fmt::format("could not resolve log dir: {}", folder.error()));
  return *folder / logging::log_file_name(app.context().identity.product_name);
}

std::string errno_text(int error_number) { return fs::FsError::from_errno(error_number).message; }

// Text with every invalid UTF-8 sequence replaced by U+FFFD (the JSON writer's replacement).
std::string lossy_utf8(std::string_view bytes) {
  const std::string quoted = Json(std::string(bytes)).dump(-1, ' ', false, Json::error_handler_t::replace);
  return Json::parse(quoted).get<std::string>();
}

// The last kRecentLogBytes of the open file, read to its end as it is now.
std::expected<std::string, std::string> read_tail(const fs::File& file) {
  struct stat info {};
  if (::fstat(file.fd(), &info) != 0) return std::unexpected("could not stat log file: " + errno_text(errno));
  const auto size = static_cast<std::uint64_t>(info.st_size);
  std::string bytes;
  if (size > kRecentLogBytes) {
    if (::lseek(file.fd(), static_cast<off_t>(size - kRecentLogBytes), SEEK_SET) < 0) {
      return std::unexpected("seek failed: " + errno_text(errno));
    }
    bytes.reserve(kRecentLogBytes);
  } else {
    bytes.reserve(size);
  }
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(file.fd(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected("read failed: " + errno_text(errno));
    }
    if (got == 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(got));
  }
}

// Whole seconds since 1970 of a modification time, rounded down; nothing before 1970.
OrderedJson unix_seconds(std::chrono::system_clock::time_point when) {
  const auto since_epoch = when.time_since_epoch();
  if (since_epoch < std::chrono::system_clock::duration::zero()) return nullptr;
  return static_cast<std::uint64_t>(std::chrono::floor<std::chrono::seconds>(since_epoch).count());
}

}  // namespace

std::optional<std::string_view> log_header_prefix(std::string_view line) {
  if (line.empty() || line.front() != '[') return std::nullopt;
  int groups = 0;
  for (std::size_t i = 1; i < line.size(); ++i) {
    if (line[i] != ']') continue;
    if (++groups == 4) return line.substr(0, i + 1);
    // A group ended: the next one must open right here ("[" inside a group is plain text).
    if (i + 1 >= line.size() || line[i + 1] != '[') return std::nullopt;
    ++i;
  }
  return std::nullopt;
}

std::string log_record_headers(std::string_view text) {
  std::string out;
  bool first = true;
  for (;;) {
    const auto end = text.find('\n');
    if (auto header = log_header_prefix(text.substr(0, end))) {
      if (!first) out += '\n';
      out += *header;
      first = false;
    }
    if (end == std::string_view::npos) return out;
    text.remove_prefix(end + 1);
  }
}

std::vector<command::CommandSpec> log_commands(LogCommandsIo io) {
  std::vector<command::CommandSpec> list;

  list.push_back(command::make_command(
      "log_file_path", command::Mode::AtOnce,
      [io](AppHandle& app) -> command::TextOutcome<std::string> {
        auto path = log_file_location(io, app);
        if (!path) return error_text(std::move(path.error()));
        return db::path_display_text(*path);
      },
      command::App{}));

  list.push_back(command::make_command(
      "log_file_meta", command::Mode::AtOnce,
      [io](AppHandle& app) -> command::TextOutcome<OrderedJson> {
        auto path = log_file_location(io, app);
        if (!path) return error_text(std::move(path.error()));
        OrderedJson meta = OrderedJson::object();
        if (!io.fs.metadata(*path)) {
          meta["size_bytes"] = nullptr;
          meta["mtime_secs"] = nullptr;
          return meta;
        }
        auto again = io.fs.metadata(*path);
        if (!again) return error_text("could not stat log file: " + again.error().message);
        meta["size_bytes"] = again->size;
        meta["mtime_secs"] = unix_seconds(again->modified);
        return meta;
      },
      command::App{}));

  list.push_back(command::make_command(
      "read_recent_logs", command::Mode::AtOnce,
      [io](AppHandle& app) -> command::TextOutcome<std::string> {
        auto path = log_file_location(io, app);
        if (!path) return error_text(std::move(path.error()));
        if (!io.fs.metadata(*path)) return std::string();
        auto file = io.fs.open(*path, fs::OpenOptions{.read = true, .write = false, .create = false});
        if (!file) return error_text("could not open log file: " + file.error().message);
        auto bytes = read_tail(*file);
        if (!bytes) return error_text(std::move(bytes.error()));
        return log_record_headers(lossy_utf8(*bytes));
      },
      command::App{}));

  return list;
}

}  // namespace palisor
