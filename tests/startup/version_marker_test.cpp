// The version marker against program version 1.0.4: equal markers stay untouched, older or missing
// ones are replaced, newer ones refuse the data, and markers that do not read as a version record,
// cannot be read or cannot be written refuse it too, leaving the old marker in place.
#include "startup/version_marker.hpp"

#include "startup_world.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

namespace palisor::startup {
namespace {

// Each test puts a marker file in a temporary folder, runs check_version_marker on that folder
// with a fixed program version, and compares both the returned failure and what is left on disk.
// An empty result means the data may be opened. The table test covers marker contents and picks
// its checks by Outcome; the last test makes the file layer fail at a chosen operation instead.
// That works because the check does its file work through the same FaultyFs the fixture owns.
enum class Outcome { Untouched, Replaced, NewerData, NotAVersionRecord };

struct MarkerCase {
  std::optional<std::string> marker;  // none: no marker file
  Outcome outcome;
};

class VersionMarkerTest : public ::testing::Test {
 protected:
  std::filesystem::path marker() const { return dir.path() / "last-opened-by.json"; }

  testing::TempDir dir;
  const Semver program = *Semver::parse("1.0.4");
  fs::FaultyFs files;
};

TEST_F(VersionMarkerTest, MarkersAreKeptReplacedOrRefusedBySemanticVersionOrder) {
  // Numbers compare as numbers, from the left: 0.9.12 is older although 12 is above 4, and
  // 1.1.0-beta is newer because its minor number decides before the beta suffix matters. With
  // equal numbers the suffix decides, so 1.0.4-rc.1 comes before 1.0.4.
  const std::vector<MarkerCase> cases = {
      {std::nullopt, Outcome::Replaced},
      {R"({"version":"1.0.4"})", Outcome::Untouched},
      {R"({"version": "1.0.4", "openedAt": 7})", Outcome::Untouched},  // further members are ignored
      {R"({"version":"1.0.3"})", Outcome::Replaced},
      {R"({"version":"1.0.4-rc.1"})", Outcome::Replaced},
      {R"({"version":"0.9.12"})", Outcome::Replaced},
      {R"({"version":"1.0.5"})", Outcome::NewerData},
      {R"({"version":"1.1.0-beta"})", Outcome::NewerData},
      {R"({"version":"1.0.4+build.2"})", Outcome::NewerData},  // build metadata takes part in the order
      {"[]", Outcome::NotAVersionRecord},
      {R"({"version":4})", Outcome::NotAVersionRecord},
      {R"({"build":"1.0.4"})", Outcome::NotAVersionRecord},
      {R"({"version":"1.0.4","version":"1.0.4"})", Outcome::NotAVersionRecord},
      {R"({"version":"1.0.4"} x)", Outcome::NotAVersionRecord},
      {R"({"version":"1.0"})", Outcome::NotAVersionRecord},
      {"", Outcome::NotAVersionRecord},
  };
  for (const MarkerCase& c : cases) {
    SCOPED_TRACE(c.marker.value_or("(no marker)"));
    // All cases share one folder, so the previous marker has to go first; removing a file that
    // does not exist is no error.
    std::filesystem::remove(marker());
    if (c.marker) testing::put_file(marker(), *c.marker);
    const auto before = c.marker ? std::optional(std::filesystem::last_write_time(marker())) : std::nullopt;

    const std::optional<StartupFailure> failure = check_version_marker(dir.path(), program, files);
    switch (c.outcome) {
      case Outcome::Untouched:
        EXPECT_FALSE(failure);
        EXPECT_EQ(testing::file_text(marker()), *c.marker);
        // The text alone could not show a rewrite, since a replacement would write the very same
        // bytes for the first equal marker. The modification time shows it.
        EXPECT_EQ(std::filesystem::last_write_time(marker()), *before);
        break;
      case Outcome::Replaced:
        EXPECT_FALSE(failure);
        EXPECT_EQ(testing::file_text(marker()), R"({"version":"1.0.4"})");
        break;
      case Outcome::NewerData:
        // A fatal check is needed here because the next lines dereference the failure; it also
        // ends the loop, so later cases do not run.
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->kind, StartupFailure::Kind::NewerData);
        EXPECT_EQ(failure->second_detail, "1.0.4");
        EXPECT_EQ(testing::file_text(marker()), *c.marker);
        break;
      case Outcome::NotAVersionRecord:
        ASSERT_TRUE(failure);
        EXPECT_EQ(failure->kind, StartupFailure::Kind::VersionMarker);
        EXPECT_EQ(failure->detail, marker().string() + " is not a version record");
        EXPECT_EQ(testing::file_text(marker()), *c.marker);
        break;
    }
  }
}

TEST_F(VersionMarkerTest, ANewerMarkerNamesBothVersions) {
  testing::put_file(marker(), R"({"version":"1.2.0"})");
  const auto failure = check_version_marker(dir.path(), program, files);
  ASSERT_TRUE(failure);
  EXPECT_EQ(startup_failure_message(*failure),
            "Your data was last opened in Palisor 1.2.0, so this version (1.0.4) cannot open it. Quit and open the "
            "newest copy of Palisor, version 1.2.0 or later.");
}

TEST_F(VersionMarkerTest, AMarkerThatCannotBeReadOrWrittenRefusesTheDataAndKeepsTheOldOne) {
  // An older marker is used on purpose: the check must both read it and replace it, so one file
  // reaches both faults.
  testing::put_file(marker(), R"({"version":"1.0.3"})");
  files.inject({fs::FsOp::ReadFile, "*last-opened-by.json", EACCES, 0, 1});
  auto unreadable = check_version_marker(dir.path(), program, files);
  ASSERT_TRUE(unreadable);
  EXPECT_EQ(unreadable->kind, StartupFailure::Kind::VersionMarker);
  EXPECT_EQ(unreadable->detail, marker().string() + ": " + fs::FsError::from_errno(EACCES).message);

  // This time the read succeeds and the replacement fails at the rename onto the marker's name, so
  // the old bytes are still there afterwards.
  files.inject({fs::FsOp::Rename, "*last-opened-by.json", ENOSPC, 0, 1});
  auto unwritable = check_version_marker(dir.path(), program, files);
  ASSERT_TRUE(unwritable);
  EXPECT_EQ(unwritable->detail, marker().string() + ": " + fs::FsError::from_errno(ENOSPC).message);
  EXPECT_EQ(testing::file_text(marker()), R"({"version":"1.0.3"})");

  EXPECT_FALSE(check_version_marker(dir.path(), program, files));  // the faults have passed
  EXPECT_EQ(testing::file_text(marker()), R"({"version":"1.0.4"})");
}

}  // namespace
}  // namespace palisor::startup
