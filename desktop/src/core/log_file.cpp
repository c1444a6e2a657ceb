// The log file sink and its rotation.
#include "core/log_file.hpp"

#include "core/owned_folder.hpp"

#include <fmt/format.h>

#include <cerrno>

#include <algorithm>
#include <charconv>

namespace palisor::logging {
namespace {

// A rotated file of this product: "<product>_" + 19-character stamp + optional "_<n>" + ".log".
// Answers its sort key (stamp, n), or nothing for any other name.
std::optional<std::pair<std::string, unsigned>> rotated_key(std::string_view name, std::string_view product) {
  const std::string prefix = std::string(product) + "_";
  if (!name.starts_with(prefix) || !name.ends_with(".log")) return std::nullopt;
  std::string_view rest = name.substr(prefix.size(), name.size() - prefix.size() - 4);
  if (rest.size() < 19) return std::nullopt;
  const std::string_view stamp = rest.substr(0, 19);
  // YYYY-MM-DD_HH-MM-SS
  for (std::size_t i = 0; i < stamp.size(); ++i) {
    const char c = stamp[i];
    const bool separator = i == 4 || i == 7 || i == 13 || i == 16;
    if (i == 10 ? c != '_' : separator ? c != '-' : (c < '0' || c > '9')) return std::nullopt;
  }
  rest.remove_prefix(19);
  unsigned n = 0;
  if (!rest.empty()) {
    if (rest.size() < 2 || rest[0] != '_') return std::nullopt;
    const auto digits = rest.substr(1);
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (error != std::errc() || end != digits.data() + digits.size() || n == 0) return std::nullopt;
  }
  return std::make_pair(std::string(stamp), n);
}

}  // namespace

std::string log_file_name(std::string_view product_name) { return fmt::format("{}.log", product_name); }

std::string rotated_log_name(std::string_view product_name, std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto day = floor<days>(when);
  const year_month_day date{day};
  const hh_mm_ss t{floor<seconds>(when - day)};
  return fmt::format("{}_{:04}-{:02}-{:02}_{:02}-{:02}-{:02}.log", product_name, static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), t.hours().count(),
                     t.minutes().count(), t.seconds().count());
}

LogFile::LogFile(fs::FsOps& fs, const clock::Clock& clock, LogFileOptions options)
    : fs_(fs), clock_(clock), options_(std::move(options)) {}

std::expected<std::shared_ptr<LogFile>, fs::FsError> LogFile::open(fs::FsOps& fs, const clock::Clock& clock,
                                                                  LogFileOptions options) {
  if (auto made = fs.create_folders(options.folder); !made) return std::unexpected(made.error());
  auto sink = std::make_shared<LogFile>(fs, clock, std::move(options));
  std::lock_guard lock(sink->mutex_);
  if (auto error = sink->open_current()) return std::unexpected(*error);
  return sink;
}

std::filesystem::path LogFile::path() const { return options_.folder / log_file_name(options_.product_name); }

std::optional<fs::FsError> LogFile::open_current() {
  // A link in place of the log file would send the records wherever it points.
  auto file = fs_.open(path(), fs::OpenOptions{.write = true, .create = true, .append = true, .follow_links = false,
                                               .mode = 0600});
  if (!file && file.error().error_number() == ELOOP) {
    return fs::FsError{file.error().code, path().string() + " is a symbolic link, which is not followed"};
  }
  if (!file) return file.error();
  auto meta = fs_.metadata(path());
  if (!meta) return meta.error();
  file_ = std::move(*file);
  size_ = meta->size;
  return std::nullopt;
}

std::filesystem::path LogFile::next_rotated_path() {
  // Two rotations in one second would share a stamp: the later one takes "_1", "_2", ...
  const std::string base = rotated_log_name(options_.product_name, clock_.now_utc());
  std::filesystem::path candidate = options_.folder / base;
  for (unsigned n = 1;; ++n) {
    auto taken = fs_.exists(candidate);
    if (taken && !*taken) return candidate;
    if (!taken || n > 1000) return {};  // cannot tell what is free: do not risk overwriting
    candidate = options_.folder / fmt::format("{}_{}.log", base.substr(0, base.size() - 4), n);
  }
}

void LogFile::rotate() {
  // Delete the oldest rotated files until `keep_rotated` remain, through the open folder and only
  // regular files (a link of such a name stays; the sink has no log of its own to say so).
  auto folder = owned_folder::open_holding_folder(fs_, options_.folder);
  if (auto names = folder ? fs_.list_open_folder(*folder) : std::unexpected(folder.error())) {
    std::vector<std::pair<std::pair<std::string, unsigned>, std::string>> rotated;
    for (const auto& name : *names) {
      if (auto key = rotated_key(name, options_.product_name)) rotated.emplace_back(std::move(*key), name);
    }
    std::sort(rotated.begin(), rotated.end());
    for (std::size_t i = 0; i + options_.keep_rotated < rotated.size(); ++i) {
      (void)owned_folder::remove_own_file_at(fs_, *folder, rotated[i].second);
    }
  }
  const std::filesystem::path target = next_rotated_path();
  if (target.empty()) return;
  if (!fs_.rename(path(), target)) return;  // keep writing to the current file; retried next write
  (void)fs_.close(file_);
  size_ = 0;  // write() starts the new current file
}

void LogFile::write(const Record& record) {
  try {
    std::string line = format_record(record);
    line += '\n';
    std::lock_guard lock(mutex_);
    if (size_ > 0 && size_ + line.size() > options_.max_bytes) rotate();
    if (!file_.is_open() && open_current()) return;
    if (fs_.write_all(file_, line)) {
      size_ += line.size();
    } else if (auto meta = fs_.metadata(path())) {
      size_ = meta->size;  // a partial write may have landed
    }
  } catch (...) {
    // Out of memory while formatting: the record is dropped.
  }
}

}  // namespace palisor::logging
