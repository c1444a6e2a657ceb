#include "backup/copy_sweep.hpp"

#include "backup/copy_records.hpp"
#include "backup/passphrase_copy.hpp"
#include "core/logging.hpp"
#include "platform/fs/remove_tree.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace palisor::backup {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kCopySweepLogTarget = "palisor_lib::backup";

// A record whose writer is gone, taken in hand: its file open and locked, so that no other sweep
// takes it meanwhile, and what it names.
struct HeldCopyRecord {
  fs::File file;
  stdfs::path path;
  RecordedCopyPlace place;
  clock::WallTime written;  // the record's last change
};

// The records of one folder, swept together.
struct CopySweepFolder {
  stdfs::path folder;
  std::vector<HeldCopyRecord> records;
};

// One sweep, shared by its threads: whichever ends last answers.
struct CopySweepRun {
  CopySweepRun(fs::FsOps& files, lock::LockOps& lock_ops, stdfs::path records, clock::WallTime at)
      : fs(files), locks(lock_ops), records_folder(std::move(records)), now(at) {}
  fs::FsOps& fs;
  lock::LockOps& locks;
  const stdfs::path records_folder;
  const clock::WallTime now;

  std::mutex mutex;
  std::deque<CopySweepFolder> waiting;  // folders no thread has taken yet
  std::size_t folders_left = 0;         // folders not swept to their end
  CopySweep totals;
  std::promise<CopySweep> done;
};

void add_copy_sweep(CopySweep& into, const CopySweep& part) {
  into.removed += part.removed;
  into.live += part.live;
  into.kept += part.kept;
  into.dropped += part.dropped;
}

// The whole content of an open record, up to kCopyRecordSizeLimit (EFBIG past it).
fs::FsResult<std::string> read_copy_record(fs::FsOps& fs, fs::File& file) {
  std::string text;
  std::vector<char> buffer(4096);
  for (;;) {
    auto got = fs.read_at(file, text.size(), buffer);
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got == 0) return text;
    text.append(buffer.data(), *got);
    if (text.size() > kCopyRecordSizeLimit) return std::unexpected(fs::FsError::from_errno(EFBIG));
  }
}

std::string not_a_record_kind(const fs::Metadata& entry) {
  switch (entry.type) {
    case fs::FileType::Folder: return "a folder";
    case fs::FileType::Symlink: return "a symbolic link";
    case fs::FileType::Other: return "a FIFO, socket or device";
    case fs::FileType::Regular: break;
  }
  return fmt::format("a file of {} bytes", entry.size);
}

// Removes an entry of the records folder that is no record (never opened), with a log line.
void remove_not_a_record(CopySweepRun& run, const stdfs::path& path, const fs::Metadata& entry, CopySweep& sweep) {
  auto removed = entry.type == fs::FileType::Folder ? fs::remove_tree(path, run.fs) : run.fs.remove(path);
  if (!removed && removed.error().error_number() != ENOENT) {
    logging::warn(kCopySweepLogTarget, "could not remove {}, which is {} and not a record of a copy: {}", path.string(),
                  not_a_record_kind(entry), removed.error().message);
    ++sweep.kept;
    return;
  }
  logging::warn(kCopySweepLogTarget, "removed {}: it is {}, not a record of a copy", path.string(), not_a_record_kind(entry));
  ++sweep.dropped;
}

// Removes a record whose writer is gone, without touching what it names.
void drop_copy_record(CopySweepRun& run, const stdfs::path& path, std::string_view why, CopySweep& sweep) {
  if (auto removed = run.fs.remove(path); !removed && removed.error().error_number() != ENOENT) {
    ++sweep.kept;
    return;
  }
  logging::warn(kCopySweepLogTarget, "dropped the record {}: {}", path.string(), why);
  ++sweep.dropped;
}

