// Snapshot folder and file names: the four forms, parsing them back, and the stamp SQLite makes.
#include <gtest/gtest.h>
#include "platform/text/utf8.hpp"

#include "db/snapshot_names.hpp"
#include "migration_fixture.hpp"
#include "platform/clock/manual_clock.hpp"
#include "platform/fs/faulty_fs.hpp"
#include "snapshots/snapshot_folder.hpp"
#include "temp_dir.hpp"

namespace palisor::db {
// Checks that writing a snapshot file name and parsing it back agree, and that stamps taken from a
// live SQLite connection pass the shape test. The name tests are tables of literal inputs and need
// no files. The folder test works through a real temporary folder with injected faults, and its
// steps build on one another, so their order matters. This printer sits in the namespace of
// SnapshotName so that gtest finds it by argument-dependent lookup and can show a readable value
// when a comparison fails.
void PrintTo(const SnapshotName& name, std::ostream* out) {
  *out << snapshot_kind_name(name.kind.tag) << "(" << name.kind.version << ") " << name.stamp;
}
}  // namespace palisor::db

namespace palisor::testing {
namespace {

using db::parse_snapshot_file_name;
using db::SnapshotKind;
using db::SnapshotName;

// The stamp is judged by shape, not as a date: month 13 and hour 99 still parse. Letter case
// counts in the kind, the stamp and the extension.
TEST(SnapshotNames, ParsesExactlyTheFourForms) {
  const std::string stamp = "20250301T093000Z";
  // A version may carry a plus sign, so v+41 and v41 both give 41, but a minus sign, a lone plus
  // or a trailing letter is refused. The largest accepted version is 9223372036854775807, the top
  // of a signed 64-bit integer; one more gives nullopt instead of wrapping round.
  const std::vector<std::pair<std::string, std::optional<SnapshotName>>> cases = {
      {"daily-20250301T093000Z.db", SnapshotName{SnapshotKind::daily(), stamp}},
      {"manual-20250301T093000Z.db", SnapshotName{SnapshotKind::manual(), stamp}},
      {"prerestore-20250301T093000Z.db", SnapshotName{SnapshotKind::pre_restore(), stamp}},
      {"premigration-v41-20250301T093000Z.db", SnapshotName{SnapshotKind::pre_migration(41), stamp}},
      {"premigration-v+41-20250301T093000Z.db", SnapshotName{SnapshotKind::pre_migration(41), stamp}},
      {"premigration-v9223372036854775807-20250301T093000Z.db",
       SnapshotName{SnapshotKind::pre_migration(9223372036854775807), stamp}},
      {"daily-20251399T999999Z.db", SnapshotName{SnapshotKind::daily(), "20251399T999999Z"}},
      {"Daily-20250301T093000Z.db", std::nullopt},
      {"daily-20250301T093000z.db", std::nullopt},
      {"daily-20250301T093000Z.DB", std::nullopt},
      {"daily-2025.db", std::nullopt},
      {"daily-20250301T093000Z.db.4120.7.tmp", std::nullopt},
      {"daily-manual-20250301T093000Z.db", std::nullopt},
      {"premigration-v-41-20250301T093000Z.db", std::nullopt},
      {"premigration-v-20250301T093000Z.db", std::nullopt},
      {"premigration-v+-20250301T093000Z.db", std::nullopt},
      {"premigration-v4x-20250301T093000Z.db", std::nullopt},
      {"premigration-v12345678901234567890-20250301T093000Z.db", std::nullopt},
      {"premigration-v9223372036854775808-20250301T093000Z.db", std::nullopt},
      {"premigration-v41.db", std::nullopt},
      {"palisor.db", std::nullopt},
      {"snapshot-state.json", std::nullopt},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(parse_snapshot_file_name(name), expected) << name;
}

// Writing accepts more than parsing does: version -3 gives premigration-v-3, a form the parser
// refuses. That is why the round-trip loop holds no negative version.
TEST(SnapshotNames, FileNamesRoundTrip) {
  const std::string stamp = "20250301T093000Z";
  EXPECT_EQ(db::snapshot_file_name(SnapshotKind::daily(), stamp), "daily-20250301T093000Z.db");
  EXPECT_EQ(db::snapshot_file_name(SnapshotKind::manual(), stamp), "manual-20250301T093000Z.db");
  EXPECT_EQ(db::snapshot_file_name(SnapshotKind::pre_restore(), stamp), "prerestore-20250301T093000Z.db");
  EXPECT_EQ(db::snapshot_file_name(SnapshotKind::pre_migration(7), stamp), "premigration-v7-20250301T093000Z.db");
  EXPECT_EQ(db::snapshot_file_name(SnapshotKind::pre_migration(-3), stamp), "premigration-v-3-20250301T093000Z.db");
  for (const auto& kind : {SnapshotKind::daily(), SnapshotKind::manual(), SnapshotKind::pre_restore(),
                           SnapshotKind::pre_migration(7), SnapshotKind::pre_migration(9223372036854775807)}) {
    // The parentheses round the braced value are needed, because the preprocessor would otherwise
    // split the macro arguments at the comma inside the braces.
    EXPECT_EQ(parse_snapshot_file_name(db::snapshot_file_name(kind, stamp)), (SnapshotName{kind, stamp}));
  }
  EXPECT_EQ(db::snapshot_kind_name(SnapshotKind::Tag::PreMigration), "preMigration");
  EXPECT_EQ(db::snapshot_kind_name(SnapshotKind::Tag::PreRestore), "preRestore");
}

// The clock may tick between queries, so the offset stamp is bracketed by two plain ones. If first
// is 09:30:00 and later is taken a second on, later reads 09:31:00, which is at least first + 59
// and at most last + 59.
TEST(SnapshotNames, StampIsSqliteNowPlusTheOffset) {
  Db db = open_plain(":memory:");
  // Epoch seconds of a stamp, read back by SQLite itself.
  const auto seconds = [&](const std::string& stamp) {
    // Cuts the stamp by position: 20250301T093000Z becomes 2025-03-01 09:30:00. The T at index 8
    // and the Z at index 15 are skipped.
    const std::string iso = stamp.substr(0, 4) + "-" + stamp.substr(4, 2) + "-" + stamp.substr(6, 2) + " " +
                            stamp.substr(9, 2) + ":" + stamp.substr(11, 2) + ":" + stamp.substr(13, 2);
    return std::stoll(value(db.get(), "SELECT unixepoch('" + iso + "')"));
  };
  const auto first = db::snapshot_stamp(db.get(), 0);
  const auto later = db::snapshot_stamp(db.get(), 59);
  const auto last = db::snapshot_stamp(db.get(), 0);
  // Has to be an ASSERT, since the lines below dereference all three results and that is undefined
  // for one holding an error.
  ASSERT_TRUE(first && later && last);
  EXPECT_TRUE(db::is_snapshot_stamp(*first)) << *first;
  EXPECT_GE(seconds(*later), seconds(*first) + 59);
  EXPECT_LE(seconds(*later), seconds(*last) + 59);

  // A connection that cannot prepare the query: its failure is reported with SQLite's text.
  sqlite3_limit(db.get(), SQLITE_LIMIT_SQL_LENGTH, 10);
  // Comes last on this connection: with statements capped at 10 bytes, the seconds helper could
  // not run its query either.
  EXPECT_EQ(db::snapshot_stamp(db.get(), 0),
            (std::expected<std::string, std::string>(std::unexpected("timestamp query failed: statement too long"))));
}

TEST(SnapshotNames, StampShape) {
  EXPECT_TRUE(db::is_snapshot_stamp("20250301T093000Z"));
  // Covers a missing and a doubled Z, a letter l in place of the digit 1, lower-case markers, a
  // dash for the T, and a full-width 2, which takes three bytes in UTF-8 and so makes the text 18
  // bytes long.
  for (const char* bad : {"", "20250301T093000", "20250301T093000ZZ", "2025030lT093000Z", "20250301t093000Z",
                          "20250301T093000z", "20250301-093000Z", "２0250301T093000Z"}) {
    EXPECT_FALSE(db::is_snapshot_stamp(bad)) << bad;
  }
}

TEST(SnapshotNames, FolderTextReplacesBytesThatAreNotUtf8) {
  EXPECT_EQ(db::snapshots_dir("/data/com.palisor.app"), "/data/com.palisor.app/snapshots");
  EXPECT_EQ(db::snapshots_dir(std::string("/data/caf\xc3\xa9")), "/data/caf\xc3\xa9/snapshots");
  // The byte FF can't occur in UTF-8, so it comes back as EF BF BD, the encoding of U+FFFD.
  EXPECT_EQ(db::snapshots_dir(std::string("/data/bad\xff")), "/data/bad\xef\xbf\xbd/snapshots");
  EXPECT_TRUE(utf8::is_valid("caf\xc3\xa9"));
  EXPECT_FALSE(utf8::is_valid("bad\xff"));
  // C3 opens a two-byte sequence, so a text that ends there is incomplete.
  EXPECT_FALSE(utf8::is_valid("half\xc3"));
}

TEST(SnapshotFolder, MadeOwnerOnlyUnderTheDataFolderAndNeverThroughALink) {
  TempDir dir;
  // Only XDG_DATA_HOME is answered, which keeps the resolved data folder inside the temporary
  // folder.
  const fs::EnvLookup env = [&](std::string_view name) -> std::optional<std::string> {
    if (name == "XDG_DATA_HOME") return dir.path().string();
    return std::nullopt;
  };
  fs::FaultyFs faulty;
  clock::ManualClock clock;
  const IoPorts io{faulty, clock, env};
  const auto folder = snapshots::ensure_snapshots_dir(io);
  ASSERT_TRUE(folder.has_value()) << folder.error();
  EXPECT_EQ(*folder, dir / "com.palisor.app" / "snapshots");
  EXPECT_TRUE(std::filesystem::is_directory(*folder));
  // The mask drops the set-id and sticky bits, so only the nine rwx bits are compared with 0700.
  EXPECT_EQ(std::filesystem::status(*folder).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);

  // An existing folder left open to others is tightened again.
  std::filesystem::permissions(*folder, std::filesystem::perms::all);
  EXPECT_EQ(snapshots::ensure_snapshots_dir(io), folder);
  EXPECT_EQ(std::filesystem::status(*folder).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);

  // This fault must be used up by one call, because the SetFolderMode case below has to get past
  // folder creation.
  faulty.inject({fs::FsOp::CreateFolders, "*", ENOSPC, 0, 1});
  EXPECT_EQ(snapshots::ensure_snapshots_dir(io).error(),
            "Failed to create snapshots dir: No space left on device (os error 28)");
  faulty.inject({fs::FsOp::SetFolderMode, "*", EIO, 0, 1});
  EXPECT_EQ(snapshots::ensure_snapshots_dir(io).error(), "Failed to create snapshots dir: Input/output error (os error 5)");

  // A link in place of the folder is refused, and what it points at keeps its permissions.
  std::filesystem::remove(*folder);
  std::filesystem::create_directories(dir / "elsewhere");
  // The target starts at 0777 so that a mode change made through the link would show as 0700.
  std::filesystem::permissions(dir / "elsewhere", std::filesystem::perms::all);
  std::filesystem::create_directory_symlink(dir / "elsewhere", *folder);
  EXPECT_EQ(snapshots::ensure_snapshots_dir(io).error(),
            "Failed to create snapshots dir: " + folder->string() + " is a symbolic link, which is not followed");
  EXPECT_EQ(std::filesystem::status(dir / "elsewhere").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::all);

  // With no variable answered there is no base path to build on, so the error is about resolving
  // the folder, not about the link still in place.
  const fs::EnvLookup nothing = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  EXPECT_EQ(snapshots::ensure_snapshots_dir(IoPorts{faulty, clock, nothing}).error(),
            "Could not resolve system data directory");
}

}  // namespace
}  // namespace palisor::testing
