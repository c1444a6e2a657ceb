// The data and start-up commands through the dispatcher, on real SQLCipher files and real folders:
// raw data export and import with their path rules, injected write and read failures and a file
// that hangs, the schema version and the statistics of the databases, and the snapshot status with
// its two switches over the snapshot state file.
#include "db/data_commands.hpp"
#include "export/raw_data_commands.hpp"
#include "snapshots/status_commands.hpp"

#include "db/migrations.hpp"
#include "db/state.hpp"
#include "platform/clock/manual_clock.hpp"
#include "platform/fs/faulty_fs.hpp"
#include "snapshots/backup_fallback.hpp"
#include "snapshots/state_file.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "keyed_databases.hpp"
#include "temp_dir.hpp"

namespace palisor::db {
namespace {

using exports::kRawImportMaxBytes;
using exports::raw_import_size_refusal;
using palisor::testing::CommandHarness;
using palisor::testing::KeyedDatabases;

// The raw data, database and snapshot status commands over one set of I/O ports.
std::vector<command::CommandSpec> data_and_status_commands(IoPorts io) {
  // The vector that each loop runs over is a temporary, but the range-for keeps it alive until the
  // loop ends, so its specs can be moved out instead of copied.
  std::vector<command::CommandSpec> all = exports::raw_data_commands(io);
  for (auto& spec : data_commands(io)) all.push_back(std::move(spec));
  for (auto& spec : snapshots::status_commands(io)) all.push_back(std::move(spec));
  return all;
}
using palisor::testing::TempDir;

// Written in the form that call() returns: the prefix "err " followed by the answer dumped as
// JSON, so the quotes belong to the expected text.
constexpr const char* kInsideAppData =
    R"(err "That folder is where Palisor keeps its own records and backups. Choose a different folder.")";

// Opening truncates, so a shorter content leaves no tail of a longer one. The stream is a
// temporary that is closed at the end of the statement, so the bytes are flushed before the next
// line of a test reads them.
void write_file(const std::filesystem::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// A file that cannot be opened reads as an empty string, not as an error, so comparisons with it
// should expect some content.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Directory iteration has no fixed order, hence the sort. Every direct entry is listed, whatever
// its kind, so a temporary file left behind by a command makes a comparison fail. Subfolders are
// named but not entered.
std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Builds an environment in which at most XDG_DATA_HOME is set; every other name, and that one too
// when no folder is given, answers as unset. The folder is captured by copy, so the lookup may
// outlive the argument.
fs::EnvLookup data_home_at(std::optional<std::filesystem::path> folder) {
  return [folder](std::string_view name) -> std::optional<std::string> {
    if (name == "XDG_DATA_HOME" && folder) return folder->string();
    return std::nullopt;
  };
}

// Poisons a connection lock the way a failed command body does: unwinding while holding it.
void poison(Poisonable<Connection>& slot) {
  // The guard is destroyed while the exception unwinds, which is what marks the slot. The
  // exception is caught here so that the test goes on with the poisoned lock.
  try {
    auto guard = slot.lock();
    throw std::runtime_error("failed while holding the connection");
  } catch (const std::runtime_error&) {
  }
}

// Removes this process's in-memory automatic-backup outcomes for the folders a test used.
struct ForgetOutcomes {
  std::vector<std::filesystem::path> folders;
  // Runs even when a failed ASSERT leaves the test early, so an outcome recorded in one test
  // cannot show up in a later one of the same process.
  ~ForgetOutcomes() {
    for (const auto& folder : folders) snapshots::forget_automatic_backup_fallback(folder);
  }
};

// Gives each test fresh databases, a data home, an outside folder and a fault layer. The order of
// the members matters: harness_ is built from dbs_, data_home_, faults_ and clock_, so it stands
// after them and is destroyed before them.
class DataCommandsTest : public ::testing::Test {
 protected:
  // Creates the application's folder but not the snapshots folder below it; tests that need that
  // one create it themselves. The members are already constructed when this body runs, so
  // data_home_ exists.
  DataCommandsTest() { std::filesystem::create_directories(data_dir()); }

  std::filesystem::path data_dir() const { return data_home_.path() / "com.palisor.app"; }
  std::filesystem::path snapshots() const { return data_dir() / "snapshots"; }
  std::filesystem::path state_file() const { return data_dir() / "snapshot-state.json"; }
  // Folds success and value into one string, so a single comparison checks both. An answer without
  // a value reads "ok null", and a text answer keeps its JSON quotes.
  std::string call(const std::string& command, const shell::Json& args = shell::Json::object()) {
    const shell::CallAnswer answer = harness_.call(command, args);
    return (answer.ok ? "ok " : "err ") + answer.value.dump();
  }
  // Quotes and escapes a string just as call() prints it, so payloads with quotes in them and
  // paths can be compared inside an answer.
  static std::string text(const std::string& value) { return shell::Json(value).dump(); }

  KeyedDatabases dbs_;
  TempDir data_home_;
  TempDir outside_;  // a folder of the user's, outside the data folder
  fs::FaultyFs faults_;
  clock::ManualClock clock_;
  CommandHarness harness_{data_and_status_commands({faults_, clock_, data_home_at(data_home_.path())}), dbs_.state()};
};

// Raw data export and import.

TEST_F(DataCommandsTest, ExportReplacesTheWholeFileAndImportReadsItBack) {
  const auto target = outside_ / "records.json";
  // The old content is far longer than the payload. Writing over it in place without truncating
  // would leave a tail of "o" characters, which the comparison below would catch.
  write_file(target, std::string(5000, 'o'));
  const std::string payload = R"({"students":[{"name":"Zoë"}]})";
  EXPECT_EQ(call("write_raw_data_export", {{"path", target.string()}, {"payload", payload}}), "ok null");
  EXPECT_EQ(read_file(target), payload);
  // The listing also shows that no temporary file stays beside the target after a successful
  // export.
  EXPECT_EQ(names_in(outside_.path()), std::vector<std::string>{"records.json"});
  EXPECT_EQ(call("read_raw_data_import", {{"path", target.string()}}), "ok " + text(payload));

  // A new file next to it.
  EXPECT_EQ(call("write_raw_data_export", {{"path", (outside_ / "new.json").string()}, {"payload", "x"}}), "ok null");
  EXPECT_EQ(read_file(outside_ / "new.json"), "x");
}

// The file is the user's and may hang (a stick, a share): neither call holds the thread that
// received it (the window's) while it waits there.
TEST_F(DataCommandsTest, AnExportOrImportWhoseFileHangsHoldsNotTheThreadThatReceivedIt) {
  const auto target = outside_ / "records.json";
  write_file(target, "{}");
  struct Case {
    const char* command;
    // The file operation at which this case's call is made to wait: the write for an export, the
    // read of the content for an import.
    fs::FsOp held;
    shell::Json args;
  };
  const std::vector<Case> cases = {
      {"write_raw_data_export", fs::FsOp::Write, {{"path", target.string()}, {"payload", "{}"}}},
      {"read_raw_data_import", fs::FsOp::ReadFile, {{"path", target.string()}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    fs::FaultyFs faults;  // a layer of the case's own: its held calls are let go for good below
    CommandHarness harness(exports::raw_data_commands({faults, clock_, data_home_at(data_home_.path())}), dbs_.state());
    // With hold set and error number 0 the matching call waits and, once released, carries on
    // normally, which is why the command can still succeed at the end.
    faults.inject({.op = c.held, .path_pattern = (outside_ / "*").string(), .error_number = 0, .hold = true});
    // Sent from a second thread, so that a call which does block shows up as a timeout below
    // instead of freezing the test itself.
    auto sent = std::async(std::launch::async, [&] { return harness.shell().call(c.command, c.args); });
    // An EXPECT rather than an ASSERT: leaving the test here would skip release_held(), and the
    // future's destructor would then wait for a thread that may still be held.
    EXPECT_EQ(sent.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "the call held the thread that received it";
    // Proves that the command really reached the held operation. Without it, the quick return
    // above could just mean that the work had not started yet.
    EXPECT_TRUE(faults.wait_until_held(1, std::chrono::seconds(10))) << "the file was never reached";
    faults.release_held();
    // get() yields the pending call, and its wait() yields the final answer, which can only arrive
    // after the release.
    EXPECT_TRUE(sent.get().wait().ok);
  }
}

TEST_F(DataCommandsTest, ExportRefusesTheDataFolderAndBadPathsWritingNothing) {
  std::filesystem::create_directories(snapshots());
  // The third path lies in a folder that does not exist, yet the expected answer is the data
  // folder refusal and not the one about a missing directory. The listing below shows that "new"
  // was not created either.
  for (const auto& inside : {data_dir() / "export.json", snapshots() / "export.json", data_dir() / "new" / "x.json"}) {
    EXPECT_EQ(call("write_raw_data_export", {{"path", inside.string()}, {"payload", "x"}}), kInsideAppData) << inside;
  }
  EXPECT_EQ(names_in(data_dir()), std::vector<std::string>{"snapshots"});
  EXPECT_TRUE(names_in(snapshots()).empty());

  // Joining paths with "/" does not normalise them, so the ".." reaches the command. It is refused
  // as written, although the path would resolve to a file directly in the outside folder.
  EXPECT_EQ(call("write_raw_data_export", {{"path", (outside_ / "a" / ".." / "x.json").string()}, {"payload", "x"}}),
            R"(err "Path must not contain '..' components")");
  EXPECT_EQ(call("write_raw_data_export", {{"path", (outside_ / "missing" / "x.json").string()}, {"payload", "x"}}),
            R"(err "Destination directory does not exist")");
  // The import goes through the same folder rule as the export, so it answers with the same words
  // about a destination.
  EXPECT_EQ(call("read_raw_data_import", {{"path", (outside_ / "missing" / "x.json").string()}}),
            R"(err "Destination directory does not exist")");
  EXPECT_TRUE(names_in(outside_.path()).empty());

  // Only a regular file is replaced: a folder or a pipe at the destination stays what it is.
  std::filesystem::create_directories(outside_ / "folder");
  // Opening a pipe for writing normally blocks until somebody reads from it, so the export has to
  // look at the kind of file before it opens the destination. This test would hang otherwise.
  ASSERT_EQ(::mkfifo((outside_ / "pipe").c_str(), 0600), 0);
  for (const char* name : {"folder", "pipe"}) {
    EXPECT_EQ(call("write_raw_data_export", {{"path", (outside_ / name).string()}, {"payload", "x"}}),
              R"(err "Failed to write raw data export: the destination is not a regular file")");
  }
  EXPECT_EQ(std::filesystem::status(outside_ / "pipe").type(), std::filesystem::file_type::fifo);
  EXPECT_EQ(names_in(outside_.path()), (std::vector<std::string>{"folder", "pipe"}));
  // The path is a good one here, so the missing payload alone causes the refusal.
  EXPECT_EQ(call("write_raw_data_export", {{"path", (outside_ / "x.json").string()}}),
            R"(err "invalid args `payload` for command `write_raw_data_export`: command write_raw_data_export missing required key payload")");
}

TEST_F(DataCommandsTest, ExportThroughALinkIntoTheDataFolderChangesNothingThere) {
  std::filesystem::create_directories(snapshots());
  const auto database = data_dir() / "palisor.db";
  const auto snapshot = snapshots() / "palisor-20240105-101500-manual.db";
  write_file(database, "the live database");
  write_file(snapshot, "a snapshot");
  // The links themselves lie outside the data folder and only their targets lie inside, so a check
  // of the path as written would let them pass. The third link leads to a folder, and the data
  // folder refusal is expected for it too, ahead of the one about regular files.
  std::filesystem::create_symlink(database, outside_ / "records.json");
  std::filesystem::create_symlink(snapshot, outside_ / "old.json");
  std::filesystem::create_directory_symlink(data_dir(), outside_ / "folder-link");
  for (const char* name : {"records.json", "old.json", "folder-link"}) {
    EXPECT_EQ(call("write_raw_data_export", {{"path", (outside_ / name).string()}, {"payload", "x"}}), kInsideAppData)
        << name;
  }
  EXPECT_EQ(read_file(database), "the live database");
  EXPECT_EQ(read_file(snapshot), "a snapshot");
  EXPECT_EQ(names_in(data_dir()), (std::vector<std::string>{"palisor.db", "snapshots"}));
  EXPECT_EQ(names_in(snapshots()), std::vector<std::string>{snapshot.filename()});
}

TEST_F(DataCommandsTest, AFailedExportKeepsThePreviousFileWhole) {
  const auto target = outside_ / "records.json";
  write_file(target, "previous export");
  // An export writes a temporary file, syncs it and renames it over the target. Failing each step
  // in turn shows that the target is not touched before the rename.
  for (const fs::FsOp op : {fs::FsOp::Open, fs::FsOp::Write, fs::FsOp::SyncFile, fs::FsOp::Rename}) {
    // An injected fault without a times limit keeps firing, so the one from the previous round has
    // to go first. Otherwise the round for Write would still fail at Open.
    faults_.clear();
    // The pattern matches the temporary name only, so operations on records.json itself still work
    // and the failure comes from the step under test.
    faults_.inject({.op = op, .path_pattern = "*records.tmp-*", .error_number = ENOSPC});
    // The raw string uses the delimiter ~ because the message ends in a parenthesis followed by a
    // quote, which would close a plain raw string too early.
    EXPECT_EQ(call("write_raw_data_export", {{"path", target.string()}, {"payload", "new export"}}),
              R"~(err "Failed to write raw data export: No space left on device (os error 28)")~")
        << fs::op_name(op);
    EXPECT_EQ(read_file(target), "previous export");
    // The temporary file must be gone after a failure at any of the four steps, not just after a
    // success.
    EXPECT_EQ(names_in(outside_.path()), std::vector<std::string>{"records.json"});
  }
}

TEST_F(DataCommandsTest, ImportRefusesEmptyHugeUnreadableAndNonUtf8Files) {
  const auto file = outside_ / "import.json";
  write_file(file, "");
  EXPECT_EQ(call("read_raw_data_import", {{"path", file.string()}}), R"(err "Raw data import file is empty.")");

  // A sparse file one byte above the limit is refused from its size alone.
  std::filesystem::resize_file(file, kRawImportMaxBytes + 1);
  EXPECT_EQ(call("read_raw_data_import", {{"path", file.string()}}),
            R"(err "Raw data import file is too large (> 2 GB).")");

  // Also truncates the huge sparse file from the step before. The bytes C3 A9 are a valid "é",
  // while FF and FE can never occur in UTF-8, so the file is refused for its last two bytes.
  write_file(file, "caf\xc3\xa9 \xff\xfe");
  EXPECT_EQ(call("read_raw_data_import", {{"path", file.string()}}),
            R"(err "Failed to read raw data import: the file is not valid UTF-8 text")");

  // The folder exists, so the path rules pass and the failure comes from looking at the file.
  // "Cannot read file" marks a failed metadata read; a failure while reading the content, as
  // below, has the longer prefix.
  EXPECT_EQ(call("read_raw_data_import", {{"path", (outside_ / "absent.json").string()}}),
            R"~(err "Cannot read file: No such file or directory (os error 2)")~");

  write_file(file, "{}");
  faults_.inject({.op = fs::FsOp::ReadFile, .path_pattern = "*import.json", .error_number = EIO});
  EXPECT_EQ(call("read_raw_data_import", {{"path", file.string()}}),
            R"~(err "Failed to read raw data import: Input/output error (os error 5)")~");
  faults_.clear();
  // The path check reads the metadata first; the second read is the command's own.
  faults_.inject({.op = fs::FsOp::Metadata, .path_pattern = "*import.json", .error_number = EACCES, .skip = 1});
  EXPECT_EQ(call("read_raw_data_import", {{"path", file.string()}}),
            R"~(err "Cannot read file: Permission denied (os error 13)")~");
}

TEST(RawImportSize, OneByteUpTo2GiBIsRead) {
  // No value means that the size is accepted. The limit itself, 2^31 = 2147483648 bytes, still
  // passes and one byte more does not. UINT64_MAX guards against a signed comparison, in which it
  // would turn into -1 and look small.
  EXPECT_EQ(raw_import_size_refusal(0), "Raw data import file is empty.");
  EXPECT_EQ(raw_import_size_refusal(1), std::nullopt);
  EXPECT_EQ(raw_import_size_refusal(2'147'483'648ull), std::nullopt);
  EXPECT_EQ(raw_import_size_refusal(2'147'483'649ull), "Raw data import file is too large (> 2 GB).");
  EXPECT_EQ(raw_import_size_refusal(UINT64_MAX), "Raw data import file is too large (> 2 GB).");
}

// Schema version and statistics.

TEST_F(DataCommandsTest, SchemaVersionOfEitherDatabase) {
  EXPECT_EQ(call("get_db_schema_version"), R"(err "no such table: schema_version")");

  dbs_.exec(false, "CREATE TABLE schema_version (version INTEGER NOT NULL)");
  // A null isDemo counts as not given and selects the main database. A table without rows gives
  // version 0, whereas the missing table above is an error.
  EXPECT_EQ(call("get_db_schema_version", {{"isDemo", nullptr}}), "ok 0");
  // The higher number is inserted first, so the answer 12 shows that the maximum is taken and not
  // the last row.
  dbs_.exec(false, "INSERT INTO schema_version VALUES (12), (3)");
  EXPECT_EQ(call("get_db_schema_version"), "ok 12");

  // The demonstration database as this version migrates it.
  dbs_.exec(true, "DROP TABLE settings");
  {
    // The inner block releases the lock on the demonstration connection before the next call,
    // which needs the same connection to read the version.
    auto demo = dbs_.state()->demo_connection().lock();
    ASSERT_TRUE(demo.has_value());
    auto migrated = migrations::run_migrations((*demo)->handle());
    ASSERT_TRUE(migrated.has_value()) << migrated.error().message;
  }
  EXPECT_EQ(call("get_db_schema_version", {{"isDemo", true}}), "ok 57");
  // Text is not converted to a boolean. The backslashes are part of the expected text, because the
  // message itself holds quotes and is dumped as JSON.
  EXPECT_EQ(call("get_db_schema_version", {{"isDemo", "yes"}}),
            R"(err "invalid args `isDemo` for command `get_db_schema_version`: invalid type: string \"yes\", expected a boolean")");
}

TEST_F(DataCommandsTest, StatisticsCountTheMainDatabaseOnly) {
  dbs_.exec(false,
            "CREATE TABLE schema_version (version INTEGER NOT NULL);"
            "INSERT INTO schema_version VALUES (56), (57);"
            "CREATE TABLE students (id TEXT); INSERT INTO students VALUES ('a'), ('b');"
            "CREATE TABLE sessions (id TEXT); INSERT INTO sessions VALUES ('x'), ('y'), ('z');"
            "CREATE TABLE portraits (id TEXT);"
            "CREATE TABLE interventions (id TEXT); INSERT INTO interventions VALUES ('i');"
            "CREATE TABLE planned_observations (id TEXT); INSERT INTO planned_observations VALUES ('p'), ('q');"
            "CREATE TABLE indirect_abc_sessions (id TEXT);"
            "CREATE TABLE groups (id TEXT); INSERT INTO groups VALUES ('g');");
  // Each value differs from the main database's: version 99 against 57, four students against two,
  // and a rooms table that the other lacks. Any mix-up of the two would change the answer.
  dbs_.exec(true,
            "CREATE TABLE schema_version (version INTEGER NOT NULL); INSERT INTO schema_version VALUES (99);"
            "CREATE TABLE students (id TEXT); INSERT INTO students VALUES ('d1'), ('d2'), ('d3'), ('d4');"
            "CREATE TABLE rooms (id TEXT); INSERT INTO rooms VALUES ('r');");
  // The isDemo flag is passed on purpose: this command does not act on it and still reports the
  // main database.
  const std::string answer = call("get_db_stats", {{"isDemo", true}});
  // Without a rooms table its count is 0.
  EXPECT_EQ(answer, fmt::format(R"(ok {{"schemaVersion":57,"fileSizeBytes":{},"recordCounts":{{"students":2,)"
                                R"("sessions":3,"portraits":0,"interventions":1,"plannedObservations":2,)"
                                R"("indirectAbcSessions":0,"groups":1,"rooms":0}}}})",
                                std::filesystem::file_size(dbs_.main_path())));

  // Each fault is limited to one use, so it is spent by the call right after it. A database file
  // that is not there gives a null size and leaves the rest of the answer intact.
  faults_.inject({.op = fs::FsOp::Metadata, .path_pattern = "*/palisor.db", .error_number = ENOENT, .times = 1});
  EXPECT_TRUE(call("get_db_stats").starts_with(R"(ok {"schemaVersion":57,"fileSizeBytes":null,"recordCounts":)"));
  faults_.inject({.op = fs::FsOp::Metadata, .path_pattern = "*/palisor.db", .error_number = EACCES, .times = 1});
  EXPECT_EQ(call("get_db_stats"), R"~(err "could not stat database file: Permission denied (os error 13)")~");
  // ENOTDIR is answered as an error like EACCES, unlike ENOENT, although it too can mean that
  // nothing exists at the path.
  faults_.inject({.op = fs::FsOp::Metadata, .path_pattern = "*/palisor.db", .error_number = ENOTDIR, .times = 1});
  EXPECT_EQ(call("get_db_stats"), R"~(err "could not stat database file: Not a directory (os error 20)")~");
}

TEST_F(DataCommandsTest, StatisticsNeedTheSchemaVersionTable) {
  // A missing rooms table merely counts as 0, but without schema_version the whole answer fails.
  EXPECT_EQ(call("get_db_stats"), R"(err "no such table: schema_version")");
}

TEST_F(DataCommandsTest, AnUnavailableOrPoisonedMainDatabaseAnswersText) {
  dbs_.exec(true, "CREATE TABLE schema_version (version INTEGER NOT NULL); INSERT INTO schema_version VALUES (57)");
  const std::string reason = "Your records could not be reopened after the restore.";
  dbs_.state()->set_unavailability_reason(reason);
  // Taken before the call, so that the equal count after it shows the refusal came before the
  // command looked at the database file.
  const int metadata_reads = faults_.calls(fs::FsOp::Metadata);
  EXPECT_EQ(call("get_db_stats"), "err " + text(reason));
  EXPECT_EQ(faults_.calls(fs::FsOp::Metadata), metadata_reads);
  EXPECT_EQ(call("get_db_schema_version"), "err " + text(reason));
  // The reason concerns the main database only; the demonstration one, given its own table above,
  // keeps answering.
  EXPECT_EQ(call("get_db_schema_version", {{"isDemo", true}}), "ok 57");

  // Cleared first, so that the answers below come from the poisoned lock and not from the stored
  // reason.
  dbs_.state()->clear_unavailability_reason();
  poison(dbs_.state()->main_connection());
  const std::string poisoned = R"(err "poisoned lock: another task failed inside")";
  EXPECT_EQ(call("get_db_stats"), poisoned);
  EXPECT_EQ(call("get_db_schema_version"), poisoned);
  EXPECT_EQ(call("get_db_schema_version", {{"isDemo", true}}), "ok 57");
}

// Snapshot status and its switches.

TEST_F(DataCommandsTest, StatusWithoutAnyStateIsTheDefault) {
  // Neither the state file nor the snapshots folder exists here. The scheduler counts as enabled,
  // the total is 0, and the folder's path is reported all the same.
  EXPECT_EQ(call("get_snapshot_status"),
            R"(ok {"lastDailyUnix":null,"schedulerEnabled":true,"automaticBackupFailure":null,"migrationAlert":null,)"
            R"("unprotectedMigrationVersion":null,"migrationFailure":null,"totalBytes":0,"snapshotDir":)" +
                text(snapshots().string()) + "}");
}

// Keys stand in the order, and without spaces, in which the status answer prints them, because one
// test compares the text directly. The scheduler flag is false, the opposite of the default, so a
// file that was not read would be noticed.
constexpr const char* kStoredState =
    R"({"lastDailyUnix":1740822600,"schedulerEnabled":false,)"
    R"("automaticBackupFailure":{"occurrenceId":"1740822600-7-3","atUnix":1740822600,"reason":"disk full"},)"
    R"("migrationAlert":{"fromVersion":41,"toVersion":57,"appLatestMigration":57,"studentsBefore":12,)"
    R"("studentsAfter":11,"sessionsBefore":-1,"sessionsAfter":-1,"affectedTable":"students",)"
    R"("affectedInvariant":null,"atUnix":1740822000},)"
    R"("unprotectedMigrationVersion":41,"migrationFailure":"step 42 failed"})";

TEST_F(DataCommandsTest, StatusReportsTheStateAndCountsOnlySnapshotFiles) {
  write_file(state_file(), kStoredState);
  std::filesystem::create_directories(snapshots());
  // Only this file and the next one count: 100 + 50 = 150 bytes. The unfinished copy of 1000
  // bytes, the notes and the oddly named file are left out of the total.
  write_file(snapshots() / "daily-20250101T000000Z.db", std::string(100, 'd'));
  write_file(snapshots() / "premigration-v41-20250102T000000Z.db", std::string(50, 'p'));
  write_file(snapshots() / "daily-20250103T000000Z.db.4242.7.tmp", std::string(1000, 's'));
  write_file(snapshots() / "notes.txt", "notes");
  // The byte FF makes the name invalid UTF-8, which Linux file systems commonly allow. The status
  // must skip such an entry and still answer.
  write_file(snapshots() / "daily-2025\xff.db", "bad name");
  const std::string status = call("get_snapshot_status");
  // Drops the closing brace, so that the two fields which the status adds to the stored ones can
  // be appended before closing the object again.
  const std::string expected_state = std::string(kStoredState).substr(0, std::string(kStoredState).size() - 1);
  EXPECT_EQ(status, "ok " + expected_state + R"(,"totalBytes":150,"snapshotDir":)" + text(snapshots().string()) + "}");

  // This run's automatic-backup outcome for the folder wins over the file's.
  ForgetOutcomes forget{{data_dir()}};
  // Recorded with no daily time, and that wins as well: lastDailyUnix becomes null below although
  // the file holds 1740822600. The migration fields still come from the file.
  snapshots::record_automatic_backup_fallback(data_dir(), {"1740900000-9-1", 1740900000, "the copy failed"},
                                              snapshots::LastDailyOverride::none());
  const shell::CallAnswer merged = harness_.call("get_snapshot_status", shell::Json::object());
  ASSERT_TRUE(merged.ok);
  EXPECT_EQ(merged.value["lastDailyUnix"], nullptr);
  EXPECT_EQ(merged.value["automaticBackupFailure"].dump(),
            R"({"occurrenceId":"1740900000-9-1","atUnix":1740900000,"reason":"the copy failed"})");
  EXPECT_EQ(merged.value["migrationFailure"], "step 42 failed");
}

TEST_F(DataCommandsTest, StatusWithoutADataFolderUsesOnlyThisRunsUnresolvedOutcome) {
  // This harness gets an environment with no variables set and no databases, so no data folder can
  // be resolved.
  CommandHarness unresolved(data_and_status_commands({faults_, clock_, data_home_at(std::nullopt)}));
  const auto status = [&] {
    const shell::CallAnswer answer = unresolved.call("get_snapshot_status", shell::Json::object());
    return (answer.ok ? "ok " : "err ") + answer.value.dump();
  };
  EXPECT_EQ(status(), R"(err "Could not resolve system data directory")");

  ForgetOutcomes forget{{std::filesystem::path()}};
  snapshots::record_automatic_backup_fallback(std::nullopt, {"1740900000-9-2", 1740900000, "no data folder"},
                                              snapshots::LastDailyOverride::at(1740000000));
  // With an outcome recorded for the unresolved folder, the status answers instead of failing: the
  // outcome and its daily time, defaults for the rest, and an empty folder path.
  EXPECT_EQ(status(), R"(ok {"lastDailyUnix":1740000000,"schedulerEnabled":true,)"
                      R"("automaticBackupFailure":{"occurrenceId":"1740900000-9-2","atUnix":1740900000,)"
                      R"("reason":"no data folder"},"migrationAlert":null,"unprotectedMigrationVersion":null,)"
                      R"("migrationFailure":null,"totalBytes":0,"snapshotDir":""})");

  // The recorded outcome helps the status only. Both switches have to save a file, so they still
  // fail without a folder. The extra "enabled" key does not keep clear_migration_alert from
  // reaching that answer.
  for (const char* command : {"set_snapshots_enabled", "clear_migration_alert"}) {
    const shell::CallAnswer answer = unresolved.call(command, {{"enabled", true}});
    EXPECT_EQ(answer.value, "Could not resolve system data directory") << command;
  }
}

TEST_F(DataCommandsTest, SwitchingTheSchedulerChangesNothingElse) {
  write_file(state_file(), kStoredState);
  auto before = snapshots::parse_snapshot_state(read_file(state_file()));
  ASSERT_TRUE(before.has_value());

  EXPECT_EQ(call("set_snapshots_enabled", {{"enabled", true}}), "ok null");
  EXPECT_TRUE(call("get_snapshot_status").starts_with(R"(ok {"lastDailyUnix":1740822600,"schedulerEnabled":true,)"));
  auto after = snapshots::parse_snapshot_state(read_file(state_file()));
  ASSERT_TRUE(after.has_value());
  // Changes the one expected field in the earlier state and then compares the whole states, so any
  // other field altered or lost by the save makes the test fail.
  before->scheduler_enabled = true;
  EXPECT_EQ(*after, *before);

  EXPECT_EQ(call("set_snapshots_enabled", {{"enabled", false}}), "ok null");
  // Read through the loader and not through the status command, to check what was really saved to
  // the file.
  EXPECT_EQ(snapshots::load_snapshot_state(data_dir()).scheduler_enabled, false);
  EXPECT_EQ(call("set_snapshots_enabled", {{"enabled", "no"}}),
            R"(err "invalid args `enabled` for command `set_snapshots_enabled`: invalid type: string \"no\", expected a boolean")");
  EXPECT_EQ(call("set_snapshots_enabled"),
            R"(err "invalid args `enabled` for command `set_snapshots_enabled`: command set_snapshots_enabled missing required key enabled")");
}

TEST_F(DataCommandsTest, ClearingTheAlertKeepsTheMigrationRecords) {
  write_file(state_file(), kStoredState);
  // The stored state holds an alert, so this first call has something to remove and must save the
  // file.
  EXPECT_EQ(call("clear_migration_alert"), "ok null");
  const snapshots::SnapshotState state = snapshots::load_snapshot_state(data_dir());
  EXPECT_EQ(state.migration_alert, std::nullopt);
  EXPECT_EQ(state.migration_failure, "step 42 failed");
  EXPECT_EQ(state.unprotected_migration_version, 41);
  EXPECT_EQ(state.scheduler_enabled, false);

  // Without an alert the call still succeeds and the file stays as it was.
  const std::string saved = read_file(state_file());
  // The file is compared byte by byte with its content after the first call, so a second call may
  // not alter even its formatting.
  EXPECT_EQ(call("clear_migration_alert"), "ok null");
  EXPECT_EQ(read_file(state_file()), saved);
  EXPECT_EQ(names_in(data_dir()), std::vector<std::string>{"snapshot-state.json"});
}

TEST_F(DataCommandsTest, AFailedStateSaveKeepsTheFormerFile) {
  write_file(state_file(), kStoredState);
  // Has no times limit, so it makes the rename fail for both calls below. The state is saved
  // through a temporary file too, and the rename is the step that would replace the old one.
  faults_.inject({.op = fs::FsOp::Rename, .path_pattern = "*snapshot-state.json*", .error_number = EIO});
  EXPECT_EQ(call("set_snapshots_enabled", {{"enabled", true}}), R"~(err "Input/output error (os error 5)")~");
  // The stored state still has its alert, so this call really tries to save; without one it would
  // succeed, as the test above shows.
  EXPECT_EQ(call("clear_migration_alert"), R"~(err "Input/output error (os error 5)")~");
  EXPECT_EQ(read_file(state_file()), kStoredState);
  EXPECT_EQ(names_in(data_dir()), std::vector<std::string>{"snapshot-state.json"});
}

}  // namespace
}  // namespace palisor::db
