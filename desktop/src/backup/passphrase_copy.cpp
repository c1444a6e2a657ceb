#include "backup/passphrase_copy.hpp"

#include "backup/copy_file_errors.hpp"
#include "db/custody.hpp"
#include "platform/text/utf8.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace palisor::backup {
namespace {

constexpr std::size_t kCopyChunk = 1 << 20;

// Removes a temporary file and the companions SQLite may have made beside it.
void remove_with_companions(fs::DestinationFolder& folder, const std::string& name) {
  folder.remove_quietly(name);
  for (std::string_view suffix : kDatabaseCompanionSuffixes) folder.remove_quietly(name + std::string(suffix));
}

// Removes the temporary file and the companions SQLite may have made beside it, unless disarmed.
class TempFileGuard {
 public:
  TempFileGuard(fs::DestinationFolder& folder, std::string name) : folder_(folder), name_(std::move(name)) {}
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;
  ~TempFileGuard() {
    if (armed_) remove_with_companions(folder_, name_);
  }
  void disarm() { armed_ = false; }

 private:
  fs::DestinationFolder& folder_;
  std::string name_;
  bool armed_ = true;
};

std::unexpected<std::string> failure(std::string_view what, const fs::FsError& error) {
  return std::unexpected(fmt::format("{}{}", what, os_error_text(error)));
}

// Step 5: every byte of the source into the temporary file, in one sequential pass; the stop is
// asked before each chunk.
std::expected<void, std::string> copy_bytes(fs::FsOps& fs, fs::File& source, fs::File& target,
                                            const std::stop_token& stop) {
  std::vector<char> buffer(kCopyChunk);
  std::uint64_t offset = 0;
  for (;;) {
    if (stop.stop_requested()) return std::unexpected(std::string(kCopyStopped));
    auto got = fs.read_at(source, offset, buffer);
    if (!got) return failure("Failed to write the copy: ", got.error());
    if (*got == 0) return {};
    if (auto written = fs.write_all(target, std::string_view(buffer.data(), *got)); !written) {
      return failure("Failed to write the copy: ", written.error());
    }
    offset += *got;
  }
}

}  // namespace

namespace {

// One temporary file of a copy, from just before its creation until its writer lets it go.
struct CutCopyEntry {
  CutCopyEntry(fs::DestinationFolder& open_folder, std::string_view file_name)
      : folder(&open_folder), folder_path(open_folder.path()), name(file_name) {}
  // Held by the end while it removes this copy's files and by the writer while it lets the folder
  // go: a destination that hangs holds only its own copy's entry.
  std::mutex mutex;
  fs::DestinationFolder* folder;  // null once the writer has let it go (under `mutex`)
  const std::filesystem::path folder_path;
  const std::string name;
  bool created = false;  // under the record's lock: the file exists and the end removes it
};

// What the end needs of every copy. Its lock guards only these fields and is never held across a
// call into a destination, so a copy whose folder hangs holds no other copy, and neither the end
// nor folders_being_written() waits on it.
struct CutCopyRecord {
  std::mutex mutex;
  bool ended = false;
  std::uint64_t next_id = 1;
  std::map<std::uint64_t, std::shared_ptr<CutCopyEntry>> entries;
};

// Never destroyed: the end may run while other threads still hold records.
CutCopyRecord& cut_copy_record() {
  static auto* record = new CutCopyRecord();
  return *record;
}

}  // namespace

RecordedCopy::~RecordedCopy() {
  if (id_ == 0) return;
  CutCopyRecord& record = cut_copy_record();
  std::shared_ptr<CutCopyEntry> entry;
  {
    const std::lock_guard lock(record.mutex);
    if (auto found = record.entries.find(id_); found != record.entries.end()) {
      entry = std::move(found->second);
      record.entries.erase(found);
    }
  }
  if (!entry) return;
  // An end that took the entry before it left the record may be removing its files right now;
  // the folder stays until it is done.
  const std::lock_guard lock(entry->mutex);
  entry->folder = nullptr;
}

