#include "backup/copy_sweep.hpp"

#include "backup/copy_records.hpp"
#include "backup/passphrase_copy.hpp"
#include "core/logging.hpp"
#include "core/owned_folder.hpp"
#include "platform/fs/read_open_file.hpp"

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
  std::string entry;  // its name in the records folder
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
  // The records folder, opened without following a link before any folder is queued; from then on
  // only names inside it are looked at and removed (*_at calls), never the descriptor changed.
  fs::File records;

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
  into.left += part.left;
}

// Settles an entry with a record's name that is no small regular file, never opening it: a link,
// a FIFO or an oversized file is removed (the entry itself, never what a link leads to); a folder
// is left where it is with what it holds.
void settle_not_a_record(CopySweepRun& run, const std::string& entry, const fs::Metadata& found, CopySweep& sweep) {
  const stdfs::path path = run.records_folder / entry;
  const std::string kind = owned_folder::entry_kind_text(found);
  if (found.type == fs::FileType::Folder) {
    logging::warn(kCopySweepLogTarget, "left {} where it is: it is {}, not a record of a copy", path.string(), kind);
    ++sweep.left;
    return;
  }
  if (auto removed = run.fs.remove_at(run.records, entry); !removed && removed.error().error_number() != ENOENT) {
    logging::warn(kCopySweepLogTarget, "could not remove {}, which is {} and not a record of a copy: {}", path.string(),
                  kind, removed.error().message);
    ++sweep.kept;
    return;
  }
  logging::warn(kCopySweepLogTarget, "removed {}: it is {}, not a record of a copy", path.string(), kind);
  ++sweep.dropped;
}

// Removes a record whose writer is gone, without touching what it names.
void drop_copy_record(CopySweepRun& run, const std::string& entry, std::string_view why, CopySweep& sweep) {
  if (auto removed = run.fs.remove_at(run.records, entry); !removed && removed.error().error_number() != ENOENT) {
    ++sweep.kept;
    return;
  }
  logging::warn(kCopySweepLogTarget, "dropped the record {}: {}", (run.records_folder / entry).string(), why);
  ++sweep.dropped;
}

// A record that cannot be read now is kept for a later start, up to kUnreachableCopyRecordAge.
void keep_unread_copy_record(CopySweepRun& run, const std::string& entry, clock::WallTime written,
                             const fs::FsError& error, CopySweep& sweep) {
  if (run.now - written <= kUnreachableCopyRecordAge) {
    ++sweep.kept;
    return;
  }
  drop_copy_record(run, entry,
                   fmt::format("it is more than {} days old and cannot be read ({}); what it names is left where it is",
                               kUnreachableCopyRecordAge.count(), error.message),
                   sweep);
}

// Judges one entry of the records folder: a record of a gone writer that names a copy of its
// own is handed to its folder's sweep; everything else is settled here. Only a record's name
// (its token and suffix) is judged as a record; any other entry is left where it is, unopened.
void take_copy_record(CopySweepRun& run, const std::string& entry, std::map<std::string, CopySweepFolder>& folders,
                      CopySweep& sweep) {
  const auto record_name = parse_copy_record_name(entry);
  if (!record_name) {
    logging::warn(kCopySweepLogTarget, "left {} where it is: its name is not a record's",
                  (run.records_folder / entry).string());
    ++sweep.left;
    return;
  }
  const std::string token(record_name->token);
  // The entry itself first: what is not a small regular file is never opened.
  auto named = run.fs.metadata_at(run.records, entry);
  if (!named) {
    if (named.error().error_number() != ENOENT) ++sweep.kept;
    return;
  }
  if (named->type != fs::FileType::Regular || named->size > kCopyRecordSizeLimit) {
    settle_not_a_record(run, entry, *named, sweep);
    return;
  }
  auto file = run.fs.open_at(run.records, entry, fs::OpenOptions{.read = true, .write = false, .create = false,
                                                                 .follow_links = false, .non_blocking = true});
  if (!file) {
    if (file.error().error_number() != ENOENT) keep_unread_copy_record(run, entry, named->modified, file.error(), sweep);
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
    keep_unread_copy_record(run, entry, held->modified, locked.error(), sweep);
    return;
  }
  if (!*locked) {
    ++sweep.live;  // its copy's name carries its token, which no other record of this folder has
    return;
  }
  // The writer may have removed its record between the open and the lock: then it is done.
  auto still = run.fs.metadata_at(run.records, entry);
  if (!still || still->device != held->device || still->inode != held->inode) return;
  if (!record_name->placed) {
    // Cut before it had its name: no copy was made after it.
    if (auto removed = run.fs.remove_at(run.records, entry); !removed && removed.error().error_number() != ENOENT) {
      ++sweep.kept;
    } else {
      ++sweep.removed;
    }
    return;
  }
  auto text = fs::read_open_file(run.fs, *file, kCopyRecordSizeLimit);
  if (!text && text.error().error_number() != EFBIG) {
    keep_unread_copy_record(run, entry, held->modified, text.error(), sweep);
    return;
  }
  auto place = text ? parse_copy_record(*text, token)
                    : std::expected<RecordedCopyPlace, std::string>(std::unexpected("it names no temporary copy of its own"));
  if (!place) {
    drop_copy_record(run, entry, place.error(), sweep);
    return;
  }
  CopySweepFolder& folder = folders[place->folder.string()];
  folder.folder = place->folder;
  folder.records.push_back(HeldCopyRecord{std::move(*file), entry, std::move(*place), held->modified});
}

enum class CopyRemoval { Done, Kept };

// Removes the copy and its companions inside its open folder, regular files only; a missing file
// is gone already.
CopyRemoval remove_recorded_copy(fs::FsOps& fs, fs::File& folder, const std::string& copy) {
  CopyRemoval outcome = CopyRemoval::Done;
  auto remove = [&](const std::string& name) {
    // Never ours unless a regular file; a missing one is gone already.
    auto gone = owned_folder::remove_own_file_at(fs, folder, name);
    if (!gone && gone.error().error_number() != ENOENT) outcome = CopyRemoval::Kept;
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
      if (auto removed = run.fs.remove_at(run.records, record.entry); !removed && removed.error().error_number() != ENOENT) {
        ++sweep.kept;
      } else {
        ++sweep.removed;
      }
      continue;
    }
    if (run.now - record.written > kUnreachableCopyRecordAge) {
      drop_copy_record(run, record.entry,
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
  // Nothing is read or removed through a link: what is not the program's own folder is set aside.
  if (auto records = open_copy_records_folder(run->fs, run->records_folder, false)) {
    run->records = std::move(*records);
    if (auto names = run->fs.list_open_folder(run->records)) {
      for (const std::string& name : *names) take_copy_record(*run, name, folders, taken);
    }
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
  // A thread for each folder, this one included, up to kCopySweepFolderThreads.
  const std::size_t helpers = std::min(folders.size(), kCopySweepFolderThreads) - 1;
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
