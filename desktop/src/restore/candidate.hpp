// Building a restore candidate: a second private copy of the staging file, proved identical to
// what was previewed, opened defensively, re-keyed with this computer's key when it came from a
// passphrase backup, checked for hostile schema objects, migrated, and checked again from every
// side. Runs on its caller's thread; never touches the live database.
#pragma once

#include "db/database_key.hpp"
#include "restore/install.hpp"
#include "restore/staging.hpp"

#include <expected>
#include <filesystem>
#include <stop_token>
#include <string>

namespace palisor::restore {

// Builds and verifies the candidate at `candidate_path`; `passphrase` is the key that opened the
// staging file, or null for this computer's key. After a failure the candidate file may remain
// (the caller's CandidateGuard removes it). The copy ends with kRestoreStopped once `stop` is asked.
std::expected<RestoreCandidate, std::string> build_restore_candidate(RestoreStaging& staging,
                                                                     const std::filesystem::path& candidate_path,
                                                                     const db::SecretText* passphrase,
                                                                     const std::stop_token& stop = {});

}  // namespace palisor::restore
