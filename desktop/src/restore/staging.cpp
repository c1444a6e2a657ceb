#include "restore/staging.hpp"

#include "core/sha256.hpp"
#include "core/io_ports.hpp"
#include "core/owned_folder.hpp"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>
#include <vector>

namespace palisor::restore {
namespace {

std::uint64_t random_u64() {
  std::uint64_t value = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1) {
    throw std::runtime_error("the random generator failed");  // a fault of the machine
  }
  return value;
}

constexpr std::string_view kStagingLogTarget = "palisor_lib::restore";

constexpr const char* kAliasRefusal =
    "That restore source is the live Palisor database or one of its working files. Choose a separate backup file.";

// The identities of the files the forbidden paths lead to: the live database and the candidate
// with their "-wal" and "-shm", each followed through any links, so a hard link, a symbolic link
// or any other name of one of them is caught. A path that leads nowhere is skipped.
std::expected<std::vector<FileIdentity>, std::string> forbidden_identities(const std::filesystem::path& live_db,
                                                                           fs::FsOps& fs) {
  const std::filesystem::path candidate = restore_candidate_path(live_db);
  std::vector<FileIdentity> identities;
  for (const std::filesystem::path& forbidden :
       {live_db, with_suffix(live_db, "-wal"), with_suffix(live_db, "-shm"), candidate, with_suffix(candidate, "-wal"),
        with_suffix(candidate, "-shm")}) {
    auto target = fs.metadata(forbidden);
    if (!target) {
      const int error = target.error().error_number();
      if (error == ENOENT || error == ENOTDIR) continue;
      return std::unexpected(fmt::format("Cannot inspect forbidden restore path: {}", os_error_text(target.error())));
    }
    identities.push_back(identity_of(*target));
  }
  return identities;
}

bool contains(const std::vector<FileIdentity>& identities, const FileIdentity& identity) {
  return std::find(identities.begin(), identities.end(), identity) != identities.end();
}

// Whether a file with this identity lies directly in `folder` (links there followed); a folder that
// cannot be listed holds nothing.
bool lies_in(const std::filesystem::path& folder, const FileIdentity& identity, fs::FsOps& fs) {
  auto names = fs.list_folder(folder);
  if (!names) return false;
  for (const std::string& name : *names) {
    auto entry = fs.metadata(folder / name);
    if (entry && entry->type == fs::FileType::Regular && identity_of(*entry) == identity) return true;
  }
  return false;
}

// Whether the symbolic link `source` leads to one of the program's own files: a forbidden file, or
// any file of the live database's folder or of its "snapshots" folder (snapshots, staging copies).
// Such a link is refused as the live database; any other link as a link.
bool link_leads_to_program_files(const std::filesystem::path& source, const std::filesystem::path& live_db,
                                 fs::FsOps& fs) {
  auto target = fs.metadata(source);
  if (!target || target->type != fs::FileType::Regular) return false;
  const FileIdentity identity = identity_of(*target);
  auto forbidden = forbidden_identities(live_db, fs);
  if (forbidden && contains(*forbidden, identity)) return true;
  const std::filesystem::path folder = live_db.parent_path();
  return lies_in(folder, identity, fs) || lies_in(folder / "snapshots", identity, fs);
}

// Creates the staging file under a fresh random name; answers its path and write handle.
std::expected<std::pair<std::filesystem::path, fs::File>, std::string> create_staging_file(
    const std::filesystem::path& folder, fs::FsOps& fs) {
  for (int attempt = 0; attempt < kStagingNameAttempts; ++attempt) {
    const std::filesystem::path candidate = folder / fmt::format("{}{:016x}", kStagingPrefix, random_u64());
    auto created = fs.open(candidate, fs::OpenOptions{.read = false, .write = true, .create = true, .exclusive = true,
                                                      .follow_links = false, .mode = 0600});
    if (created) return std::make_pair(candidate, std::move(*created));
    if (created.error().error_number() == EEXIST) continue;
    return std::unexpected(
        fmt::format("Failed to create private restore staging file: {}", os_error_text(created.error())));
  }
  return std::unexpected("Could not allocate a private restore staging file.");
}

// Deletes the staging file and its journal siblings through its open folder, each only when it is
// a regular file: a link or folder of those names is never the program's and stays, with a Warn line.
void remove_staging_files(const std::filesystem::path& path, fs::FsOps& fs) {
  auto folder = owned_folder::open_holding_folder(fs, path.parent_path());
  if (!folder) return;
  for (std::string_view suffix : {"", "-wal", "-shm", "-journal"}) {
    const std::string name = path.filename().string() + std::string(suffix);
    (void)owned_folder::remove_own_file_at(fs, *folder, name, path.parent_path() / name, kStagingLogTarget);
  }
}

}  // namespace

RestoreStaging::RestoreStaging(fs::File handle, std::filesystem::path path, FileIdentity identity, std::uint64_t size,
                               Sha256Digest digest, fs::FsOps& fs)
    : handle_(std::move(handle)), path_(std::move(path)), identity_(identity), size_(size), digest_(digest), fs_(&fs) {}

RestoreStaging::RestoreStaging(RestoreStaging&& other) noexcept
    : handle_(std::move(other.handle_)),
      path_(std::exchange(other.path_, {})),
      identity_(other.identity_),
      size_(other.size_),
      digest_(other.digest_),
      fs_(other.fs_) {}

RestoreStaging& RestoreStaging::operator=(RestoreStaging&& other) noexcept {
  if (this != &other) {
    drop();
    handle_ = std::move(other.handle_);
    path_ = std::exchange(other.path_, {});
    identity_ = other.identity_;
    size_ = other.size_;
    digest_ = other.digest_;
    fs_ = other.fs_;
  }
  return *this;
}

