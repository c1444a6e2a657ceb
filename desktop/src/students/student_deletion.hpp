// Deleting a student with everything that belongs to it: one BEGIN IMMEDIATE transaction on the
// connection `is_demo` selects, then, after the commit and with that connection's lock released,
// the removal of the student's interview audio files. Called on the dispatcher's thread.
#pragma once

#include "core/json.hpp"
#include "db/command_error.hpp"
#include "db/state.hpp"
#include "platform/fs/fs_ops.hpp"
#include "platform/fs/known_folders.hpp"

#include <cstdint>
#include <expected>
#include <string_view>

namespace palisor::students {

// How many rows of each kind belonged to the student (counted inside the transaction, before the
// deletions; the claims as the DELETE removed them).
struct StudentDeletionCounts {
  std::int64_t sessions = 0;
  std::int64_t interventions = 0;
  std::int64_t portraits = 0;
  std::int64_t planned_observations = 0;
  std::int64_t interviews = 0;
  std::int64_t student_definitions = 0;
  std::int64_t student_abc_tags = 0;
  std::int64_t indirect_abc_sessions = 0;
  std::int64_t indirect_abc_entries = 0;  // the entries that go: of the student's sessions or its own
  std::int64_t student_fba_claims = 0;
  // The ten keys in this order: sessions, interventions, portraits, plannedObservations,
  // interviews, studentDefinitions, studentAbcTags, indirectAbcSessions, indirectAbcEntries,
  // studentFbaClaims.
  OrderedJson to_json() const;
};

// Removes the student and its rows (claims, indirect ABC sessions and entries, interviews, its
// settings entries, figure participations, then the students row with its cascades) in one
// transaction; any failure rolls all of it back and removes no file. An id that names no student
// is no failure. The audio files go through interviews::delete_student_interviews with `files`
// and the data folder found through `env`.
std::expected<StudentDeletionCounts, db::DbCommandError> delete_student(
    db::DbState& state, std::string_view id, bool is_demo, fs::FsOps& files = fs::real_fs(),
    const fs::EnvLookup& env = fs::process_environment());

}  // namespace palisor::students