RecordedFile create_recorded_copy(fs::DestinationFolder& folder, std::string_view name) {
  CutCopyRecord& record = cut_copy_record();
  RecordedFile made;
  auto entry = std::make_shared<CutCopyEntry>(folder, name);
  {
    const std::lock_guard lock(record.mutex);
    if (record.ended) {
      made.outcome = RecordedCreation::Ended;
      return made;
    }
    const std::uint64_t id = record.next_id++;
    record.entries.emplace(id, entry);
    made.record = RecordedCopy(id);
  }
  // The creation, which may hang on a destination that went away, outside the record's lock.
  auto created = folder.create_new(name);
  if (!created) {
    made.outcome = created.error().error_number() == EEXIST ? RecordedCreation::NameTaken : RecordedCreation::Failed;
    made.error = std::move(created.error());
    made.record = RecordedCopy();
    return made;
  }
  bool ended = false;
  {
    const std::lock_guard lock(record.mutex);
    ended = record.ended;
    entry->created = !ended;
  }
  if (ended) {
    // The end ran during the creation and did not count this file as made: it goes again here.
    made.record = RecordedCopy();
    folder.remove_quietly(name);
    made.outcome = RecordedCreation::Ended;
    return made;
  }
  made.outcome = RecordedCreation::Created;
  made.file = std::move(*created);
  return made;
}

std::vector<std::filesystem::path> folders_being_written() {
  CutCopyRecord& record = cut_copy_record();
  const std::lock_guard lock(record.mutex);
  std::vector<std::filesystem::path> folders;
  for (const auto& [id, entry] : record.entries) {
    if (std::find(folders.begin(), folders.end(), entry->folder_path) == folders.end()) {
      folders.push_back(entry->folder_path);
    }
  }
  return folders;
}

namespace {

// Removes one cut copy's files under that copy's own lock. The copy's own thread may still write
// to the file: the names go, the open file with them. A removal that finds no memory is tried once
// more; one that fails again is left to the next start's sweep, the copy's record being kept.
void remove_cut_copy(CutCopyEntry& entry) noexcept {
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      const std::lock_guard lock(entry.mutex);
      if (entry.folder != nullptr) remove_with_companions(*entry.folder, entry.name);
      return;
    } catch (...) {
    }
  }
}

// Without memory for a list of them: each made copy in the order it was recorded, taken under the
// record's lock (the end has run, so entries only leave it) and removed here, outside that lock.
void remove_cut_copies_here(CutCopyRecord& record) noexcept {
  std::uint64_t after = 0;
  for (;;) {
    std::shared_ptr<CutCopyEntry> entry;
    {
      const std::lock_guard lock(record.mutex);
      for (auto next = record.entries.upper_bound(after); next != record.entries.end(); ++next) {
        after = next->first;
        if (next->second->created) {
          entry = next->second;
          break;
        }
      }
    }
    if (!entry) return;
    remove_cut_copy(*entry);
  }
}

}  // namespace

std::size_t remove_cut_copies() noexcept {
  CutCopyRecord& record = cut_copy_record();
  std::vector<std::shared_ptr<CutCopyEntry>> made;
  std::vector<std::thread> removals;
  std::size_t found = 0;
  try {
    const std::lock_guard lock(record.mutex);
    record.ended = true;
    found = record.entries.size();
    made.reserve(found);
    for (const auto& [id, entry] : record.entries) {
      if (entry->created) made.push_back(entry);
    }
  } catch (...) {
    made.clear();  // the end has been marked all the same: nothing is created from now on
  }
  try {
    removals.reserve(made.size());  // before any thread starts: a vector that grows then may throw
  } catch (...) {
    made.clear();
  }
  if (made.empty()) {
    // No copies, or no memory to list them or their threads: every copy's files here, in turn.
    remove_cut_copies_here(record);
    return found;
  }
  // Each copy's files on a thread of their own: a folder that hangs holds only its own copy's
  // removal, and the caller's bound ends the wait for it.
  for (const auto& entry : made) {
    try {
      removals.emplace_back([entry] { remove_cut_copy(*entry); });
    } catch (...) {
      remove_cut_copy(*entry);  // no thread (or no memory for one): here, after those already started
    }
  }
  for (std::thread& removal : removals) removal.join();
  return found;
}

