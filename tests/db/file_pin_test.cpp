// The pin that keeps a live database file as it stands while it is copied: taken after a full
// checkpoint, it keeps every checkpoint (the main connection's automatic ones and asked ones) out
// of the file while writers go on, until it is released; a database outside WAL mode is refused.
#include "db/checkpoint.hpp"
#include "db/custody.hpp"
#include "db/file_pin.hpp"
#include "db/state.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "keyed_databases.hpp"
#include "temp_dir.hpp"
#include "test_files.hpp"

namespace palisor::db {
namespace {

using ::testing::HasSubstr;

// Writes a thousand pages and more in ten commits on the main connection: enough for its automatic
// checkpoints, then one asked for.
void write_past_the_automatic_checkpoint(testing::KeyedDatabases& dbs) {
  for (int i = 0; i < 10; ++i) {
    dbs.exec(false, "INSERT INTO filler SELECT randomblob(4000) FROM (WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL "
                    "SELECT i + 1 FROM n WHERE i < 150) SELECT i FROM n);");
  }
  dbs.exec(false, "PRAGMA wal_checkpoint(PASSIVE);");
}

TEST(FilePinTest, WhileItHoldsNoCheckpointWritesIntoTheFileAndWritersGoOn) {
  testing::KeyedDatabases dbs;
  dbs.exec(false, "CREATE TABLE filler (data BLOB);");
  {
    auto main = select_connection(*dbs.state(), false);
    ASSERT_TRUE(main);
    ASSERT_TRUE(checkpoint_truncate(**main));
  }
  auto pin = FilePin::take(dbs.main_path());
  ASSERT_TRUE(pin) << pin.error();
  const std::string pinned = testing::read_file_text(dbs.main_path());

  write_past_the_automatic_checkpoint(dbs);
  EXPECT_TRUE(testing::read_file_text(dbs.main_path()) == pinned) << "a checkpoint wrote into the pinned file";

  // Released, the next checkpoint folds those writes into the file.
  pin->release();
  EXPECT_FALSE(pin->held());
  dbs.exec(false, "PRAGMA wal_checkpoint(PASSIVE);");
  EXPECT_FALSE(testing::read_file_text(dbs.main_path()) == pinned) << "the writes never reached the file";
}

TEST(FilePinTest, ADatabaseOutsideWalModeIsRefused) {
  testing::KeyedDatabases dbs;  // for the installed key
  testing::TempDir folder;
  const auto path = folder / "rollback.db";
  {
    auto created = open_keyed_connection(path, OpenMode::CreateNew, KeySource::installed());
    ASSERT_TRUE(created) << open_error_message(created.error());
    ASSERT_TRUE(created->execute_batch("CREATE TABLE t (x);"));
  }
  auto pin = FilePin::take(path);
  ASSERT_FALSE(pin);
  EXPECT_THAT(pin.error(), HasSubstr("the database is in delete journal mode"));
}

}  // namespace
}  // namespace palisor::db
