// DbState's connection selection, the command error codes and conversions, and the shared row
// operations, on real SQLCipher files.
#include "db/command_error.hpp"
#include "db/rows.hpp"
#include "db/state.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "keyed_databases.hpp"

namespace palisor::db {
namespace {

using Code = DbCommandError::Code;

// Poisons a connection lock the way a failing command does: by unwinding while holding it.
void poison_connection(Poisonable<Connection>& slot) {
  try {
    // The guard is declared inside the try block so that stack unwinding destroys it before the
    // handler runs. Declared outside, it would be released by an ordinary return, after the
    // exception had already been dealt with.
    auto guard = slot.lock();
    throw std::runtime_error("a command failed while holding the connection");
  } catch (const std::runtime_error&) {
  }
}

TEST(DbCommandErrorCodes, TextsInTheirNumericOrder) {
  // The position in this list is the enumerator's number: texts[2] is "NotFound", so the code with
  // value 2 has to print that. Reordering the enumerators or inserting one in the middle fails
  // here.
  const std::vector<std::string> texts = {"Locked",           "ConstraintViolation", "NotFound",    "Corruption",
                                          "SerializationError", "LockPoisoned",      "Unavailable", "Other"};
  // The bound equals the length of the list. A ninth code needs both an entry above and a higher
  // bound, or it goes unchecked.
  for (int value = 0; value < 8; ++value) EXPECT_EQ(code_text(static_cast<Code>(value)), texts[value]);
  EXPECT_EQ(DbCommandError({Code::NotFound, "none"}).to_json().dump(), R"({"code":"NotFound","message":"none"})");
}

TEST(DbCommandErrorCodes, SqliteFailuresMapByTheirPrimaryResultCode) {
  struct Case {
    int rc;
    Code code;
  };
  // Extended SQLite codes keep their primary code in the low eight bits: SQLITE_BUSY_SNAPSHOT is
  // 517, and 517 & 0xff is 5, SQLITE_BUSY. Several rows pair a primary code with one of its
  // extended forms, so a mapping that compared the whole value would fail on the second.
  const std::vector<Case> cases = {
      {SQLITE_BUSY, Code::Locked},          {SQLITE_BUSY_SNAPSHOT, Code::Locked},
      {SQLITE_LOCKED, Code::Locked},        {SQLITE_LOCKED_SHAREDCACHE, Code::Locked},
      {SQLITE_CONSTRAINT, Code::ConstraintViolation}, {SQLITE_CONSTRAINT_FOREIGNKEY, Code::ConstraintViolation},
      {SQLITE_READONLY, Code::Corruption},  {SQLITE_IOERR, Code::Corruption},
      {SQLITE_IOERR_READ, Code::Corruption}, {SQLITE_CORRUPT, Code::Corruption},
      {SQLITE_FULL, Code::Corruption},      {SQLITE_NOTADB, Code::Corruption},
      {SQLITE_ERROR, Code::Other},          {SQLITE_MISMATCH, Code::Other},
      {SQLITE_CANTOPEN, Code::Other},       {SQLITE_RANGE, Code::Other},
  };
  for (const Case& c : cases) {
    const DbCommandError error = command_error_from_sqlite(SqlError::sqlite(c.rc, "the text"));
    EXPECT_EQ(error.code, c.code) << c.rc;
    EXPECT_EQ(error.message, "the text");
  }
  // These errors are not built from a result code. A failed conversion has its own mapping, and a
  // query without rows ends up as Other, not as NotFound.
  EXPECT_EQ(command_error_from_sqlite(SqlError::conversion("bad column")).code, Code::SerializationError);
  EXPECT_EQ(command_error_from_sqlite(SqlError::interface("Query returned no rows")).code, Code::Other);
  EXPECT_EQ(command_error_from_json("syntax error").code, Code::SerializationError);
}

// GoogleTest builds a new fixture for each test, so every test starts with its own KeyedDatabases,
// and tables created or locks poisoned in one test do not carry over to the next.
class DbStateTest : public ::testing::Test {
 protected:
  palisor::testing::KeyedDatabases dbs_;
  DbState& state() { return *dbs_.state(); }
};

TEST_F(DbStateTest, SelectionFollowsIsDemoAndTheUnavailabilityReason) {
  // The same table holds a different word in each database, so the word read back tells which one
  // the selection reached.
  dbs_.exec(false, "CREATE TABLE which(v TEXT); INSERT INTO which VALUES('main')");
  dbs_.exec(true, "CREATE TABLE which(v TEXT); INSERT INTO which VALUES('demo')");
  // Folds both outcomes into one string, either the stored word or "code: message", so each
  // expectation is a single comparison. The connection is local to the lambda, so its lock is
  // released before the next call selects again.
  auto read_which = [&](bool is_demo) -> std::string {
    auto connection = select_connection(state(), is_demo);
    if (!connection) return std::string(code_text(connection.error().code)) + ": " + connection.error().message;
    auto statement = (*connection)->prepare("SELECT v FROM which");
    EXPECT_TRUE(statement.has_value() && statement->step().value_or(false));
    return statement->text(0).value_or("");
  };
  EXPECT_EQ(read_which(false), "main");
  EXPECT_EQ(read_which(true), "demo");

  // The reason closes only the main selection and comes back word for word as the error message;
  // the demonstration database goes on answering.
  state().set_unavailability_reason("Palisor could not reopen your records after the restore.");
  EXPECT_EQ(read_which(false), "Unavailable: Palisor could not reopen your records after the restore.");
  EXPECT_EQ(read_which(true), "demo");

  // Nothing is reopened between these calls: clearing the reason is enough to make the main
  // connection selectable again.
  state().clear_unavailability_reason();
  EXPECT_EQ(read_which(false), "main");
}

TEST_F(DbStateTest, APoisonedConnectionLockAnswersLockPoisonedForGood) {
  poison_connection(state().main_connection());
  // The second attempt shows that being refused does not clear the poison: both rounds must give
  // the same code and message.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto connection = select_connection(state(), false);
    ASSERT_FALSE(connection.has_value());
    EXPECT_EQ(connection.error().code, Code::LockPoisoned);
    EXPECT_EQ(connection.error().message, "poisoned lock: another task failed inside");
  }
  // Poison belongs to one slot, so the demonstration connection is still selectable. The result is
  // a temporary that dies with this statement, which frees the lock that poison_connection takes
  // next.
  EXPECT_TRUE(select_connection(state(), true).has_value());

