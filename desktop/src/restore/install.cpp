/*
 * Swaps a prepared restore candidate in for the live database by renaming it, with an identity
 * check on each side of the rename. The candidate's recorded FileIdentity is the reference for
 * both checks, and CandidateGuard cleans up the candidate path on the early exits. The order is
 * fixed: check, rename, check again, disarm, remove sidecars, flush; the step that fails decides
 * the InstallError kind.
 */
#include "restore/install.hpp"

#include "core/io_ports.hpp"
#include "snapshots/snapshot_files.hpp"

#include <fmt/format.h>

#include <utility>

namespace palisor::restore {

// Takes over the duty to delete: the source is left disarmed, so its destructor does nothing and
// only one guard acts on the path.
CandidateGuard::CandidateGuard(CandidateGuard&& other) noexcept
    : path_(std::move(other.path_)), fs_(other.fs_), armed_(std::exchange(other.armed_, false)) {}

CandidateGuard::~CandidateGuard() {
  if (armed_) snapshots::remove_file_quietly(path_, *fs_);
}

std::expected<void, std::string> verify_installed_file(const FileIdentity& expected,
                                                       const std::filesystem::path& database, fs::FsOps& fs) {
  auto failed = [](std::string_view why) {
    return std::unexpected(fmt::format("The restored database could not be verified after the swap: {}", why));
  };
  auto file = open_restore_file(database, fs);
  if (!file) return failed(file.error());
  // The identity is read from the opened handle, not looked up again by path, so it belongs to the
  // very file that was opened.
  auto identity = file_identity(*file, fs);
  if (!identity) return failed(identity.error());
  if (*identity != expected) return std::unexpected("The file installed at the database path is not the prepared restore candidate.");
  return {};
}

// The guard is taken by value, so each return before disarm() destroys it armed and triggers the
// deletion.
std::expected<void, InstallError> install_restore_candidate(RestoreCandidate candidate, CandidateGuard guard,
                                                            const std::filesystem::path& candidate_path,
                                                            const std::filesystem::path& database, fs::FsOps& fs) {
  auto before_swap = [](std::string message) {
    return std::unexpected(InstallError{InstallError::Kind::BeforeSwap, std::move(message), false});
  };
  // Linux cannot rename an open handle: the path is renamed once it is proved to name the
  // prepared file, and the result is proved again after the swap.
  (void)fs.close(candidate.handle);
  {
    auto reopened = open_restore_file(candidate_path, fs);
    if (!reopened) return before_swap(fmt::format("Cannot verify restore candidate: {}", reopened.error()));
    auto identity = file_identity(*reopened, fs);
    if (!identity) return before_swap(fmt::format("Cannot verify restore candidate: {}", identity.error()));
    if (*identity != candidate.identity) return before_swap("The restore candidate changed unexpectedly and was not installed.");
  }
  if (auto renamed = fs.rename(candidate_path, database); !renamed) {
    return before_swap(fmt::format("Failed to move restored database into place: {}", os_error_text(renamed.error())));
  }
  if (auto verified = verify_installed_file(candidate.identity, database, fs); !verified) {
    return std::unexpected(InstallError{InstallError::Kind::AfterSwap, std::move(verified.error()), false});
  }
  guard.disarm();
  // SQLite finds these files by name beside the database, so an old journal or log left here could
  // be applied to the restored file.
  if (auto sidecars = remove_database_sidecars(database, fs); !sidecars) {
    return std::unexpected(InstallError{InstallError::Kind::SidecarsRemain, std::move(sidecars.error()), false});
  }
  if (auto flushed = snapshots::flush_published_file(database, fs); !flushed) {
    return std::unexpected(InstallError{InstallError::Kind::AfterSwap, std::move(flushed.error()), true});
  }
  return {};
}

}  // namespace palisor::restore
