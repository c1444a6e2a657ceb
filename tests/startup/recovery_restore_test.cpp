// The recovery window's restore end to end in process: a launch that stops at the recovery window
// (a damaged main database, or one whose key is gone), the preview, unlock and confirm commands,
// the recovery copy beside it, the new key and the old snapshots set aside, the reopen into the
// main window; and the refusals, the withdrawn key of a failed install, the "unknown" answer of a
// restore that stopped inside, the exit that waits for a running restore, and startup_quit.
#include "backup/passphrase_copy.hpp"
#include "capture_sink.hpp"
#include "core/command_table.hpp"
#include "core/dispatcher.hpp"
#include "db/custody.hpp"
#include "db/key_slot.hpp"
#include "db/keychain.hpp"
#include "db/migrations.hpp"
#include "restore/pending_restore.hpp"
#include "startup/commands.hpp"
#include "startup/open_database.hpp"
#include "startup/recovery_state.hpp"
#include "startup/recovery_window.hpp"
#include "startup/setup_app.hpp"
#include "startup_world.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>

namespace palisor::startup {
namespace {

namespace stdfs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Shared by passphrase_backup, which seals with it, and previewed, which unlocks with it; the two
// must agree.
const std::string kPassphrase = "correct horse battery staple";

// A credential store that reads and removes through another and answers its writes with `write`:
// below, a fault of the program (a throw), or a gate's failure.
class WriteFailingStore final : public credentials::CredentialStore {
 public:
  // The inner store is held by reference and must outlive this one. The callable runs anew at each
  // write, so it may throw, block or answer an error.
  WriteFailingStore(credentials::CredentialStore& inner, std::function<std::expected<void, std::string>()> write)
      : inner_(inner), write_(std::move(write)) {}

 protected:
  // Reads pass straight through, so a launch finds the same stored or missing key as with the
  // inner store, and only the later write goes wrong.
  std::expected<std::optional<std::string>, std::string> get_within(const std::string& service,
                                                                    const std::string& account,
                                                                    const credentials::CallLimit& limit) override {
    return inner_.get(service, account, limit);
  }
  // The arguments are dropped: no key written through this store ever reaches the inner one.
  std::expected<void, std::string> set_within(const std::string&, const std::string&, const std::string&,
                                              const credentials::CallLimit&) override {
    return write_();
  }
  std::expected<void, std::string> remove_within(const std::string& service, const std::string& account,
                                                 const credentials::CallLimit& limit) override {
    return inner_.remove(service, account, limit);
  }

 private:
  credentials::CredentialStore& inner_;
  std::function<std::expected<void, std::string>()> write_;
};

// Writes that wait at a gate until the test opens it, then fail.
class WriteGate {
 public:
  // Entry is announced before the wait, so the test can tell that the calling thread has arrived.
  // Waiting releases the mutex, which lets open() take it, and the predicate covers both a
  // spurious wakeup and a gate that was opened beforehand.
  std::expected<void, std::string> pass() {
    std::unique_lock lock(mutex_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    return std::unexpected(std::string("the keychain is locked"));
  }
  // Returns at once if a writer has already come in. Neither flag is ever reset, so a gate serves
  // for one test only.
  void wait_until_entered() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return entered_; });
  }
  // Must be called once a writer is inside, or that writer waits for ever. Both flags share one
  // condition variable, so waiters are all woken and each checks its own flag.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool open_ = false;
};

// A database at `path` keyed with `key`, with the latest schema and one student per name.
void make_database(const stdfs::path& path, const db::DatabaseKey& key, const std::vector<std::string>& students) {
  // A failed ASSERT here leaves only this helper, not the calling test, which then goes on with an
  // incomplete database.
  auto connection = db::open_keyed_connection(path, db::OpenMode::Live, db::KeySource::raw(key));
  ASSERT_TRUE(connection);
  ASSERT_TRUE(db::migrations::run_migrations(connection->handle()));
  for (std::size_t i = 0; i < students.size(); ++i) {
    // The ids are s0, s1 and so on, so ordering by id gives back the order of the list for up to
    // ten names. Names are pasted into the SQL text and must not contain a single quote.
    ASSERT_TRUE(connection->execute_batch("INSERT INTO students (id, name) VALUES ('s" + std::to_string(i) + "', '" +
                                          students[i] + "')"));
  }
  // Moves what a write-ahead log still holds into the main file and empties the log, so that the
  // one file at the path carries all the rows when a test previews or copies it alone.
  ASSERT_TRUE(connection->execute_batch("PRAGMA wal_checkpoint(TRUNCATE)"));
}