  poison_connection(state().demo_connection());
  auto demo = select_connection(state(), true);
  ASSERT_FALSE(demo.has_value());
  EXPECT_EQ(demo.error().code, Code::LockPoisoned);
}

// Each holder alone keeps the databases open: the end's close refuses and lets go of nothing
// while one of them holds; once it lets go, the close goes through.
TEST(DbStateCloseForGood, RefusedWhileAnythingAloneStillHoldsTheDatabases) {
  // A holder is returned as a shared_ptr<void>, so one table can carry permits, locks and guards
  // alike. A null pointer means the holder could not be taken, and the test stops there.
  struct Case {
    const char* holder;
    std::function<std::shared_ptr<void>(DbState&)> hold;
  };
  const std::vector<Case> cases = {
      {"a backup turn, both connections free",
       [](DbState& s) -> std::shared_ptr<void> {
         // The permit is moved to the heap to outlive this lambda. The shared_ptr<void> keeps the
         // deleter of the real type, so resetting it later still runs the Permit destructor.
         auto permit = s.backup_turns()->try_acquire();
         return permit ? std::make_shared<TurnQueue::Permit>(std::move(*permit)) : nullptr;
       }},
      {"the restore lock", [](DbState& s) -> std::shared_ptr<void> {
         return std::make_shared<std::unique_lock<std::mutex>>(s.restore_lock());
       }},
      {"the main connection", [](DbState& s) -> std::shared_ptr<void> {
         auto guard = s.main_connection().try_lock();
         return guard ? std::make_shared<ConnectionGuard>(std::move(*guard)) : nullptr;
       }},
      {"the demonstration connection", [](DbState& s) -> std::shared_ptr<void> {
         auto guard = s.demo_connection().try_lock();
         return guard ? std::make_shared<ConnectionGuard>(std::move(*guard)) : nullptr;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.holder);
    // Each case needs databases of its own, because the successful close that ends the previous
    // round is final.
    palisor::testing::KeyedDatabases dbs;
    DbState& state = *dbs.state();
    std::shared_ptr<void> held = c.hold(state);
    ASSERT_TRUE(held);
    // The holder lives on this same thread, so the close has to refuse at once: waiting for the
    // holder to let go would never end.
    EXPECT_FALSE(state.close_for_good());
    held.reset();
    // Checks that the refusal left nothing half closed. The guard is a temporary, released at the
    // end of the statement; if it were kept in a variable, it would itself make the next close
    // refuse.
    EXPECT_TRUE(state.main_connection().try_lock().has_value()) << "a refused close kept the main connection";
    EXPECT_TRUE(state.close_for_good());
    // After the close nobody holds the lock, yet the slot still hands out no guard.
    EXPECT_FALSE(state.main_connection().try_lock().has_value());
  }
}

TEST_F(DbStateTest, RealSqliteFailuresConvertToTheirCodes) {
  dbs_.exec(false,
            "CREATE TABLE parent(id TEXT PRIMARY KEY);"
            "CREATE TABLE child(id TEXT PRIMARY KEY, parent_id TEXT NOT NULL REFERENCES parent(id), label);"
            "INSERT INTO parent VALUES('p1'); INSERT INTO child VALUES('c1', 'p1', 12)");
  auto connection = select_connection(state(), false);
  ASSERT_TRUE(connection.has_value());
  Connection& conn = **connection;
  // Reads error() without first checking for success, so it is only for SQL that must fail.
  auto run = [&](const char* sql) { return command_error_from_sqlite(conn.execute_batch(sql).error()); };

  const DbCommandError unique = run("INSERT INTO parent VALUES('p1')");
  EXPECT_EQ(unique.code, Code::ConstraintViolation);
  EXPECT_EQ(unique.message, "UNIQUE constraint failed: parent.id");
  // SQLite checks foreign keys only where enforcement is on for the connection, so this also tests
  // how the connection was set up. With enforcement off, the row would simply go in.
  const DbCommandError foreign = run("INSERT INTO child VALUES('c2', 'nobody', NULL)");
  EXPECT_EQ(foreign.code, Code::ConstraintViolation);
  EXPECT_EQ(foreign.message, "FOREIGN KEY constraint failed");
  // A missing table is a plain SQLITE_ERROR, hence Other; NotFound is not used for it.
  EXPECT_EQ(run("SELECT * FROM nowhere").code, Code::Other);

  // A column read as text that holds an integer (a column without a declared type keeps it):
  // a conversion failure that names the column.
  auto statement = conn.prepare("SELECT label FROM child WHERE id = 'c1'");
  ASSERT_TRUE(statement.has_value() && statement->step().value_or(false));
  auto label = statement->text(0);
  ASSERT_FALSE(label.has_value());
  const DbCommandError mismatch = command_error_from_sqlite(label.error());
  EXPECT_EQ(mismatch.code, Code::SerializationError);
  EXPECT_EQ(mismatch.message, "Invalid column type Integer at index: 0, name: label");
  // The query has one column, so index 3 is out of range. Through the column reader that is a
  // SerializationError, whereas a raw SQLITE_RANGE maps to Other in the table test above.
  EXPECT_EQ(command_error_from_sqlite(statement->text(3).error()).code, Code::SerializationError);
}

TEST_F(DbStateTest, UpsertReplacesListedColumnsOnlyAndCountsRows) {
  dbs_.exec(false, "CREATE TABLE students (id TEXT PRIMARY KEY, name TEXT NOT NULL, school TEXT, notes TEXT)");
  auto connection = select_connection(state(), false);
  ASSERT_TRUE(connection.has_value());
  Connection& conn = **connection;

  std::vector<std::string> statements;
  // Records each statement as it starts to run, which lets the test check both the exact SQL of an
  // upsert and how many statements it takes.
  sqlite3_trace_v2(
      conn.handle(), SQLITE_TRACE_STMT,
      [](unsigned, void* out, void* stmt, void*) {
        // sqlite3_sql returns the text as prepared, with ?1 in place of the bound value. The text
        // belongs to the statement, so it is copied into the vector.
        static_cast<std::vector<std::string>*>(out)->push_back(sqlite3_sql(static_cast<sqlite3_stmt*>(stmt)));
        return 0;
      },
      &statements);

  const ColumnValue first[] = {{"id", std::string("s1")}, {"name", std::string("Ada")}, {"school", std::string("North")}};
  // The -1 stands for an error, since no row count can equal it.
  EXPECT_EQ(upsert_row(conn, ImportTable::Students, first).value_or(-1), 1);
  ASSERT_EQ(statements.size(), 1u);
  // The conflict column id is the target and is absent from the SET list; notes was not supplied,
  // so it appears nowhere.
  EXPECT_EQ(statements[0],
            "INSERT INTO students (id, name, school) VALUES (?1, ?2, ?3) ON CONFLICT(id) DO UPDATE SET name = "
            "excluded.name, school = excluded.school");
  // Sets a column that none of the upserts lists, to show below that they leave it alone.
  ASSERT_TRUE(conn.execute_batch("UPDATE students SET notes = 'kept'").has_value());

  // Leaves out school and notes, which must survive. An INSERT OR REPLACE would delete the old row
  // and lose both.
  const ColumnValue rename[] = {{"id", std::string("s1")}, {"name", std::string("Ada L.")}};
  EXPECT_EQ(upsert_row(conn, ImportTable::Students, rename).value_or(-1), 1);
  // A listed column with nullptr is written as NULL, which differs from leaving the column out.
  const ColumnValue second[] = {{"id", std::string("s2")}, {"name", std::string("Grace")}, {"school", nullptr}};
  EXPECT_EQ(upsert_row(conn, ImportTable::Students, second).value_or(-1), 1);
  // A zero mask with a null callback ends the tracing, so the reads below add nothing to the
  // vector.
  sqlite3_trace_v2(conn.handle(), 0, nullptr, nullptr);

  auto rows = conn.prepare("SELECT id, name, school, notes FROM students ORDER BY id");
  ASSERT_TRUE(rows.has_value());
  ASSERT_TRUE(rows->step().value_or(false));
  EXPECT_EQ(rows->text(1).value_or(""), "Ada L.");
  EXPECT_EQ(rows->optional_text(2).value_or(std::nullopt), "North");
  EXPECT_EQ(rows->optional_text(3).value_or(std::nullopt), "kept");
  ASSERT_TRUE(rows->step().value_or(false));
  EXPECT_EQ(rows->text(0).value_or(""), "s2");
  // The fallback "x" makes a failed read fail the test; only a successful read of NULL gives an
  // empty optional here.
  EXPECT_FALSE(rows->optional_text(2).value_or("x").has_value());

  // A column of another import table is refused before any SQL runs.
  const ColumnValue foreign[] = {{"id", std::string("s3")}, {"session_code", std::string("x")}};
  auto refused = upsert_row(conn, ImportTable::Students, foreign);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "session_code is not a column of students");

  // Two rows, s1 and s2: the rename updated s1 in place, and the refused s3 left nothing behind.
  EXPECT_EQ(count_table_rows(conn, Table::Students).value_or(-1), 2);
  EXPECT_EQ(count_table_rows(conn, Table::Sessions).value_or(-1), 0);  // no such table yet
}

}  // namespace
}  // namespace palisor::db
