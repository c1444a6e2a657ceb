// The bundle inbox at start-up: the token grammar, the listing of landed tokens, and the clean-up
// that removes interrupted landings (only under a valid token), clears stale staging copies of
// landed bundles without following links, and logs a removal that fails.
#include "companion/inbox.hpp"

#include "capture_sink.hpp"
#include "startup_world.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace palisor::companion {
namespace {

namespace stdfs = std::filesystem;

TEST(CompanionInboxTest, SafeTokensFollowTheGrammar) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"abcd-123", true},
      {std::string(64, '7'), true},
      {"0_a-b_c-d", true},
      {"abcdefg", false},                 // 7 bytes
      {std::string(65, 'a'), false},      // 65 bytes
      {"_abcdefgh", false},
      {"-abcdefgh", false},
      {"abcDefgh", false},
      {"abcd.efgh", false},
      {"abcd/efgh", false},
      {"abcd\xc3\xa9" "fgh", false},
  };
  for (const auto& [token, safe] : cases) {
    SCOPED_TRACE(token);
    const auto checked = validate_safe_token(token);
    EXPECT_EQ(checked.has_value(), safe);
    if (!safe) {
      EXPECT_EQ(checked.error(), "unsafe token " + token);
    }
  }
}

class InboxCleanUpTest : public ::testing::Test {
 protected:
  stdfs::path inbox() const { return dir.path() / "BundleInbox"; }
  stdfs::path staging(const std::string& token) const { return dir.path() / "BundleStaging" / token; }

  testing::TempDir dir;
  fs::FaultyFs files;
};

TEST_F(InboxCleanUpTest, LandedTokensAreTheSafelyNamedFoldersInByteOrder) {
  for (const char* name : {"bbbbbbbb", "aaaaaaaa", "aaaaaaaa.sealing", "ABCDEFGH", "abcde"}) {
    stdfs::create_directories(inbox() / name);
  }
  testing::put_file(inbox() / "cccccccc", "a file named like a token");
  EXPECT_EQ(list_inbox_tokens(dir.path(), files), (std::vector<std::string>{"aaaaaaaa", "bbbbbbbb"}));
  EXPECT_TRUE(list_inbox_tokens(dir.path() / "missing", files).empty());
}

TEST_F(InboxCleanUpTest, RemovesInterruptedLandingsAndStaleStagingOnly) {
  stdfs::create_directories(inbox() / "landing1.sealing" / "clips");
  testing::put_file(inbox() / "landing1.sealing" / "clips" / "0.aac", "sealed");
  testing::put_file(inbox() / "landing2.sealing", "a file left by a landing");
  stdfs::create_directories(inbox() / "abcde.sealing");     // stem too short
  stdfs::create_directories(inbox() / "Landing3.sealing");  // stem with a capital letter
  stdfs::create_directories(inbox() / "landed01");
  testing::put_file(staging("landed01") / "manifest.json", "stale");
  testing::put_file(staging("pulling1") / "manifest.json", "still being pulled");

  // A staging folder that is a link to a folder elsewhere: the link may go, its target stays.
  stdfs::create_directories(inbox() / "landed02");
  testing::put_file(dir.path() / "elsewhere" / "keep.txt", "keep");
  stdfs::create_directories(staging("landed02").parent_path());
  stdfs::create_directory_symlink(dir.path() / "elsewhere", staging("landed02"));

  clean_up_bundle_inbox(dir.path(), files);

  EXPECT_FALSE(stdfs::exists(inbox() / "landing1.sealing"));
  EXPECT_FALSE(stdfs::exists(inbox() / "landing2.sealing"));
  EXPECT_TRUE(stdfs::exists(inbox() / "abcde.sealing"));
  EXPECT_TRUE(stdfs::exists(inbox() / "Landing3.sealing"));
  EXPECT_TRUE(stdfs::exists(inbox() / "landed01"));
  EXPECT_FALSE(stdfs::exists(staging("landed01")));
  EXPECT_TRUE(stdfs::exists(staging("pulling1") / "manifest.json"));
  EXPECT_EQ(testing::file_text(dir.path() / "elsewhere" / "keep.txt"), "keep");
}

TEST_F(InboxCleanUpTest, ALandingThatCannotBeRemovedIsLoggedAndTheRestGoesOn) {
  testing::ScopedCapture capture;
  testing::put_file(inbox() / "aaaaaaaa.sealing", "held");
  testing::put_file(inbox() / "bbbbbbbb.sealing", "free");
  files.inject({fs::FsOp::RemoveAt, "*aaaaaaaa.sealing", EBUSY});

  clean_up_bundle_inbox(dir.path(), files);

  EXPECT_TRUE(stdfs::exists(inbox() / "aaaaaaaa.sealing"));
  EXPECT_FALSE(stdfs::exists(inbox() / "bbbbbbbb.sealing"));
  EXPECT_EQ(capture.sink().messages(logging::Level::Warn, "palisor_lib::bundle_transfer"),
            (std::vector<std::string>{"[bundle] could not delete interrupted landing aaaaaaaa.sealing: " +
                                      fs::FsError::from_errno(EBUSY).message}));
}

}  // namespace
}  // namespace palisor::companion
