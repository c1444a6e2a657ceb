// Installing a verified restore candidate in place of the live database file, and proving
// afterwards that the file at the database path is that candidate. Runs on the thread of its
// caller, who keeps every other user away from the database file; takes no lock.
#pragma once

#include "platform/fs/fs_ops.hpp"
#include "restore/restore_file.hpp"

#include <expected>
#include <filesystem>
#include <string>

namespace palisor::restore {

// A built and verified candidate: its identity and its open handle.
struct RestoreCandidate {
  FileIdentity identity;
  fs::File handle;
};

// Deletes the candidate file and its "-wal", "-shm" and "-journal" siblings when dropped armed
// (errors ignored); disarmed once the candidate has become the database.
class CandidateGuard {
 public:
  explicit CandidateGuard(std::filesystem::path path, fs::FsOps& fs = fs::real_fs()) : path_(std::move(path)), fs_(&fs) {}
  CandidateGuard(CandidateGuard&& other) noexcept;
  CandidateGuard& operator=(CandidateGuard&&) = delete;
  CandidateGuard(const CandidateGuard&) = delete;
  ~CandidateGuard();
  void disarm() { armed_ = false; }
  bool armed() const { return armed_; }

 private:
  std::filesystem::path path_;
  fs::FsOps* fs_;
  bool armed_ = true;
};

// The failure of install_restore_candidate; every case carries its message.
struct InstallError {
  enum class Kind {
    BeforeSwap,      // the database path was not changed
    AfterSwap,       // the rename happened; see durability_unconfirmed
    SidecarsRemain,  // installed and proved, but old "-wal", "-shm" or "-journal" files remain
  };
  Kind kind = Kind::BeforeSwap;
  std::string message;
  // AfterSwap: false when the installed file could not be proved to be the candidate, true when it
  // was proved but could not be flushed to disk.
  bool durability_unconfirmed = false;
};

// Renames the candidate onto the database path once the candidate path is proved to still name
// the prepared file, proves the result, removes the old sidecars and flushes. Takes the handle and
// the guard; the guard deletes the candidate on every failure before the swap.
std::expected<void, InstallError> install_restore_candidate(RestoreCandidate candidate, CandidateGuard guard,
                                                            const std::filesystem::path& candidate_path,
                                                            const std::filesystem::path& database,
                                                            fs::FsOps& fs = fs::real_fs());

// Whether the file at the database path has the expected identity; answers the failure text.
std::expected<void, std::string> verify_installed_file(const FileIdentity& expected,
                                                       const std::filesystem::path& database,
                                                       fs::FsOps& fs = fs::real_fs());

}  // namespace palisor::restore
