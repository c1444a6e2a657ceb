#include "backup/copy_records.hpp"

#include "backup/passphrase_copy.hpp"
#include "core/app_identity.hpp"
#include "core/json.hpp"
#include "core/temp_siblings.hpp"
#include "core/utf8.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

namespace palisor::backup {
namespace {

constexpr std::string_view kRecordSuffix = ".json";
constexpr std::string_view kUnplacedSuffix = ".part";  // written, not yet in place: no copy made

fs::FsResult<std::string> random_record_stem() {
  unsigned char random[16];
  if (RAND_bytes(random, sizeof random) != 1) {
    return std::unexpected(fs::FsError{std::make_error_code(std::errc::io_error), "random number generator failed"});
  }
  std::string stem;
  for (unsigned char byte : random) stem += fmt::format("{:02x}", byte);
  return stem;
}

std::string record_text(const std::filesystem::path& folder, std::string_view name) {
  return write_json(Json{{"folder", folder.string()}, {"name", std::string(name)}});
}

// Replaces the open record's content and flushes it.
fs::FsResult<void> put_record(fs::FsOps& fs, fs::File& file, const std::string& text) {
  if (auto cut = fs.set_length(file, 0); !cut) return cut;
  std::string_view rest = text;
  std::uint64_t offset = 0;
  while (!rest.empty()) {
    auto written = fs.write_at(file, offset, rest);
    if (!written) return std::unexpected(std::move(written.error()));
    if (*written == 0) return std::unexpected(fs::FsError::from_errno(EIO));
    offset += *written;
    rest.remove_prefix(*written);
  }
  return fs.sync_file(file);
}

fs::FsResult<std::string> read_open_file(fs::FsOps& fs, fs::File& file) {
  std::string text;
  std::vector<char> buffer(4096);
  for (;;) {
    auto got = fs.read_at(file, text.size(), buffer);
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got == 0) return text;
    text.append(buffer.data(), *got);
    if (text.size() > (1 << 16)) return std::unexpected(fs::FsError::from_errno(EFBIG));  // never one of ours
  }
}

// What a record names, when it names one temporary copy of ours: an absolute folder, and a name
// of the temporary form without a folder separator.
struct RecordedPlace {
  std::filesystem::path folder;
  std::string name;
};
std::optional<RecordedPlace> parse_record(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const auto folder = parsed->find("folder");
  const auto name = parsed->find("name");
  if (folder == parsed->end() || name == parsed->end() || !folder->is_string() || !name->is_string()) return std::nullopt;
  RecordedPlace place{folder->get<std::string>(), name->get<std::string>()};
  if (!place.folder.is_absolute() || place.name.find('/') != std::string::npos ||
      !parse_temp_sibling_name(place.name)) {
    return std::nullopt;
  }
  return place;
}

enum class Removal { Done, Kept };

// Removes the copy and its companions inside its folder; a missing folder or file is gone already.
Removal remove_recorded_copy(fs::FsOps& fs, const RecordedPlace& place) {
  auto folder = fs.open_folder_without_links(place.folder);
  if (!folder) {
    const int error = folder.error().error_number();
    return error == ENOENT || error == ENOTDIR ? Removal::Done : Removal::Kept;
  }
  Removal outcome = Removal::Done;
  auto remove = [&](const std::string& name) {
    auto found = fs.metadata_at(*folder, name);
    if (!found) {
      if (found.error().error_number() != ENOENT) outcome = Removal::Kept;
      return;
    }
    if (found->type != fs::FileType::Regular) return;  // never ours
    if (auto removed = fs.remove_at(*folder, name); !removed && removed.error().error_number() != ENOENT) {
      outcome = Removal::Kept;
    }
  };
  remove(place.name);
  for (std::string_view suffix : kDatabaseCompanionSuffixes) remove(place.name + std::string(suffix));
  if (outcome == Removal::Done) (void)fs.sync_file(*folder);
  return outcome;
}

enum class Swept { Removed, Live, Kept, Gone };

Swept sweep_one(fs::FsOps& fs, lock::LockOps& locks, const std::filesystem::path& path, bool placed) {
  auto file = fs.open(path, fs::OpenOptions{.read = true, .write = false, .create = false, .follow_links = false});
  if (!file) return file.error().error_number() == ENOENT ? Swept::Gone : Swept::Kept;
  auto locked = locks.try_lock_exclusive(*file);
  if (!locked) return Swept::Kept;
  if (!*locked) return Swept::Live;
  // The writer may have removed its record between the open and the lock: then it is done.
  auto held = fs.file_metadata(*file);
  auto named = fs.link_metadata(path);
  if (!held || !named || held->device != named->device || held->inode != named->inode) return Swept::Gone;
  if (placed) {
    auto text = read_open_file(fs, *file);
    if (!text) return Swept::Kept;
    // A record that names nothing of ours (cut while it was renamed to another name) is dropped.
    if (auto place = parse_record(*text); place && remove_recorded_copy(fs, *place) == Removal::Kept) {
      return Swept::Kept;
    }
  }
  if (auto removed = fs.remove(path); !removed && removed.error().error_number() != ENOENT) return Swept::Kept;
  return Swept::Removed;
}

}  // namespace