class RecoveryRestoreTest : public ::testing::Test {
 protected:
  // The cached key and the pending restore belong to the process, not to this fixture. They are
  // cleared before and after each test, or a key left by one test could open a database that the
  // next one needs to be locked.
  RecoveryRestoreTest() {
    db::clear_cached_database_key(true);
    (void)restore::discard_pending_restore();
    stdfs::create_directories(world.data_dir());
  }
  ~RecoveryRestoreTest() override {
    // The dispatcher goes before the shared state is cleared, while the world whose app it was
    // built on still stands.
    dispatcher.reset();
    db::clear_cached_database_key(true);
    (void)restore::discard_pending_restore();
  }

  stdfs::path main_path() const { return world.data_dir() / "palisor.db"; }
  stdfs::path snapshots() const { return world.data_dir() / "snapshots"; }

  // This computer's key, stored as an earlier start would have.
  db::DatabaseKey store_key() {
    // The key goes into the store as hex text and is also returned, so that a test can make a
    // snapshot which this computer's key opens.
    const db::DatabaseKey key = db::generate_database_key();
    EXPECT_TRUE(db::keychain_set(world.store(), db::kDatabaseKeyAccount, db::key_to_hex(key).view()));
    return key;
  }
  // A main database that does not open as a database: damaged.
  void damage_main() { testing::put_file(main_path(), std::string(8192, '\x5a')); }

  // A passphrase backup holding these students, made under another key.
  stdfs::path passphrase_backup(const std::vector<std::string>& students) {
    const db::DatabaseKey other = db::generate_database_key();
    const stdfs::path source = outside.path() / "source.db";
    make_database(source, other, students);
    // write_passphrase_copy is given no key for the source, so the key is placed in the process
    // cache for the length of this call. It must be cleared again afterwards, or the launch that
    // follows could find a key it is not meant to have.
    db::cache_database_key(other);
    const stdfs::path backup = outside.path() / "backup.palisor";
    EXPECT_TRUE(backup::write_passphrase_copy(source, backup, db::SecretText(kPassphrase), outside.path() / "records"));
    db::clear_cached_database_key(true);
    return backup;
  }

  // The launch, which must end in the recovery window.
  void launch(const std::optional<StartupPorts>& ports = std::nullopt) {
    // Setup succeeds even when the database cannot be opened; landing in the recovery window is a
    // valid outcome, which is why the window labels are checked as well. Tests that replace the
    // credential store pass their own ports.
    ASSERT_TRUE(setup_app(world.app(), ports ? *ports : world.ports()));
    ASSERT_EQ(world.shell().window_labels(), std::vector<std::string>{"recovery"});
  }

  shell::CallAnswer call(const std::string& command, shell::Json args = shell::Json::object(),
                         const std::string& window = "recovery") {
    // The dispatcher is built and its handler installed at the first call, so a test that talks to
    // the shell directly must have made one call through here before. The window defaults to
    // "recovery"; another label is passed to test the refusal.
    if (!dispatcher) {
      dispatcher = std::make_unique<Dispatcher>(std::make_shared<const CommandTable>(startup_commands()), world.app());
      shell::ShellHandlers handlers;
      handlers.invoke = dispatcher->handler();
      world.shell().set_handlers(std::move(handlers));
    }
    // Blocks until the command has answered, so a command that is held up on purpose cannot be
    // started through this helper.
    return world.shell().call(command, std::move(args), window).wait();
  }
  // The token of a preview (unlocked with the passphrase when one is asked for).
  std::string previewed(const stdfs::path& file) {
    // A file that opens with a known key answers its token at once. A passphrase backup answers
    // with a failure that also carries a token; that one only serves the unlock command, whose own
    // answer holds the token to confirm with.
    const auto preview = call("startup_preview_restore", {{"path", file.string()}});
    if (preview.ok) return preview.value["token"].get<std::string>();
    EXPECT_EQ(preview.value["kind"], "passphraseRequired") << preview.value.dump();
    const auto unlocked =
        call("startup_unlock_restore", {{"token", preview.value["token"]}, {"passphrase", kPassphrase}});
    EXPECT_TRUE(unlocked.ok) << unlocked.value.dump();
    return unlocked.value["token"].get<std::string>();
  }

