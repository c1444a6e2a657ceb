// LogFile: the program's log sink. One file "<product>.log" in the log folder, one record a line,
// rotated before a write would take it past the size limit: the oldest rotated files are deleted
// until `keep_rotated` remain, the file is renamed "<product>_YYYY-MM-DD_HH-MM-SS.log" (UTC) and
// a new one is started. write() may be called from any thread and never throws; a record that
// cannot be written is dropped (there is nowhere to report it).
#pragma once

#include "core/logging.hpp"
#include "platform/clock/clock.hpp"
#include "platform/fs/fs_ops.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace palisor::logging {

struct LogFileOptions {
  std::filesystem::path folder;
  std::string product_name;             // the file is "<product_name>.log"
  std::uint64_t max_bytes = 5242880;    // a write never takes a non-empty file past this
  std::size_t keep_rotated = 4;         // rotated files left before the current one is renamed
};

// The current file's name: "<product>.log".
std::string log_file_name(std::string_view product_name);
// A rotated file's name: "<product>_YYYY-MM-DD_HH-MM-SS.log" for the UTC time `when`.
std::string rotated_log_name(std::string_view product_name, std::chrono::system_clock::time_point when);

class LogFile final : public Sink {
 public:
  // Creates the folder if needed and opens (appends to) the current file.
  static std::expected<std::shared_ptr<LogFile>, fs::FsError> open(fs::FsOps& fs, const clock::Clock& clock,
                                                                  LogFileOptions options);

  void write(const Record& record) override;
  // The current file's full path.
  std::filesystem::path path() const;

  LogFile(fs::FsOps& fs, const clock::Clock& clock, LogFileOptions options);  // use open()

 private:
  std::optional<fs::FsError> open_current();
  void rotate();
  std::filesystem::path next_rotated_path();

  fs::FsOps& fs_;
  const clock::Clock& clock_;
  const LogFileOptions options_;
  std::mutex mutex_;        // one writer at a time; guards the members below
  fs::File file_;           // closed when the last open failed; reopened on the next write
  std::uint64_t size_ = 0;  // bytes in the current file
};

}  // namespace palisor::logging