std::expected<SiblingTempFile, std::string> create_sibling_temp_file(fs::FsOps& fs, fs::DestinationFolder& folder,
                                                                     std::string_view name,
                                                                     const std::filesystem::path& records_folder) {
  std::optional<CopyRecord> durable;
  for (int attempt = 0; attempt < kTemporaryNameAttempts; ++attempt) {
    // The next start removes what a cut copy leaves only if the record is on the disk first; the
    // record draws the token that the name carries.
    fs::FsResult<void> noted;
    if (durable) {
      noted = durable->rename_copy();
    } else if (auto written = CopyRecord::write(fs, records_folder, folder.path(), name); written) {
      durable.emplace(std::move(*written));
    } else {
      noted = std::unexpected(std::move(written.error()));
    }
    if (!noted) {
      return std::unexpected(fmt::format("Cannot note the copy in {}: {}", records_folder.string(), os_error_text(noted.error())));
    }
    std::string candidate = durable->copy_name();
    RecordedFile created = create_recorded_copy(folder, candidate);
    switch (created.outcome) {
      case RecordedCreation::Created:
        return SiblingTempFile{std::move(candidate), std::move(created.file), std::move(created.record),
                               std::move(durable)};
      case RecordedCreation::NameTaken:
        continue;
      case RecordedCreation::Ended:
        return std::unexpected(std::string(kCopyStopped));
      case RecordedCreation::Failed:
        break;
    }
    return std::unexpected(fmt::format("Cannot write to {}: {}", (folder.path() / candidate).string(),
                                       os_error_text(created.error)));
  }
  return std::unexpected("Could not create a temporary file next to the destination.");
}

std::expected<void, std::string> encrypt_backup_copy(const std::filesystem::path& copy, const db::SecretText& passphrase,
                                                     const std::filesystem::path& folder) {
  // The engine's text, or the user's words for a failure of the copy's files noted meanwhile.
  CopyFileErrors noted;
  auto cause = [&](std::string engine_text) {
    if (noted.first()) {
      if (auto words = copy_failure_words(*noted.first(), folder)) return std::move(*words);
    }
    return engine_text;
  };
  {
    auto connection = db::open_keyed_connection(noted_copy_uri(copy), db::OpenMode::Existing, db::KeySource::installed());
    if (!connection) {
      return std::unexpected(
          fmt::format("Cannot open the copy to encrypt it: {}", cause(db::open_error_message(connection.error()))));
    }
    auto mode = db::query_text(connection->handle(), "PRAGMA journal_mode = DELETE");
    if (!mode) {
      return std::unexpected(fmt::format("Cannot switch the copy to a single file: {}", cause(mode.error().message)));
    }
    std::string lowered = *mode;
    for (char& c : lowered) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (lowered != "delete") return std::unexpected(fmt::format("The copy stayed in {} journal mode.", *mode));

    // The key API rewrites every page with the passphrase's key; the passphrase never enters SQL text.
    const int rc = sqlite3_rekey_v2(connection->handle(), "main", passphrase.data(), static_cast<int>(passphrase.size()));
    if (rc != SQLITE_OK) {
      return std::unexpected(fmt::format("Cannot encrypt the copy with the passphrase: {}",
                                         cause(db::SqlError::from_sqlite(connection->handle(), rc).message)));
    }
    // Closed before anything else happens to the copy's files, so the engine makes none of them again.
    if (auto closed = connection->close(); !closed) {
      return std::unexpected(fmt::format("Cannot finish encrypting the copy: {}", cause(closed.error().message)));
    }
  }

  // The engine answers a re-key whose page reads or writes failed (a full disk, an I/O error) as
  // done, after rolling it back: the copy then still opens with this computer's key alone. So a
  // fresh read-only connection keyed with the passphrase must read the copy's schema; a read-only
  // open also refuses the hot journal a failed commit leaves, so only a committed re-key passes.
  // Its failure is told by the failure the file layer noted during the re-key, when there was one.
  auto proof = db::open_keyed_connection(copy, db::OpenMode::ReadOnly, db::KeySource::passphrase(passphrase.view()));
  if (!proof) {
    return std::unexpected(
        fmt::format("Cannot encrypt the copy with the passphrase: {}", cause(db::open_error_message(proof.error()))));
  }
  return {};
}