  // Reads through the connection the program itself holds, not by opening the file again, so the
  // names prove that the restored database is the one now in use. The list is empty when no
  // database state is registered.
  std::vector<std::string> students_now() {
    const auto state = world.registry().get<db::DbState>();
    if (!state) return {};
    auto held = state->main_connection().lock();
    std::vector<std::string> names;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2((*held)->handle(), "SELECT name FROM students ORDER BY id", -1, &statement, nullptr) ==
        SQLITE_OK) {
      while (sqlite3_step(statement) == SQLITE_ROW) {
        // SQLite keeps the column text only until the next step, so it is copied into a string
        // right away.
        names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
      }
    }
    // Reached after a failed prepare too; the statement is then null, and finalizing null does
    // nothing.
    sqlite3_finalize(statement);
    return names;
  }
  // Answers every entry of the recovery folder, whatever its name. A count of one therefore also
  // shows that no staging folder was left beside the published copy.
  std::vector<stdfs::path> damaged_folders() const {
    std::vector<stdfs::path> found;
    if (!stdfs::exists(world.data_dir() / "recovery")) return found;
    for (const auto& entry : stdfs::directory_iterator(world.data_dir() / "recovery")) found.push_back(entry.path());
    return found;
  }
  std::shared_ptr<RecoveryState> recovery() { return world.registry().get<RecoveryState>(); }

  // Members are destroyed in reverse order, so the log capture outlasts the world and the
  // dispatcher goes before the world it refers to.
  testing::ScopedCapture capture;
  testing::StartupWorld world;
  testing::TempDir outside;
  std::unique_ptr<Dispatcher> dispatcher;
};

TEST_F(RecoveryRestoreTest, ADamagedDatabaseIsReplacedByASnapshotAndTheMainWindowOpens) {
  const db::DatabaseKey key = store_key();
  // The same bytes as damage_main writes, kept to compare with the copy set aside. The two must be
  // changed together.
  const std::string damaged(8192, '\x5a');
  damage_main();
  make_database(outside.path() / "snapshot.db", key, {"Ada", "Ben"});
  launch();
  // Written after the launch, so finding it in the damaged folder shows that the copy is made when
  // the restore is confirmed and takes the journal files as they are then.
  testing::put_file(world.data_dir() / "palisor.db-wal", "old wal");
  ASSERT_TRUE(recovery()->restore_may_help.load());

  const std::string token = previewed(outside.path() / "snapshot.db");
  const auto confirmed = call("startup_confirm_restore", {{"token", token}});
  ASSERT_TRUE(confirmed.ok) << confirmed.value.dump();
  EXPECT_EQ(confirmed.value, nullptr);

  EXPECT_EQ(world.shell().window_labels(), std::vector<std::string>{"main"});
  EXPECT_EQ(students_now(), (std::vector<std::string>{"Ada", "Ben"}));
  const auto folders = damaged_folders();
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_THAT(folders[0].filename().string(), StartsWith("damaged-"));
  EXPECT_EQ(testing::file_text(folders[0] / "palisor.db"), damaged);
  EXPECT_EQ(testing::file_text(folders[0] / "palisor.db-wal"), "old wal");
  EXPECT_FALSE(stdfs::exists(world.data_dir() / "palisor.db.restoring"));
  // The snapshot was made under the stored key, so this restore must leave the key as it was,
  // unlike the restore after a lost key.
  EXPECT_EQ(world.stored_key(), db::key_to_hex(key).view());
  EXPECT_THAT(capture.sink().messages(logging::Level::Info, "palisor_lib::startup"),
              ::testing::Contains(StartsWith("recovery restore installed; damaged file set aside at ")));

  // The program now runs with a database: the recovery commands refuse.
  const auto again = call("startup_confirm_restore", {{"token", token}});
  ASSERT_FALSE(again.ok);
  // The token was already used, yet the message is about the open database: that check comes
  // before the one on the token.
  EXPECT_EQ(again.value["outcome"], "liveUntouched");
  EXPECT_EQ(again.value["message"], "Nothing was changed. Palisor is already running with a database open.");
}