void RestoreStaging::drop() {
  if (handle_.is_open()) (void)fs_->close(handle_);
  if (path_.empty()) return;
  remove_staging_files(path_, *fs_);
  path_.clear();
}

std::expected<Sha256Digest, std::string> hashed_copy(fs::FsOps& fs, fs::File& source, fs::File* target,
                                                     std::uint64_t expected_size, const std::stop_token& stop) {
  Sha256 hasher;
  std::vector<char> buffer(kHashChunk);
  const std::uint64_t limit = expected_size + 1;
  std::uint64_t total = 0;
  while (total < limit) {
    if (stop.stop_requested()) return std::unexpected(std::string(kRestoreStopped));
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kHashChunk, limit - total));
    auto got = fs.read_at(source, total, std::span<char>(buffer.data(), want));
    if (!got) return std::unexpected(fmt::format("Failed to stage restore file: {}", os_error_text(got.error())));
    if (*got == 0) break;
    if (target != nullptr) {
      if (auto written = fs.write_all(*target, std::string_view(buffer.data(), *got)); !written) {
        return std::unexpected(fmt::format("Failed to stage restore file: {}", os_error_text(written.error())));
      }
    }
    hasher.update(std::string_view(buffer.data(), *got));
    total += *got;
  }
  if (total > expected_size) return std::unexpected("Restore source grew while it was being staged.");
  if (total < expected_size) return std::unexpected("Restore source was shortened while it was being staged.");
  return hasher.finish_bytes();
}

std::expected<RestoreStaging, std::string> stage_restore_source(const std::filesystem::path& source,
                                                                const std::filesystem::path& live_db, fs::FsOps& fs,
                                                                const std::stop_token& stop) {
  // Steps 1 to 3: the source, its identity and its size, from the open handle.
  auto input = open_restore_file(source, fs);
  if (!input) {
    if (input.error() == kSymlinkRefusal && link_leads_to_program_files(source, live_db, fs)) {
      return std::unexpected(kAliasRefusal);
    }
    return std::unexpected(std::move(input.error()));
  }
  auto metadata = fs.file_metadata(*input);
  if (!metadata) {
    return std::unexpected(fmt::format("Cannot inspect restore source: {}", os_error_text(metadata.error())));
  }
  const FileIdentity identity = identity_of(*metadata);
  const std::uint64_t size = metadata->size;
  if (size > kMaxRestoreSourceBytes) return std::unexpected("Backup file is too large (> 2 GB).");

  // Steps 4 and 5: never the live database or the candidate, under any of their names.
  auto forbidden = forbidden_identities(live_db, fs);
  if (!forbidden) return std::unexpected(std::move(forbidden.error()));
  if (contains(*forbidden, identity)) return std::unexpected(kAliasRefusal);

  // Steps 6 to 9: the copy, hashed while it is written, flushed; removed again on any failure.
  const std::filesystem::path folder = live_db.parent_path();
  if (folder.empty()) return std::unexpected("Invalid database path");
  auto created = create_staging_file(folder, fs);
  if (!created) return std::unexpected(std::move(created.error()));
  auto& [path, output] = *created;
  auto fail = [&](std::string message) -> std::expected<RestoreStaging, std::string> {
    if (output.is_open()) (void)fs.close(output);
    remove_staging_files(path, fs);
    return std::unexpected(std::move(message));
  };
  auto digest = hashed_copy(fs, *input, &output, size, stop);
  if (!digest) return fail(std::move(digest.error()));
  if (auto synced = fs.sync_file(output); !synced) {
    return fail(fmt::format("Failed to finish staging restore file: {}", os_error_text(synced.error())));
  }
  if (auto closed = fs.close(output); !closed) {
    return fail(fmt::format("Failed to finish staging restore file: {}", os_error_text(closed.error())));
  }

  // Step 10: the read handle on the copy and the copy's own identity.
  auto reopened = open_restore_file(path, fs);
  if (!reopened) return fail(std::move(reopened.error()));
  auto staged_identity = file_identity(*reopened, fs);
  if (!staged_identity) return fail(std::move(staged_identity.error()));
  return RestoreStaging(std::move(*reopened), path, *staged_identity, size, *digest, fs);
}

std::expected<void, std::string> check_restore_source_size(std::uint64_t size) {
  if (size == 0) return std::unexpected("Backup file is empty.");
  return {};
}

std::expected<bool, std::string> staged_source_is_plain_sqlite(RestoreStaging& staging) {
  if (!staging.is_open()) return std::unexpected("Restore staging file is closed");
  static constexpr char kHeader[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f', 'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};
  // A positioned read leaves the handle's own position alone, so no duplicate is needed.
  char head[16] = {};
  std::size_t have = 0;
  while (have < sizeof head) {
    auto got = staging.files().read_at(staging.handle(), have, std::span<char>(head + have, sizeof head - have));
    if (!got || *got == 0) return false;
    have += *got;
  }
  return std::memcmp(head, kHeader, sizeof head) == 0;
}

std::expected<void, std::string> verify_staged_restore_unchanged(RestoreStaging& staging) {
  auto reopened = open_restore_file(staging.path(), staging.files());
  if (!reopened) return std::unexpected(std::move(reopened.error()));
  auto identity = file_identity(*reopened, staging.files());
  if (!identity) return std::unexpected(std::move(identity.error()));
  if (*identity != staging.identity()) return std::unexpected("The private restore staging file changed unexpectedly.");
  return {};
}

}  // namespace palisor::restore