std::expected<void, std::string> write_passphrase_copy(const std::filesystem::path& source,
                                                       const std::filesystem::path& destination,
                                                       const db::SecretText& passphrase,
                                                       const std::filesystem::path& records_folder, fs::FsOps& fs,
                                                       const std::stop_token& stop,
                                                       const std::function<void()>& source_read) {
  // Step 1: the folder and the name.
  const std::filesystem::path folder_path = destination.parent_path();
  if (!destination.has_relative_path() || folder_path.empty()) {
    return std::unexpected("Invalid destination: no parent directory");
  }
  const std::string name = destination.filename().string();
  if (name.empty() || name == "." || name == ".." || !utf8::is_valid(name)) {
    return std::unexpected("Invalid destination: no file name");
  }
  auto folder = fs::DestinationFolder::open(fs, folder_path);
  if (!folder) return failure("Cannot open the destination folder: ", folder.error());
  if (auto existing = folder->entry(name); existing && existing->type != fs::FileType::Regular) {
    return std::unexpected("The destination exists and is not a regular file. Choose a different file name.");
  }

  // Steps 2 and 3: the temporary file, removed on every failure from here on.
  auto temp = create_sibling_temp_file(fs, *folder, name, records_folder);
  if (!temp) return std::unexpected(std::move(temp.error()));
  TempFileGuard guard(*folder, temp->name);

  // Steps 4 to 6: the byte copy, flushed.
  auto input = fs.open(source, fs::OpenOptions{.read = true, .write = false, .create = false});
  if (!input) return failure("Failed to read the database: ", input.error());
  if (auto copied = copy_bytes(fs, *input, temp->file, stop); !copied) return std::unexpected(std::move(copied.error()));
  (void)fs.close(*input);
  if (source_read) source_read();
  if (auto synced = fs.sync_file(temp->file); !synced) return failure("Failed to flush the copy to disk: ", synced.error());
  if (auto closed = fs.close(temp->file); !closed) return failure("Failed to write the copy: ", closed.error());

  // Step 7: the re-key, through the open folder. A stop asked during the flush ends the copy here.
  if (stop.stop_requested()) return std::unexpected(std::string(kCopyStopped));
  if (auto encrypted = encrypt_backup_copy(folder->entry_path(temp->name), passphrase, folder->path()); !encrypted) {
    return std::unexpected(std::move(encrypted.error()));
  }

  // Step 8: the re-keyed pages reach the disk.
  if (stop.stop_requested()) return std::unexpected(std::string(kCopyStopped));
  auto reopened = folder->open_existing(temp->name);
  if (!reopened) return failure("Failed to flush the copy to disk: ", reopened.error());
  if (auto synced = fs.sync_file(*reopened); !synced) return failure("Failed to flush the copy to disk: ", synced.error());
  (void)fs.close(*reopened);

  // Steps 9 and 10: into place, and the rename itself to the disk (a failed folder flush is ignored).
  if (auto renamed = folder->rename(temp->name, name); !renamed) return failure("Failed to save the copy: ", renamed.error());
  guard.disarm();
  (void)folder->sync();
  return {};
}

}  // namespace palisor::backup
