// The copy pipeline of passphrase backups and snapshot exports: a byte copy of a database keyed
// with this computer's key into a temporary sibling of the destination, re-keyed in place with the
// user's passphrase, flushed and renamed over the destination. Every step after the checks runs
// inside the destination's open folder (fs::DestinationFolder). Blocking; any thread. The caller
// keeps the source as it stands until its bytes are read (a pin on the live database,
// db/file_pin.hpp, or a snapshot nobody writes), and holds no lock that anyone else waits for.
//
// The temporary files being written are kept in one process-wide record, so that the program's
// end can remove what a copy it cuts off would leave in the user's folder: a copy still in its
// re-key (one call of the database engine that no stop reaches), its flush or a stalled write
// when the end's bound has passed. A file is recorded before its creation and counted as made just
// after it, both under the record's lock, which is never held across a call into a destination: a
// copy whose folder hangs holds no other copy. Once the end has run no new temporary file is made,
// and one whose creation the end overtook is removed by its own writer. Each temporary file is also recorded in the data
// folder before it is made (CopyRecord), and that record stays until the copy is renamed into
// place or removed by its own writer: whatever an end leaves (a kill, a crash, an end's removal
// cut short or undone by the engine's still-running re-key) the next start removes. Any thread.
#pragma once

#include "backup/copy_records.hpp"
#include "core/io_ports.hpp"
#include "db/database_key.hpp"
#include "platform/fs/destination_folder.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace palisor::backup {

// The files SQLite may make beside a database file it opens.
inline constexpr std::array<std::string_view, 3> kDatabaseCompanionSuffixes = {"-wal", "-shm", "-journal"};

// One recorded temporary file; dropping it takes it out of the record. The folder it names must
// outlive it.
class RecordedCopy {
 public:
  RecordedCopy() = default;
  explicit RecordedCopy(std::uint64_t id) : id_(id) {}
  RecordedCopy(RecordedCopy&& other) noexcept : id_(std::exchange(other.id_, 0)) {}
  RecordedCopy& operator=(RecordedCopy&& other) noexcept {
    std::swap(id_, other.id_);
    return *this;
  }
  RecordedCopy(const RecordedCopy&) = delete;
  RecordedCopy& operator=(const RecordedCopy&) = delete;
  ~RecordedCopy();

 private:
  std::uint64_t id_ = 0;  // 0: nothing recorded
};

// The outcome of create_recorded_copy.
enum class RecordedCreation { Created, NameTaken, Failed, Ended };

// Records `name` in `folder`, then creates it exclusively (DestinationFolder::create_new) outside
// the record's lock; the folder must outlive the record. Ended once remove_cut_copies has run:
// nothing is created then, and a file whose creation the end overtook is removed again.
struct RecordedFile {
  RecordedCreation outcome = RecordedCreation::Failed;
  fs::File file;             // open for writing when Created
  fs::FsError error;         // the failure when Failed
  RecordedCopy record;       // held while the file may exist
};
RecordedFile create_recorded_copy(fs::DestinationFolder& folder, std::string_view name);

// The end's clean-up, called once just before the process ends or starts again while jobs may
// still run: removes every recorded temporary file with the "-journal", "-wal" and "-shm" files
// SQLite makes beside it (the user's destination itself is never touched), and refuses every
// later creation. Each copy's files are removed on a thread of their own under that copy's own
// lock only, so a copy that creates its file right then is never waited for and a folder that
// hangs holds no other copy's removal (the caller bounds the wait for it); answers how many
// recorded copies it found (made or being made). Their records in the data folder stay: the copies' threads still run
// and may make a file again, so the next start sweeps once more. It never throws: where memory
// runs out for the list of copies or for a copy's thread, those copies' files are removed on the
// calling thread instead, one after another.
std::size_t remove_cut_copies() noexcept;

// The folders whose temporary files are being written or created now, each once, for what the
// end says it waits on; a folder that hangs in the creation is among them. Never waits on a copy.
std::vector<std::filesystem::path> folders_being_written();

inline constexpr int kTemporaryNameAttempts = 32;
inline constexpr std::string_view kCopyStopped = "Palisor is closing, so the copy was not finished.";

// A temporary file beside a destination, created and open for writing; recorded for the
// program's end (remove_cut_copies) and in the data folder for the next start (CopyRecord), while
// the object lives.
struct SiblingTempFile {
  std::string name;  // "<destination name>.<pid>.<n>.<token>.tmp", inside the folder
  fs::File file;
  RecordedCopy record;
  std::optional<CopyRecord> durable;  // always set
};

// Creates "<name>.<pid>.<n>.<token>.tmp" in `folder` exclusively (up to 32 counter values), its
// token drawn and each name recorded in `records_folder` and flushed before its file is made;
// answers it open, or "Cannot write to {path}: {error}" or, when every name was taken, "Could not
// create a temporary file next to the destination.", or kCopyStopped once the program's end has
// removed the cut copies, or "Cannot note the copy in {records folder}: {error}" when the record
// cannot be written.
std::expected<SiblingTempFile, std::string> create_sibling_temp_file(fs::FsOps& fs, fs::DestinationFolder& folder,
                                                                     std::string_view name,
                                                                     const std::filesystem::path& records_folder);

// Re-keys the copy at `copy` (keyed with the installed key) with the passphrase, after switching
// it to journal mode DELETE, and proves the result: a new read-only connection keyed with the
// passphrase reads the copy's schema. Answers the failure text; a copy the passphrase does not
// open is "Cannot encrypt the copy with the passphrase: {open error}". When a file operation of
// the engine on the copy or its journal failed for lack of room, a folder that cannot be written
// to or an error of the disk, the engine's text is replaced by those words, naming `folder` (the
// user's folder as it was chosen).
std::expected<void, std::string> encrypt_backup_copy(const std::filesystem::path& copy, const db::SecretText& passphrase,
                                                     const std::filesystem::path& folder);

// Writes the passphrase copy of `source` to `destination` (both resolved paths), its temporary
// file recorded in `records_folder` (the data folder's kCopyRecordsFolderName) while it may
// exist; answers the failure text M of the failing step. Before the final rename the destination is
// untouched and on failure nothing is left beside it. Once `stop` is asked the byte copy ends with kCopyStopped, and so does every
// later step; the re-key, one call of the database engine, and a flush run to their end, and if
// the program's end comes first its remove_cut_copies takes the temporary file and its companions.
// `source_read` (when set) runs once every byte of the source is read, before the copy is flushed
// and re-keyed: the caller lets the source go there.
std::expected<void, std::string> write_passphrase_copy(const std::filesystem::path& source,
                                                       const std::filesystem::path& destination,
                                                       const db::SecretText& passphrase,
                                                       const std::filesystem::path& records_folder,
                                                       fs::FsOps& fs = fs::real_fs(), const std::stop_token& stop = {},
                                                       const std::function<void()>& source_read = {});

}  // namespace palisor::backup