// The recovery folder is the program's own: with "recovery" a link to the user's documents, which
// hold a folder named as a staging folder, the restore removes and writes nothing there; the link
// is set aside and the damaged copy is made in a new folder of the program's own.
TEST_F(RecoveryRestoreTest, ARecoveryFolderThatIsALinkHasNothingOfTheUsersTouched) {
  const db::DatabaseKey key = store_key();
  damage_main();
  make_database(outside.path() / "snapshot.db", key, {"Ada"});
  testing::TempDir documents;
  testing::put_file(documents / ".staging-1-2" / "thesis.odt", "the user's thesis");
  stdfs::create_directory_symlink(documents.path(), world.data_dir() / "recovery");
  launch();

  const auto confirmed = call("startup_confirm_restore", {{"token", previewed(outside.path() / "snapshot.db")}});
  ASSERT_TRUE(confirmed.ok) << confirmed.value.dump();
  EXPECT_EQ(students_now(), (std::vector<std::string>{"Ada"}));
  std::vector<std::string> in_documents;
  // The walk lists folders as well as files, so anything added to or removed from the documents,
  // at any depth, changes the list. It is sorted because the walk has no fixed order.
  for (const auto& entry : stdfs::recursive_directory_iterator(documents.path())) {
    in_documents.push_back(stdfs::relative(entry.path(), documents.path()).string());
  }
  std::sort(in_documents.begin(), in_documents.end());
  EXPECT_EQ(in_documents, (std::vector<std::string>{".staging-1-2", ".staging-1-2/thesis.odt"}));
  EXPECT_EQ(testing::file_text(documents / ".staging-1-2" / "thesis.odt"), "the user's thesis");
  // symlink_status does not follow links, so this holds only if a real folder has taken the link's
  // place. Plain is_directory on the path would also accept the old link.
  EXPECT_TRUE(stdfs::is_directory(stdfs::symlink_status(world.data_dir() / "recovery")));
  const auto folders = damaged_folders();
  ASSERT_EQ(folders.size(), 1u);
  EXPECT_THAT(folders[0].filename().string(), StartsWith("damaged-"));
  // The warning has to give both the link's path and where it pointed.
  EXPECT_THAT(capture.sink().messages(logging::Level::Warn, "palisor_lib::db::recovery_copy"),
              ::testing::Contains(::testing::HasSubstr((world.data_dir() / "recovery").string() +
                                                       " is a symbolic link to " + documents.path().string())));
}

// Only a start that holds the instance lock sweeps the recovery copies' staging folders that earlier
// runs left: one that could not take the lock may be beside a copy whose restore is under way.
class RecoveryRestoreLockTest : public RecoveryRestoreTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RecoveryRestoreLockTest, OnlyAStartHoldingTheInstanceLockSweepsTheRecoveryStaging) {
  const bool holder = GetParam();
  const db::DatabaseKey key = store_key();
  damage_main();
  make_database(outside.path() / "snapshot.db", key, {"Ada"});
  // Both the name and the content fit what the sweep removes, as the recovery copy tests show, so
  // the lock alone decides whether this folder stays.
  const stdfs::path leftover = world.data_dir() / "recovery" / ".staging-1-2";
  testing::put_file(leftover / "palisor.db", "an earlier run's recovery copy");
  if (!holder) {  // neither the lock file's lock nor the folder's can be taken
    // One failure for each of the two locks: with only one, the start could still take the other
    // lock and count as the holder.
    world.locks().fail(ENOLCK);
    world.locks().fail(ENOLCK);
  }
  launch();