// A record that cannot be read now is kept for a later start, up to kUnreachableCopyRecordAge.
void keep_unread_copy_record(CopySweepRun& run, const stdfs::path& path, clock::WallTime written,
                             const fs::FsError& error, CopySweep& sweep) {
  if (run.now - written <= kUnreachableCopyRecordAge) {
    ++sweep.kept;
    return;
  }
  drop_copy_record(run, path,
                   fmt::format("it is more than {} days old and cannot be read ({}); what it names is left where it is",
                               kUnreachableCopyRecordAge.count(), error.message),
                   sweep);
}

// Judges one entry of the records folder: a record of a gone writer that names a copy of its
// own is handed to its folder's sweep; everything else is settled here.
void take_copy_record(CopySweepRun& run, const std::string& entry, std::map<std::string, CopySweepFolder>& folders,
                      CopySweep& sweep) {
  const bool placed = entry.ends_with(kCopyRecordSuffix);
  if (!placed && !entry.ends_with(kUnplacedCopyRecordSuffix)) return;  // not a record's name
  const std::string token =
      entry.substr(0, entry.size() - (placed ? kCopyRecordSuffix.size() : kUnplacedCopyRecordSuffix.size()));
  const stdfs::path path = run.records_folder / entry;
  // The entry itself first: what is not a small regular file is never opened.
  auto named = run.fs.link_metadata(path);
  if (!named) {
    if (named.error().error_number() != ENOENT) ++sweep.kept;
    return;
  }
  if (named->type != fs::FileType::Regular || named->size > kCopyRecordSizeLimit) {
    remove_not_a_record(run, path, *named, sweep);
    return;
  }
  auto file = run.fs.open(path, fs::OpenOptions{.read = true, .write = false, .create = false,
                                                .follow_links = false, .non_blocking = true});
  if (!file) {
    if (file.error().error_number() != ENOENT) keep_unread_copy_record(run, path, named->modified, file.error(), sweep);
    return;
  }
  // And what was opened is judged again: the entry may have been replaced in between.
  auto held = run.fs.file_metadata(*file);
  if (!held || held->type != fs::FileType::Regular || held->device != named->device || held->inode != named->inode) {
    ++sweep.kept;  // judged again by the next start
    return;
  }
  auto locked = run.locks.try_lock_exclusive(*file);
  if (!locked) {
    keep_unread_copy_record(run, path, held->modified, locked.error(), sweep);
    return;
  }
  if (!*locked) {
    ++sweep.live;  // its copy's name carries its token, which no other record of this folder has
    return;
  }
  // The writer may have removed its record between the open and the lock: then it is done.
  auto still = run.fs.link_metadata(path);
  if (!still || still->device != held->device || still->inode != held->inode) return;
  if (!placed) {
    // Cut before it had its name: no copy was made after it.
    if (auto removed = run.fs.remove(path); !removed && removed.error().error_number() != ENOENT) {
      ++sweep.kept;
    } else {
      ++sweep.removed;
    }
    return;
  }
  auto text = read_copy_record(run.fs, *file);
  if (!text && text.error().error_number() != EFBIG) {
    keep_unread_copy_record(run, path, held->modified, text.error(), sweep);
    return;
  }
  auto place = text ? parse_copy_record(*text, token) : std::nullopt;
  if (!place) {
    drop_copy_record(run, path, "it names no temporary copy of its own", sweep);
    return;
  }
  CopySweepFolder& folder = folders[place->folder.string()];
  folder.folder = place->folder;
  folder.records.push_back(HeldCopyRecord{std::move(*file), path, std::move(*place), held->modified});
}

enum class CopyRemoval { Done, Kept };

// Removes the copy and its companions inside its open folder, regular files only; a missing file
// is gone already.
CopyRemoval remove_recorded_copy(fs::FsOps& fs, fs::File& folder, const std::string& copy) {
  CopyRemoval outcome = CopyRemoval::Done;
  auto remove = [&](const std::string& name) {
    auto found = fs.metadata_at(folder, name);
    if (!found) {
      if (found.error().error_number() != ENOENT) outcome = CopyRemoval::Kept;
      return;
    }
    if (found->type != fs::FileType::Regular) return;  // never ours
    if (auto removed = fs.remove_at(folder, name); !removed && removed.error().error_number() != ENOENT) {
      outcome = CopyRemoval::Kept;
    }
  };
  remove(copy);
  for (std::string_view suffix : kDatabaseCompanionSuffixes) remove(copy + std::string(suffix));
  return outcome;
}