std::expected<std::filesystem::path, std::string> copy_records_folder(const IoPorts& io) {
  auto data_dir = app_identity::app_data_dir(io.env);
  if (!data_dir) return std::unexpected(std::move(data_dir.error()));
  return *data_dir / kCopyRecordsFolderName;
}

fs::FsResult<CopyRecord> CopyRecord::write(fs::FsOps& fs, const std::filesystem::path& records_folder,
                                           const std::filesystem::path& folder, std::string_view name) {
  // The record is JSON text: a folder whose name is not UTF-8 cannot be written into it.
  if (!utf8::is_valid(folder.string()) || !utf8::is_valid(name)) return std::unexpected(fs::FsError::from_errno(EILSEQ));
  if (auto created = fs.create_folders(records_folder); !created) return std::unexpected(std::move(created.error()));
  auto stem = random_record_stem();
  if (!stem) return std::unexpected(std::move(stem.error()));
  const std::filesystem::path unplaced = records_folder / (*stem + std::string(kUnplacedSuffix));
  const std::filesystem::path placed = records_folder / (*stem + std::string(kRecordSuffix));
  auto file = fs.open(unplaced, fs::OpenOptions{.read = true, .write = true, .create = true, .exclusive = true,
                                                .follow_links = false, .mode = 0600});
  if (!file) return std::unexpected(std::move(file.error()));
  // Locked before the record has its final name, so a sweep never finds it unlocked while it lives.
  CopyRecord record(fs, std::move(*file), unplaced, folder);
  auto locked = lock::real_lock_ops().try_lock_exclusive(record.file_);
  if (!locked) return std::unexpected(std::move(locked.error()));
  if (!*locked) return std::unexpected(fs::FsError::from_errno(EWOULDBLOCK));
  if (auto put = put_record(fs, record.file_, record_text(folder, name)); !put) return std::unexpected(std::move(put.error()));
  if (auto renamed = fs.rename(unplaced, placed); !renamed) return std::unexpected(std::move(renamed.error()));
  record.path_ = placed;
  if (auto synced = fs.sync_folder(records_folder); !synced) return std::unexpected(std::move(synced.error()));
  return record;
}

CopyRecord::CopyRecord(CopyRecord&& other) noexcept
    : fs_(other.fs_), file_(std::move(other.file_)), path_(std::move(other.path_)), folder_(std::move(other.folder_)) {
  other.path_.clear();
}

CopyRecord::~CopyRecord() {
  if (path_.empty()) return;
  (void)fs_->remove(path_);  // before the lock goes; a record left by a failed removal is swept later
  (void)fs_->close(file_);
}

fs::FsResult<void> CopyRecord::rename_copy(std::string_view name) { return put_record(*fs_, file_, record_text(folder_, name)); }

CopySweep sweep_copy_records(fs::FsOps& fs, const std::filesystem::path& records_folder, lock::LockOps& locks) {
  CopySweep sweep;
  auto names = fs.list_folder(records_folder);
  if (!names) return sweep;
  for (const std::string& name : *names) {
    const bool placed = name.ends_with(kRecordSuffix);
    if (!placed && !name.ends_with(kUnplacedSuffix)) continue;
    switch (sweep_one(fs, locks, records_folder / name, placed)) {
      case Swept::Removed: ++sweep.removed; break;
      case Swept::Live: ++sweep.live; break;
      case Swept::Kept: ++sweep.kept; break;
      case Swept::Gone: break;
    }
  }
  return sweep;
}

std::shared_future<CopySweep> start_copy_sweep(fs::FsOps& fs, std::filesystem::path records_folder) {
  auto done = std::make_shared<std::promise<CopySweep>>();
  std::shared_future<CopySweep> answer = done->get_future().share();
  try {
    std::thread([&fs, records_folder = std::move(records_folder), done] {
      done->set_value(sweep_copy_records(fs, records_folder));
    }).detach();
  } catch (const std::system_error&) {
    done->set_value(CopySweep{});  // no thread to be had: the records stay for a later start
  }
  return answer;
}

}  // namespace palisor::backup
