#include "startup/recovery_copy.hpp"

#include "core/logging.hpp"
#include "db/snapshot_names.hpp"
#include "platform/fs/remove_tree.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <array>
#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

namespace palisor::startup {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kRecoveryCopyLogTarget = "palisor_lib::db::recovery_copy";
constexpr std::string_view kStagingPrefix = ".staging-";
constexpr std::size_t kCopyChunk = 65'536;

// Deletes the staging folders that earlier runs left behind; failures are logged and skipped.
void sweep_staging_leftovers(const stdfs::path& recovery_folder, fs::FsOps& files) {
  auto names = files.list_folder(recovery_folder);
  if (!names) return;
  for (const std::string& name : *names) {
    if (!name.starts_with(kStagingPrefix)) continue;
    const stdfs::path path = recovery_folder / name;
    if (auto gone = fs::remove_tree(path, files); !gone) {
      logging::warn(kRecoveryCopyLogTarget, "could not sweep {}: {}", db::path_display_text(path), gone.error().message);
    }
  }
}

// ".staging-<pid>-<nanoseconds since 1970>" (0 nanoseconds for a clock before 1970).
std::string staging_name(const clock::Clock& clock) {
  const auto since_epoch = clock.now_utc().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return fmt::format("{}{}-{}", kStagingPrefix, process_id_text(), nanos < 0 ? 0 : nanos);
}

// Copies `source` to the new file `target` (0600, never over an existing one, links not followed).
std::expected<void, std::string> copy_file(const stdfs::path& source, const stdfs::path& target, fs::FsOps& files) {
  auto failed = [&source](const fs::FsError& error) {
    return std::unexpected(fmt::format("Cannot copy {}: {}", db::path_display_text(source), error.message));
  };
  fs::OpenOptions read_only;
  read_only.read = true;
  read_only.write = false;
  read_only.create = false;
  read_only.follow_links = false;
  read_only.non_blocking = true;
  auto in = files.open(source, read_only);
  if (!in) return failed(in.error());
  fs::OpenOptions create;
  create.exclusive = true;
  create.follow_links = false;
  auto out = files.open(target, create);
  if (!out) return failed(out.error());
  std::vector<char> buffer(kCopyChunk);
  for (std::uint64_t offset = 0;;) {
    auto read = files.read_at(*in, offset, std::span<char>(buffer));
    if (!read) return failed(read.error());
    if (*read == 0) break;
    if (auto written = files.write_all(*out, std::string_view(buffer.data(), *read)); !written) {
      return failed(written.error());
    }
    offset += *read;
  }
  if (auto closed = files.close(*out); !closed) return failed(closed.error());
  return {};
}

// Reopens a copy and flushes it to disk.
std::expected<void, std::string> sync_copy(const stdfs::path& copy, fs::FsOps& files) {
  auto failed = [&copy](const fs::FsError& error) {
    return std::unexpected(fmt::format("Cannot sync {}: {}", db::path_display_text(copy), error.message));
  };
  fs::OpenOptions read_write;
  read_write.read = true;
  read_write.create = false;
  read_write.follow_links = false;
  auto file = files.open(copy, read_write);
  if (!file) return failed(file.error());
  if (auto synced = files.sync_file(*file); !synced) return failed(synced.error());
  if (auto closed = files.close(*file); !closed) return failed(closed.error());
  return {};
}

// The current UTC stamp from SQLite's clock, as the snapshots name theirs.
std::expected<std::string, std::string> current_stamp() {
  sqlite3* handle = nullptr;
  const int rc = sqlite3_open_v2(":memory:", &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    std::string text = handle != nullptr ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
    sqlite3_close(handle);
    return std::unexpected(std::move(text));
  }
  auto stamp = db::snapshot_stamp(handle, 0);
  sqlite3_close(handle);
  return stamp;
}

// The staged steps: copy list, copies, stamp, name and publication.
std::expected<stdfs::path, std::string> fill_and_publish(const stdfs::path& database, const stdfs::path& recovery_folder,
                                                         const stdfs::path& staging, fs::FsOps& files) {
  if (database.filename().empty()) return std::unexpected(std::string("database path has no file name"));
  std::vector<stdfs::path> sources{database};
  for (std::string_view suffix : {"-wal", "-shm", "-journal"}) {
    stdfs::path sibling = database;
    sibling += std::string(suffix);
    if (files.link_metadata(sibling)) sources.push_back(std::move(sibling));
  }
  for (const stdfs::path& source : sources) {
    const stdfs::path copy = staging / source.filename();
    if (auto copied = copy_file(source, copy, files); !copied) return std::unexpected(std::move(copied.error()));
    if (auto synced = sync_copy(copy, files); !synced) return std::unexpected(std::move(synced.error()));
  }
  auto stamp = current_stamp();
  if (!stamp) return std::unexpected(std::move(stamp.error()));
  stdfs::path published = recovery_folder / ("damaged-" + *stamp);
  for (std::uint64_t counter = 1; files.link_metadata(published); ++counter) {
    published = recovery_folder / fmt::format("damaged-{}-{}", *stamp, counter);
  }
  if (auto renamed = files.rename(staging, published); !renamed) {
    return std::unexpected(fmt::format("Cannot publish recovery copy: {}", renamed.error().message));
  }
  (void)files.sync_folder(recovery_folder);  // the copies themselves are already on disk
  return published;
}

}  // namespace

std::expected<stdfs::path, std::string> make_recovery_copy(const stdfs::path& database, const stdfs::path& recovery_folder,
                                                           const IoPorts& io) {
  fs::FsOps& files = io.fs;
  if (!files.metadata(database)) return recovery_folder;
  if (auto created = files.create_folders(recovery_folder); !created) {
    return std::unexpected(
        fmt::format("Cannot create {}: {}", db::path_display_text(recovery_folder), created.error().message));
  }
  sweep_staging_leftovers(recovery_folder, files);
  const stdfs::path staging = recovery_folder / staging_name(io.clock);
  if (auto created = files.create_folders(staging); !created) {
    return std::unexpected(fmt::format("Cannot create staging dir: {}", created.error().message));
  }
  auto published = fill_and_publish(database, recovery_folder, staging, files);
  if (!published) {
    if (auto gone = fs::remove_tree(staging, files); !gone && gone.error().error_number() != ENOENT) {
      logging::warn(kRecoveryCopyLogTarget, "could not remove recovery staging dir {}: {}", db::path_display_text(staging),
                    gone.error().message);
    }
  }
  return published;
}

}  // namespace palisor::startup