  const auto confirmed = call("startup_confirm_restore", {{"token", previewed(outside.path() / "snapshot.db")}});
  // The restore itself has to succeed in both runs; lacking the lock costs only the sweep.
  ASSERT_TRUE(confirmed.ok) << confirmed.value.dump();
  EXPECT_EQ(students_now(), (std::vector<std::string>{"Ada"}));
  // With the lock the leftover must be gone, so false is compared with false; without it the
  // leftover must still exist, so true is compared with true.
  EXPECT_EQ(stdfs::exists(leftover / "palisor.db"), !holder);
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutTheLock, RecoveryRestoreLockTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Holder" : "NoLock"; });

TEST_F(RecoveryRestoreTest, ALostKeyIsReplacedAndTheOldSnapshotsAreSetAside) {
  make_database(main_path(), db::generate_database_key(), {"Lost"});  // its key is gone
  stdfs::create_directories(snapshots());
  testing::put_file(snapshots() / "palisor-daily-20250101T000000Z.db", "old snapshot");
  const stdfs::path backup = passphrase_backup({"Cleo", "Dan"});
  launch();
  {
    // The braces release the lock on the held state before the commands below run, as they may
    // need it themselves.
    auto held = recovery()->held().lock();
    // The file is intact and only its key is missing, so the start reports it as locked rather
    // than damaged.
    ASSERT_EQ((*held)->failure.kind, StartupFailure::Kind::Locked);
  }

  const auto confirmed = call("startup_confirm_restore", {{"token", previewed(backup)}});
  ASSERT_TRUE(confirmed.ok) << confirmed.value.dump();
  EXPECT_EQ(world.shell().window_labels(), std::vector<std::string>{"main"});
  EXPECT_EQ(students_now(), (std::vector<std::string>{"Cleo", "Dan"}));

  const auto stored = world.stored_key();
  ASSERT_TRUE(stored);
  // A new key was stored as hex text, two characters for each byte, so 64 characters stand for 32
  // bytes.
  EXPECT_EQ(stored->size(), 64u);
  const auto folders = damaged_folders();
  ASSERT_EQ(folders.size(), 1u);
  // The old snapshots travel into the same damaged folder as the database copy, in a subfolder of
  // their own, while the program is left with a snapshots folder that no longer holds them.
  EXPECT_EQ(testing::file_text(folders[0] / "snapshots" / "palisor-daily-20250101T000000Z.db"), "old snapshot");
  EXPECT_TRUE(stdfs::is_directory(snapshots()));
  EXPECT_FALSE(stdfs::exists(snapshots() / "palisor-daily-20250101T000000Z.db"));

  // A later start finds the new key in the store and the restored data.
  auto reopened = open_database(world.data_dir(), {}, world.store(),
                                snapshots::SnapshotIo{world.files(), world.clock(), world.env()});
  ASSERT_TRUE(reopened);
}

TEST_F(RecoveryRestoreTest, ALostKeyRefusesABackupWithoutPassphraseBeforeAnythingIsMade) {
  const db::DatabaseKey lost = db::generate_database_key();
  make_database(main_path(), lost, {"Lost"});
  launch();
  // Taken after the launch, so that files made by the start itself do not count as a change when
  // the list is compared at the end.
  const auto before = testing::files_below(world.data_dir());
  // A pending restore that opened with a computer key (as if a key were installed when previewed).
  db::cache_database_key(lost);
  make_database(outside.path() / "snapshot.db", lost, {"Ada"});
  const std::string token = previewed(outside.path() / "snapshot.db");
  // The preview needed the cached key to open the file; the confirmation must find neither a
  // cached nor a stored one. The check on the key therefore has to be made again at confirmation
  // and cannot rest on the preview having succeeded.
  db::clear_cached_database_key(true);

  const auto refused = call("startup_confirm_restore", {{"token", token}});
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.value["outcome"], "liveUntouched");
  EXPECT_EQ(refused.value["message"],
            "Nothing was changed. This computer's key is gone, so only a backup saved with a passphrase can be "
            "restored.");
  EXPECT_EQ(refused.value["restoreMayHelp"], true);
  EXPECT_EQ(refused.value["startup"], nullptr);
  EXPECT_FALSE(world.stored_key());
  // Counting the writes is stricter than looking for the key: a key stored and then withdrawn
  // would also be absent at the end, but the refusal has to come before any write.
  EXPECT_EQ(world.store().calls(testing::MemoryCredentialStore::Operation::Set), 0u);
  EXPECT_TRUE(damaged_folders().empty());
  EXPECT_EQ(testing::files_below(world.data_dir()), before);
}

