// Installing a candidate over the live database path (success, a swapped candidate, a failed
// rename, old sidecars that stay, an unconfirmed flush), the leftover check, the outcome records
// and texts, and the rollback of a replacement key.
#include "restore/install.hpp"
#include "restore/outcomes.hpp"
#include "restore/replacement_key.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "capture_sink.hpp"
#include "platform/fs/faulty_fs.hpp"
#include "temp_dir.hpp"

namespace palisor::testing {
namespace {

namespace stdfs = std::filesystem;
using ::testing::StartsWith;
using restore::InstallError;

// A path that cannot be opened gives an empty string rather than an error, so comparing the result
// with non-empty text also proves that the file is there.
std::string slurp(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates the file or truncates an existing one. The temporary stream closes at the end of the
// statement, so the bytes can be read back on the next line. A failed write is not reported here.
void spit(const stdfs::path& path, const std::string& content) { std::ofstream(path, std::ios::binary) << content; }

// GoogleTest builds a new fixture object for each test, so a test starts with its own directory
// and files. Within one test the files carry over from step to step.
class InstallTest : public ::testing::Test {
 protected:
  // The start state is a live database with a "-wal" beside it and a candidate waiting to replace
  // it. The three texts differ, so reading the database path tells which file ended up there.
  InstallTest() {
    spit(database_, "old database");
    spit(restore::with_suffix(database_, "-wal"), "old wal");
    spit(candidate_path_, "restored database");
  }

  // Opens whatever file is at the candidate path now and takes the identity from the open handle,
  // not from the path. A file put at the same path later therefore does not match. Both results
  // are dereferenced unchecked, so the candidate must exist before the call.
  restore::RestoreCandidate candidate() {
    auto file = restore::open_restore_file(candidate_path_);
    auto identity = restore::file_identity(*file);
    return restore::RestoreCandidate{*identity, std::move(*file)};
  }

  // Runs one whole install with a matching candidate and a guard on its path. The guard and the
  // install share faults_, so a fault injected beforehand reaches this run. An install uses up the
  // candidate, so a test that calls this again writes a new one first.
  std::expected<void, InstallError> install() {
    auto made = candidate();
    return restore::install_restore_candidate(std::move(made), restore::CandidateGuard(candidate_path_, faults_),
                                              candidate_path_, database_, faults_);
  }

  // Declared first because the initialisers of the two paths below read it, and members are
  // initialised in declaration order.
  TempDir dir_;
  stdfs::path database_ = dir_ / "palisor.db";
  stdfs::path candidate_path_ = restore::restore_candidate_path(dir_ / "palisor.db");
  fs::FaultyFs faults_;
};

TEST_F(InstallTest, TheCandidateTakesTheDatabasesPlace) {
  EXPECT_EQ(candidate_path_.filename(), "palisor.db.restoring");
  ASSERT_TRUE(install().has_value());
  EXPECT_EQ(slurp(database_), "restored database");
  EXPECT_FALSE(stdfs::exists(candidate_path_));
  // SQLite looks for a "-wal" by name beside the database it opens, so the old one must not stay
  // next to the new file.
  EXPECT_FALSE(stdfs::exists(restore::with_suffix(database_, "-wal")));
}

// The four cases run on the same directory and build on each other. The first two must leave "old
// database" in place, the third replaces it, and the fourth uses the text "second restore" so that
// its result cannot be confused with the third's.
TEST_F(InstallTest, FailuresSayWhetherTheDatabasePathWasTouched) {
  // A candidate path that names another file by now.
  {
    // The candidate is made before the path is swapped, so it carries the identity of the first
    // file.
    auto made = candidate();
    // Removing and recreating gives the path a new file, while overwriting in place would keep the
    // old identity. The candidate still holds the first file open, so its inode number cannot be
    // reused for the second.
    stdfs::remove(candidate_path_);
    spit(candidate_path_, "someone else's file");
    auto result = restore::install_restore_candidate(std::move(made), restore::CandidateGuard(candidate_path_, faults_),
                                                     candidate_path_, database_, faults_);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, InstallError::Kind::BeforeSwap);
    EXPECT_EQ(result.error().message, "The restore candidate changed unexpectedly and was not installed.");
    EXPECT_EQ(slurp(database_), "old database");
    EXPECT_FALSE(stdfs::exists(candidate_path_));  // the armed guard deleted it
  }
  spit(candidate_path_, "restored database");
  // EXDEV is what a rename between two file systems reports. The fault is injected just before the
  // install, whose rename of the candidate it makes fail.
  faults_.inject({fs::FsOp::Rename, "*palisor.db.restoring", EXDEV, 0, 1});
  auto renamed = install();
  ASSERT_FALSE(renamed.has_value());
  EXPECT_EQ(renamed.error().kind, InstallError::Kind::BeforeSwap);
  EXPECT_THAT(renamed.error().message, StartsWith("Failed to move restored database into place: "));
  EXPECT_EQ(slurp(database_), "old database");

  // An old "-wal" that cannot be removed: installed and proved, but sidecars remain.
  spit(candidate_path_, "restored database");
  // A non-empty directory takes the place of the old "-wal": unlink refuses a directory and rmdir
  // refuses one that still holds something, so the file "held" is what keeps it from being
  // removed.
  stdfs::remove(restore::with_suffix(database_, "-wal"));
  stdfs::create_directory(restore::with_suffix(database_, "-wal"));
  spit(restore::with_suffix(database_, "-wal") / "held", "x");
  auto sidecars = install();
  // An error here does not mean that the old database is still in place. The kind tells the
  // caller, and the content check below shows the new data.
  ASSERT_FALSE(sidecars.has_value());
  EXPECT_EQ(sidecars.error().kind, InstallError::Kind::SidecarsRemain);
  EXPECT_EQ(sidecars.error().message, "Could not remove the leftover file " + (dir_ / "palisor.db-wal").string() +
                                          " from an earlier restore. Delete it by hand and try the restore again.");
  EXPECT_EQ(slurp(database_), "restored database");
  // Clears the obstacle, or the next case would meet the same sidecar failure instead of the flush
  // failure it is after.
  stdfs::remove_all(restore::with_suffix(database_, "-wal"));

  // Installed and proved, but not confirmed on disk.
  spit(candidate_path_, "second restore");
  // The pattern ends in "palisor.db", so it fits the file under its final name and not the
  // candidate under its ".restoring" name. The failure thus comes after the rename.
  faults_.inject({fs::FsOp::SyncFile, "*palisor.db", EIO, 0, 1});
  auto flushed = install();
  ASSERT_FALSE(flushed.has_value());
  EXPECT_EQ(flushed.error().kind, InstallError::Kind::AfterSwap);
  EXPECT_TRUE(flushed.error().durability_unconfirmed);
  EXPECT_THAT(flushed.error().message, StartsWith("Failed to flush the published file: "));
  EXPECT_EQ(slurp(database_), "second restore");
}

TEST_F(InstallTest, LeftoverCheck) {
  // Paths that do not exist pass the check. In the next call the first path is absent and the
  // second exists, so the check has to look beyond the first entry, and a directory counts as a
  // leftover too.
  EXPECT_TRUE(restore::check_leftovers_gone({dir_ / "nothing-here", dir_ / "nor-here"}).has_value());
  stdfs::create_directory(dir_ / "leftover");
  EXPECT_THAT(restore::check_leftovers_gone({dir_ / "nothing-here", dir_ / "leftover"}).error(),
              StartsWith("Could not remove the leftover file " + (dir_ / "leftover").string()));
}

TEST(RestoreOutcomes, RecoveryRecordsAndTexts) {
  using Kind = restore::RecoveryInstallFailure::Kind;
  // Installed appears twice because the flag splits it: false gives "reopenFailed" and true gives
  // "durabilityUnconfirmed". The other kinds are tried with the flag off.
  const std::vector<std::tuple<Kind, bool, std::string>> cases = {
      {Kind::LiveUntouched, false, "liveUntouched"},
      {Kind::BeforeSwap, false, "beforeSwap"},
      {Kind::Installed, false, "reopenFailed"},
      {Kind::Installed, true, "durabilityUnconfirmed"},
      {Kind::SidecarsRemain, false, "sidecarsRemain"},
  };
  for (const auto& [kind, flag, name] : cases) {
    const auto record = restore::restore_install_message({kind, "why", flag}, true, std::nullopt);
    const OrderedJson json = restore::recovery_restore_error_json(record);
    EXPECT_EQ(json["outcome"], name);
    // Position 0 means that "outcome" is the first key written. OrderedJson keeps insertion order,
    // so this pins the layout as well as the value.
    EXPECT_EQ(json.dump().find(R"({"outcome":)"), 0u);
    EXPECT_EQ(json["message"].get<std::string>(), std::string(restore::restore_outcome_sentence(record.outcome)) + " why");
    EXPECT_TRUE(json["startup"].is_null());
  }
  EXPECT_EQ(restore::recovery_restore_error_json(restore::restore_failure_live_untouched("It failed.", false)).dump(),
            R"({"outcome":"liveUntouched","message":"Nothing was changed. It failed.","restoreMayHelp":false,"startup":null})");
  // The loop compares messages with restore_outcome_sentence itself and would not notice a changed
  // sentence. This check spells the text out for an Installed failure with the flag set.
  EXPECT_THAT(restore::restore_install_message({Kind::Installed, "x", true}, false, std::nullopt).message,
              StartsWith("The backup was installed but could not be confirmed as saved to disk."));

  // Without a snapshot path the message names no saved copy. The next call passes a path and a
  // different last argument, and its text then says where the replaced database was saved.
  EXPECT_EQ(restore::restore_completed_message("/d/palisor.db", std::nullopt, "boom", false),
            "The restore COMPLETED: /d/palisor.db now holds the backup you chose, and your previous data has been "
            "replaced. Palisor could not reopen the restored database (boom), so it cannot show it to you until you "
            "restart. Please restart Palisor.");
  EXPECT_THAT(restore::restore_completed_message("/d/palisor.db", stdfs::path("/d/snapshots/prerestore-x.db"), "e", true),
              ::testing::HasSubstr("could undo it. The database it replaced was saved to /d/snapshots/prerestore-x.db. "
                                   "Please restart Palisor;"));
  EXPECT_EQ(restore::stopped_reopen_failed_message("Stopped.", "locked"),
            "Stopped. \u2014 and the existing database could not be reopened (locked). Nothing was changed on disk: "
            "your database is exactly as it was. Please restart Palisor.");
}

TEST(ReplacementKey, RollbackLogsAFailedRemovalAndAnswersBeforeSwap) {
  // The capture is set up before the first rollback, so log records from both calls land in the
  // same sink.
  ScopedCapture capture;
  CaptureSink& sink = capture.sink();
  // With no removal function there is no key to take back: the message passes through unchanged
  // and nothing is logged.
  auto plain = restore::rollback_replacement_key(std::nullopt, "The candidate failed.");
  EXPECT_EQ(plain.kind, restore::RecoveryInstallFailure::Kind::BeforeSwap);
  EXPECT_EQ(plain.message, "The candidate failed.");
  EXPECT_TRUE(sink.records().empty());

  int calls = 0;
  // Stands in for a keyring that refuses the removal. It counts its calls through the captured
  // reference, which shows below that the rollback tries once and does not retry.
  restore::RemoveReplacementKey failing = [&calls]() -> std::expected<void, std::string> {
    ++calls;
    return std::unexpected("the keyring is locked");
  };
  auto rolled = restore::rollback_replacement_key(failing, "The candidate failed.");
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(rolled.kind, restore::RecoveryInstallFailure::Kind::BeforeSwap);
  // The failed removal does not replace the message about the candidate. It goes to the log as a
  // warning, and the caller still learns why the install stopped.
  EXPECT_EQ(rolled.message, "The candidate failed.");
  EXPECT_THAT(sink.messages(logging::Level::Warn, "palisor_lib::db::backup"),
              ::testing::ElementsAre(
                  "could not remove the unused replacement key after a pre-install failure: the keyring is locked"));
  // The check above filters by level and target. This total shows that the sink received no other
  // record from either call.
  EXPECT_EQ(sink.records().size(), 1u);
}

}  // namespace
}  // namespace palisor::testing