// Sweeps the records of one folder: each copy goes with its record; a record whose copy cannot
// be removed now is kept, up to kUnreachableCopyRecordAge, then dropped.
CopySweep sweep_copy_folder(CopySweepRun& run, CopySweepFolder& group) {
  CopySweep sweep;
  auto folder = run.fs.open_folder_without_links(group.folder);
  bool changed = false;
  for (HeldCopyRecord& record : group.records) {
    if (folder && remove_recorded_copy(run.fs, *folder, record.place.name) == CopyRemoval::Done) {
      changed = true;
      if (auto removed = run.fs.remove(record.path); !removed && removed.error().error_number() != ENOENT) {
        ++sweep.kept;
      } else {
        ++sweep.removed;
      }
      continue;
    }
    if (run.now - record.written > kUnreachableCopyRecordAge) {
      drop_copy_record(run, record.path,
                       fmt::format("it is more than {} days old and {} cannot be swept ({}); {} is left where it is",
                                   kUnreachableCopyRecordAge.count(), group.folder.string(),
                                   folder ? "a file could not be removed" : folder.error().message, record.place.name),
                       sweep);
      continue;
    }
    ++sweep.kept;  // swept by a later start, when the folder is back
  }
  if (folder && changed) (void)run.fs.sync_file(*folder);
  return sweep;
}

// Sweeps folders until none waits; the thread that ends the last one answers.
void sweep_waiting_copy_folders(const std::shared_ptr<CopySweepRun>& run) {
  for (;;) {
    CopySweepFolder group;
    {
      const std::lock_guard lock(run->mutex);
      if (run->waiting.empty()) return;
      group = std::move(run->waiting.front());
      run->waiting.pop_front();
    }
    const CopySweep part = sweep_copy_folder(*run, group);
    group.records.clear();  // the records' locks go before the answer
    const std::lock_guard lock(run->mutex);
    add_copy_sweep(run->totals, part);
    if (--run->folders_left == 0) run->done.set_value(run->totals);
  }
}

void run_copy_sweep(const std::shared_ptr<CopySweepRun>& run) {
  CopySweep taken;
  std::map<std::string, CopySweepFolder> folders;
  if (auto names = run->fs.list_folder(run->records_folder)) {
    for (const std::string& name : *names) take_copy_record(*run, name, folders, taken);
  }
  {
    const std::lock_guard lock(run->mutex);
    run->totals = taken;
    run->folders_left = folders.size();
    for (auto& [name, folder] : folders) run->waiting.push_back(std::move(folder));
    if (folders.empty()) {
      run->done.set_value(taken);
      return;
    }
  }
  const std::size_t helpers = std::min(folders.size(), kCopySweepThreads) - 1;
  for (std::size_t i = 0; i < helpers; ++i) {
    try {
      std::thread([run] { sweep_waiting_copy_folders(run); }).detach();
    } catch (const std::system_error&) {
      break;  // fewer threads: the folders wait for the ones there are
    }
  }
  sweep_waiting_copy_folders(run);
}

}  // namespace

std::shared_future<CopySweep> start_copy_sweep(fs::FsOps& fs, std::filesystem::path records_folder,
                                               clock::WallTime now, lock::LockOps& locks) {
  auto run = std::make_shared<CopySweepRun>(fs, locks, std::move(records_folder), now);
  std::shared_future<CopySweep> answer = run->done.get_future().share();
  try {
    std::thread([run] { run_copy_sweep(run); }).detach();
  } catch (const std::system_error&) {
    run->done.set_value(CopySweep{});  // no thread to be had: the records stay for a later start
  }
  return answer;
}

CopySweep sweep_copy_records(fs::FsOps& fs, const std::filesystem::path& records_folder, clock::WallTime now,
                             lock::LockOps& locks) {
  return start_copy_sweep(fs, records_folder, now, locks).get();
}

}  // namespace palisor::backup