TEST_F(RecoveryRestoreTest, JournalFilesThatStayWithdrawTheNewKeyAndKeepTheRestoreOnOffer) {
  make_database(main_path(), db::generate_database_key(), {"Lost"});
  testing::put_file(world.data_dir() / "palisor.db-wal", "stuck");
  const stdfs::path backup = passphrase_backup({"Cleo"});
  launch();
  // Compared byte for byte after the failure, since the key to this file is gone and its rows
  // cannot be read.
  const std::string lost_bytes = testing::file_text(main_path());
  // Injected only after the launch, so that the start does not meet it. The restore gets as far as
  // the recovery copy and the new key, then fails on the old wal file before the main file is
  // replaced.
  world.files().inject(fs::Fault{fs::FsOp::RemoveAt, "*/palisor.db-wal", EBUSY});

  const auto failed = call("startup_confirm_restore", {{"token", previewed(backup)}});
  ASSERT_FALSE(failed.ok);
  EXPECT_EQ(failed.value["outcome"], "beforeSwap");
  EXPECT_THAT(failed.value["message"].get<std::string>(),
              StartsWith("The backup was not installed. The old journal files beside your records could not be "
                         "removed (Could not remove the leftover file "));
  EXPECT_THAT(failed.value["message"].get<std::string>(), HasSubstr("Your complete records were set aside at "));
  EXPECT_EQ(failed.value["restoreMayHelp"], true);
  EXPECT_FALSE(world.stored_key());  // stored before the install, withdrawn again
  EXPECT_EQ(testing::file_text(main_path()), lost_bytes);
  EXPECT_FALSE(stdfs::exists(world.data_dir() / "palisor.db.restoring"));
  EXPECT_EQ(world.shell().window_labels(), std::vector<std::string>{"recovery"});
  EXPECT_FALSE(world.registry().has<db::DbState>());
  // The main file was not replaced, so another attempt still makes sense and the offer stays up.
  EXPECT_TRUE(recovery()->restore_may_help.load());
  // The flag must fall on failure too, or every later confirmation would be refused with "A
  // restore is already running."
  EXPECT_FALSE(recovery()->restore_running.load());
}

TEST_F(RecoveryRestoreTest, AFailedMoveOfTheOldSnapshotsLowersTheOffer) {
  make_database(main_path(), db::generate_database_key(), {"Lost"});
  // An empty folder is enough here: the test needs something to move, not any content.
  stdfs::create_directories(snapshots());
  const stdfs::path backup = passphrase_backup({"Cleo"});
  launch();
  // This move comes after the install, so by the time it fails the backup is already the main
  // database. The order explains the checks below: the new key has to stay, whereas a failure
  // before the swap withdraws it.
  world.files().inject(fs::Fault{fs::FsOp::Rename, "*/snapshots", EXDEV});

  const auto failed = call("startup_confirm_restore", {{"token", previewed(backup)}});
  ASSERT_FALSE(failed.ok);
  // The outcome is "sidecarsRemain" although what stayed behind is the snapshots folder; journal
  // files that cannot be removed before the swap answer "beforeSwap" instead.
  EXPECT_EQ(failed.value["outcome"], "sidecarsRemain");
  EXPECT_THAT(failed.value["message"].get<std::string>(), HasSubstr("The old backups folder could not be moved aside ("));
  EXPECT_EQ(failed.value["restoreMayHelp"], false);
  EXPECT_FALSE(recovery()->restore_may_help.load());
  EXPECT_TRUE(world.stored_key());  // the backup is installed under it
  // The lowered offer is kept in the recovery state as well as in the refusal, so a window that
  // asks again for the startup failure gets the same answer.
  const auto record = call("startup_failure");
  EXPECT_EQ(record.value["restoreMayHelp"], false);
}

TEST_F(RecoveryRestoreTest, RefusalsChangeNothing) {
  const db::DatabaseKey key = store_key();
  damage_main();
  make_database(outside.path() / "snapshot.db", key, {"Ada"});
  launch();

  // The token "x" was never issued, yet the refusal speaks of the window: the caller is checked
  // before the token.
  const auto from_main = call("startup_confirm_restore", {{"token", "x"}}, "main");
  ASSERT_FALSE(from_main.ok);
  // Comparing the dumped text fixes the names, the order and the presence of every field,
  // including the null one.
  EXPECT_EQ(from_main.value.dump(),
            R"({"outcome":"liveUntouched","message":"Nothing was changed. Recovery commands are only available to )"
            R"(the recovery window.","restoreMayHelp":true,"startup":null})");
  const auto preview_from_main = call("startup_preview_restore", {{"path", "/x"}}, "main");
  // A refused preview has a different shape from a refused confirmation: it carries a kind and a
  // message, with "other" as the kind.
  EXPECT_EQ(preview_from_main.value["kind"], "other");
  EXPECT_EQ(preview_from_main.value["message"], "Recovery commands are only available to the recovery window.");

  const auto unknown = call("startup_confirm_restore", {{"token", "0123"}});
  EXPECT_EQ(unknown.value["message"], "Nothing was changed. Restore preview is no longer pending.");

  const std::string token = previewed(outside.path() / "snapshot.db");
  // Raising the flag by hand stands in for a running restore, so no second thread is needed to
  // test the refusal.
  recovery()->restore_running.store(true);
  const auto busy = call("startup_confirm_restore", {{"token", token}});
  EXPECT_EQ(busy.value["message"], "Nothing was changed. A restore is already running.");
  EXPECT_FALSE(world.shell().request_close("recovery"));  // the window stays while a restore runs
  recovery()->restore_running.store(false);
  // The same token is accepted now, so the refusal while busy must not use up the pending restore.
  const auto admitted = call("startup_confirm_restore", {{"token", token}});
  EXPECT_TRUE(admitted.ok) << admitted.value.dump();
}

