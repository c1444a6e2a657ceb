/*
 * Copies a database file and the journal files beside it into a staging folder, flushes each copy,
 * and gives the folder its final name by a rename once everything in it is complete.
 * make_recovery_copy drives the steps and fill_and_publish does the copying; on a failure the
 * staging folder is removed again. The staging folder is created, filled, renamed and removed
 * through the recovery folder's open handle. The copying, the sweep and the clean-up depend on one
 * list of journal suffixes, so that what is copied is also recognised as the program's own when it
 * has to be deleted.
 */
#include "startup/recovery_copy.hpp"

#include "core/logging.hpp"
#include "core/owned_folder.hpp"
#include "db/snapshot_names.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string_view>
#include <vector>

namespace palisor::startup {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kRecoveryCopyLogTarget = "palisor_lib::db::recovery_copy";
constexpr std::string_view kStagingPrefix = ".staging-";
// Bounds the memory used whatever the size of the database. With full reads, a file of 150,000
// bytes is read at offsets 0, 65,536 and 131,072, and a fourth read of 0 bytes ends the copy.
constexpr std::size_t kCopyChunk = 65'536;
// Decides both which files are copied and which names count as the program's own. A journal file
// copied without its suffix here would not match the names handed to the removal of a staging
// folder.
constexpr std::array<std::string_view, 3> kJournalSuffixes{"-wal", "-shm", "-journal"};

constexpr owned_folder::FolderWords kRecoveryFolderWords{"a folder of recovery copies", kRecoveryCopyLogTarget};

// Decimal digits only, at least one.
bool all_digits(std::string_view text) {
  // std::all_of is true for an empty range, so without the first test ".staging--5" would pass
  // with no process id.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether `name` is a staging folder's name as staging_name gives it: ".staging-<pid>-<nanoseconds>".
bool is_staging_name(std::string_view name) {
  if (!name.starts_with(kStagingPrefix)) return false;
  // For ".staging-412-1700" the rest is "412-1700" and the dash is at 3, which gives "412" and
  // "1700". A name with one number has no dash and is refused; a second dash falls into the last
  // part and fails the digit test.
  const std::string_view rest = name.substr(kStagingPrefix.size());
  const std::size_t dash = rest.find('-');
  return dash != std::string_view::npos && all_digits(rest.substr(0, dash)) && all_digits(rest.substr(dash + 1));
}

// The names the copy gives its files in a staging folder: the database's and its journal files'.
owned_folder::OwnNames database_copy_names(const std::string& database_name) {
  // The name is captured by value because the returned function is used after this call has ended.
  return [database_name](std::string_view name) {
    if (name == database_name) return true;
    for (std::string_view suffix : kJournalSuffixes) {
      // The length test makes name and suffix meet exactly: for "main.db", "main.db-wal" has 7 + 4
      // = 11 characters and matches, while "main.db-old-wal" has 15 and does not, though it starts
      // and ends alike.
      if (name.size() == database_name.size() + suffix.size() && name.starts_with(database_name) && name.ends_with(suffix)) {
        return true;
      }
    }
    return false;
  };
}

// Deletes the staging folders that earlier runs left behind, each only when it holds nothing but
// the copies the program puts in one; failures are logged and skipped.
void sweep_staging_leftovers(fs::File& recovery, const stdfs::path& recovery_folder,
                             const owned_folder::OwnNames& own, fs::FsOps& files) {
  auto names = files.list_open_folder(recovery);
  // The sweep is best effort: a folder that cannot be listed does not stop the new copy.
  if (!names) return;
  for (const std::string& name : *names) {
    if (!is_staging_name(name)) continue;
    const stdfs::path path = recovery_folder / name;
    auto gone = owned_folder::remove_own_folder_at(files, recovery, name, own, path, kRecoveryCopyLogTarget);
    // A folder that has vanished in the meantime is the wanted result, so ENOENT is not worth a
    // warning.
    if (!gone && gone.error().error_number() != ENOENT) {
      logging::warn(kRecoveryCopyLogTarget, "could not sweep {}: {}", db::path_display_text(path), gone.error().message);
    }
  }
}

// ".staging-<pid>-<nanoseconds since 1970>" (0 nanoseconds for a clock before 1970).
std::string staging_name(const clock::Clock& clock) {
  const auto since_epoch = clock.now_utc().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // A negative count would put a second dash into the name, which is_staging_name refuses, so the
  // sweep would pass over such a folder.
  return fmt::format("{}{}-{}", kStagingPrefix, process_id_text(), nanos < 0 ? 0 : nanos);
}

// Copies `source` to the new file `name` of the open staging folder (0600, never over an existing
// one, links not followed).
std::expected<void, std::string> copy_file(const stdfs::path& source, fs::File& staging, const std::string& name,
                                           fs::FsOps& files) {
  // The text names the source also when the fault lies in writing the copy, so the message tells
  // which of the files was lost.
  auto failed = [&source](const fs::FsError& error) {
    return std::unexpected(fmt::format("Cannot copy {}: {}", db::path_display_text(source), error.message));
  };
  fs::OpenOptions read_only;
  read_only.read = true;
  read_only.write = false;
  read_only.create = false;
  read_only.follow_links = false;
  // Opening a named pipe for reading would otherwise wait until a writer appears.
  read_only.non_blocking = true;
  auto in = files.open(source, read_only);
  if (!in) return failed(in.error());
  fs::OpenOptions create;
  create.exclusive = true;
  auto out = files.open_at(staging, name, create);
  if (!out) return failed(out.error());
  std::vector<char> buffer(kCopyChunk);
  for (std::uint64_t offset = 0;;) {
    auto read = files.read_at(*in, offset, std::span<char>(buffer));
    if (!read) return failed(read.error());
    // Only a read of 0 bytes ends the loop. A short read is no end: just the bytes received are
    // written, and the offset advances by the same number.
    if (*read == 0) break;
    if (auto written = files.write_all(*out, std::string_view(buffer.data(), *read)); !written) {
      return failed(written.error());
    }
    offset += *read;
  }
  // Some write errors surface only on closing, so a failed close also makes the copy a failure.
  if (auto closed = files.close(*out); !closed) return failed(closed.error());
  return {};
}

// Reopens the copy `name` of the open staging folder and flushes it to disk.
std::expected<void, std::string> sync_copy(fs::File& staging, const std::string& name, fs::FsOps& files) {
  const stdfs::path copy = staging.path() / name;
  auto failed = [&copy](const fs::FsError& error) {
    return std::unexpected(fmt::format("Cannot sync {}: {}", db::path_display_text(copy), error.message));
  };
  fs::OpenOptions read_write;
  read_write.read = true;
  // A copy that has disappeared must be an error here; creating it would flush an empty file and
  // publish that.
  read_write.create = false;
  auto file = files.open_at(staging, name, read_write);
  if (!file) return failed(file.error());
  if (auto synced = files.sync_file(*file); !synced) return failed(synced.error());
  if (auto closed = files.close(*file); !closed) return failed(closed.error());
  return {};
}

// The current UTC stamp from SQLite's clock, as the snapshots name theirs.
std::expected<std::string, std::string> current_stamp() {
  sqlite3* handle = nullptr;
  // An in-memory database gives access to SQLite's clock without opening the damaged file.
  const int rc = sqlite3_open_v2(":memory:", &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite can return a handle even when opening fails. The text belongs to that handle, so it
    // is copied before the close; a null handle has only the result code to go by, and closing
    // null does nothing.
    std::string text = handle != nullptr ? sqlite3_errmsg(handle) : sqlite3_errstr(rc);
    sqlite3_close(handle);
    return std::unexpected(std::move(text));
  }
  auto stamp = db::snapshot_stamp(handle, 0);
  sqlite3_close(handle);
  return stamp;
}

// The staged steps: copy list, copies, stamp, name and publication, all inside the open recovery
// folder; answers the published folder's name.
std::expected<std::string, std::string> fill_and_publish(const stdfs::path& database, fs::File& recovery,
                                                         const std::string& staging_entry, fs::FsOps& files) {
  auto staging = files.open_at(recovery, staging_entry, owned_folder::kFolderNoFollow);
  if (!staging) return std::unexpected(fmt::format("Cannot create staging dir: {}", staging.error().message));
  std::vector<stdfs::path> sources{database};
  for (std::string_view suffix : kJournalSuffixes) {
    stdfs::path sibling = database;
    sibling += std::string(suffix);
    // Journal files need not exist, so a sibling that is not found is left out and is no failure.
    if (files.link_metadata(sibling)) sources.push_back(std::move(sibling));
  }
  for (const stdfs::path& source : sources) {
    const std::string name = source.filename().string();
    if (auto copied = copy_file(source, *staging, name, files); !copied) return std::unexpected(std::move(copied.error()));
    // Each copy is flushed before the rename below, so that a published folder does not stand for
    // data still waiting to be written.
    if (auto synced = sync_copy(*staging, name, files); !synced) return std::unexpected(std::move(synced.error()));
  }
  auto stamp = current_stamp();
  if (!stamp) return std::unexpected(std::move(stamp.error()));
  // The first free name, taken by a rename that never replaces what another took meanwhile.
  std::string published = "damaged-" + *stamp;
  // If "damaged-S" is taken, the next tries are "damaged-S-1" and "damaged-S-2". Only EEXIST leads
  // to another try; any other error would come back for each name and keep the loop running.
  for (std::uint64_t counter = 1;; ++counter) {
    auto renamed = files.rename_at_no_replace(recovery, staging_entry, published);
    if (renamed) break;
    if (renamed.error().error_number() != EEXIST) {
      return std::unexpected(fmt::format("Cannot publish recovery copy: {}", renamed.error().message));
    }
    published = fmt::format("damaged-{}-{}", *stamp, counter);
  }
  (void)files.sync_file(recovery);  // the copies themselves are already on disk
  return published;
}

}  // namespace

fs::FsResult<fs::File> open_recovery_folder(const stdfs::path& recovery_folder, fs::FsOps& files) {
  return owned_folder::open_owned_folder(files, recovery_folder, true, kRecoveryFolderWords);
}

std::expected<stdfs::path, std::string> make_recovery_copy(const stdfs::path& database, const stdfs::path& recovery_folder,
                                                           bool holds_instance_lock, const IoPorts& io) {
  fs::FsOps& files = io.fs;
  // Tested before the recovery folder is opened, so a missing database creates nothing. The caller
  // gets a success and goes on with the recovery folder as the set-aside place.
  if (!files.metadata(database)) return recovery_folder;
  auto recovery = open_recovery_folder(recovery_folder, files);
  if (!recovery) {
    return std::unexpected(
        fmt::format("Cannot create {}: {}", db::path_display_text(recovery_folder), recovery.error().message));
  }
  if (database.filename().empty()) return std::unexpected(std::string("database path has no file name"));
  const owned_folder::OwnNames own = database_copy_names(database.filename().string());
  // Runs before this run's own staging folder exists, since that folder's name would match the
  // sweep too.
  if (holds_instance_lock) sweep_staging_leftovers(*recovery, recovery_folder, own, files);
  const std::string staging = staging_name(io.clock);
  if (auto created = files.create_folder_at(*recovery, staging); !created) {
    return std::unexpected(fmt::format("Cannot create staging dir: {}", created.error().message));
  }
  auto published = fill_and_publish(database, *recovery, staging, files);
  if (!published) {
    const stdfs::path path = recovery_folder / staging;
    // Removes the unfinished copy under the same name rule as the sweep. A failed removal is only
    // logged, so the caller still gets the cause of the failed copy.
    if (auto gone = owned_folder::remove_own_folder_at(files, *recovery, staging, own, path, kRecoveryCopyLogTarget);
        !gone && gone.error().error_number() != ENOENT) {
      logging::warn(kRecoveryCopyLogTarget, "could not remove recovery staging dir {}: {}", db::path_display_text(path),
                    gone.error().message);
    }
    return std::unexpected(std::move(published.error()));
  }
  return recovery_folder / *published;
}

}  // namespace palisor::startup