TEST_F(RecoveryRestoreTest, ARestoreThatStopsInsideAnswersUnknown) {
  make_database(main_path(), db::generate_database_key(), {"Lost"});
  const stdfs::path backup = passphrase_backup({"Cleo"});
  // The database has a lost key because that restore must store a new one, and the store throws at
  // exactly that write. Reads still work, so the launch reaches the recovery window as usual.
  WriteFailingStore throwing(world.store(), []() -> std::expected<void, std::string> {
    throw std::runtime_error("the keychain connection broke");
  });
  launch(StartupPorts(throwing, world.files(), world.env(), world.locks()));

  const auto failed = call("startup_confirm_restore", {{"token", previewed(backup)}});
  ASSERT_FALSE(failed.ok);
  EXPECT_EQ(failed.value["outcome"], "unknown");
  // The text of the exception is added after the fixed sentences, so the cause reaches the user.
  EXPECT_EQ(failed.value["message"],
            "The restore stopped unexpectedly and Palisor cannot tell whether your file was replaced. Quit and open "
            "Palisor again. the keychain connection broke");
  // With the state of the file unknown, no further restore is offered.
  EXPECT_EQ(failed.value["restoreMayHelp"], false);
  EXPECT_FALSE(recovery()->restore_running.load());
  // The running flag must come down even when the restore leaves by an exception, or the user
  // could never close this window.
  EXPECT_TRUE(world.shell().request_close("recovery"));
}

TEST_F(RecoveryRestoreTest, TheRecoveryWindowCannotBeClosedWhileARestoreRuns) {
  make_database(main_path(), db::generate_database_key(), {"Lost"});
  const stdfs::path backup = passphrase_backup({"Cleo"});
  WriteGate gate;
  // The lambda refers to the gate, so the gate is declared first and outlives the store.
  WriteFailingStore gated(world.store(), [&gate] { return gate.pass(); });
  launch(StartupPorts(gated, world.files(), world.env(), world.locks()));
  // Besides giving the token, this call installs the command handler that the direct shell call
  // below depends on.
  const std::string token = previewed(backup);

  // Goes to the shell directly because call() would wait for the answer, and the gate that the
  // answer depends on is opened only further down.
  const auto restoring = world.shell().call("startup_confirm_restore", {{"token", token}}, "recovery");
  gate.wait_until_entered();  // the restore holds at the key's write
  // Until the gate is open these checks must be EXPECT, not ASSERT: leaving the test here would
  // strand the restore at the gate.
  EXPECT_FALSE(world.shell().request_close("recovery"));
  EXPECT_EQ(world.shell().window_labels(), (std::vector<std::string>{"recovery"}));
  gate.open();
  // Opening the gate makes the key's write fail, so the restore ends with an error. Waiting for
  // that answer first ensures that the running flag is down before the window is asked to close
  // again.
  EXPECT_FALSE(restoring.wait().ok);
  EXPECT_TRUE(world.shell().request_close("recovery"));
  EXPECT_TRUE(world.shell().window_labels().empty());
}

TEST_F(RecoveryRestoreTest, QuitEndsTheProgramWithCodeZero) {
  store_key();
  // With the key stored and the file damaged, the start ends in the recovery window, where
  // quitting has to work without any restore.
  damage_main();
  launch();
  const auto quit = call("startup_quit");
  EXPECT_TRUE(quit.ok);
  EXPECT_EQ(quit.value, nullptr);
  // The exit code is read from the test's shell, so the request to quit is recorded and does not
  // end the test process.
  EXPECT_EQ(world.shell().exit_code(), 0);
}

}  // namespace
}  // namespace palisor::startup
