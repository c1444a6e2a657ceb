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

// The whole grammar is checked through one result: a token passes, or the error quotes it back.
TEST(CompanionInboxTest, SafeTokensFollowTheGrammar) {
  // Lengths are pinned on both sides: 8 and 64 bytes pass, 7 and 65 fail. A digit may come first,
  // but an underscore or hyphen may not, though both are fine further in. The last literal is
  // split because the f would otherwise be read as one more digit of the hex escape; its 9 bytes
  // are within the length, so it fails for its non-ASCII bytes.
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

// Every test gets its own data folder and file layer, so neither tokens nor injected faults carry
// over to the next one.
class InboxCleanUpTest : public ::testing::Test {
 protected:
  stdfs::path inbox() const { return dir.path() / "BundleInbox"; }
  // A bundle has the same token here as in the inbox, and that match is what marks a staging copy
  // as stale.
  stdfs::path staging(const std::string& token) const { return dir.path() / "BundleStaging" / token; }

  testing::TempDir dir;
  // Only the code under test works through this layer; the tests set up and check the disk without
  // it, so an injected fault cannot disturb them.
  fs::FaultyFs files;
};

TEST_F(InboxCleanUpTest, LandedTokensAreTheSafelyNamedFoldersInByteOrder) {
  // Made with b before a, so the expected order does not simply repeat the order of creation. The
  // dot rules out the .sealing name, the capitals the fourth and the length of 5 the last.
  for (const char* name : {"bbbbbbbb", "aaaaaaaa", "aaaaaaaa.sealing", "ABCDEFGH", "abcde"}) {
    stdfs::create_directories(inbox() / name);
  }
  testing::put_file(inbox() / "cccccccc", "a file named like a token");
  EXPECT_EQ(list_inbox_tokens(dir.path(), files), (std::vector<std::string>{"aaaaaaaa", "bbbbbbbb"}));
  // A data folder that does not exist is an empty inbox, not an error.
  EXPECT_TRUE(list_inbox_tokens(dir.path() / "missing", files).empty());
}

TEST_F(InboxCleanUpTest, RemovesInterruptedLandingsAndStaleStagingOnly) {
  testing::ScopedCapture capture;
  // The stem landing1 is a valid token and both files are ones a landing writes, so the folder
  // goes with all it holds.
  testing::put_file(inbox() / "landing1.sealing" / "manifest.json", "sealed");
  testing::put_file(inbox() / "landing1.sealing" / "clips" / "0.aac", "sealed");
  testing::put_file(inbox() / "landing2.sealing", "a file, which no landing leaves");
  stdfs::create_directories(inbox() / "abcde.sealing");     // stem too short
  stdfs::create_directories(inbox() / "Landing3.sealing");  // stem with a capital letter
  // The landed folder makes the staging copy of the same token stale; pulling1 has no such folder
  // in the inbox, so its copy must survive.
  stdfs::create_directories(inbox() / "landed01");
  testing::put_file(staging("landed01") / "manifest.json", "stale");
  testing::put_file(staging("pulling1") / "manifest.json", "still being pulled");

  // A staging folder that is a link to a folder elsewhere: the link and its target stay.
  stdfs::create_directories(inbox() / "landed02");
  testing::put_file(dir.path() / "elsewhere" / "keep.txt", "keep");
  stdfs::create_directories(staging("landed02").parent_path());
  stdfs::create_directory_symlink(dir.path() / "elsewhere", staging("landed02"));

  clean_up_bundle_inbox(dir.path(), files);

  EXPECT_FALSE(stdfs::exists(inbox() / "landing1.sealing"));
  EXPECT_EQ(testing::file_text(inbox() / "landing2.sealing"), "a file, which no landing leaves");
  EXPECT_TRUE(stdfs::exists(inbox() / "abcde.sealing"));
  EXPECT_TRUE(stdfs::exists(inbox() / "Landing3.sealing"));
  EXPECT_TRUE(stdfs::exists(inbox() / "landed01"));
  EXPECT_FALSE(stdfs::exists(staging("landed01")));
  EXPECT_TRUE(stdfs::exists(staging("pulling1") / "manifest.json"));
  EXPECT_TRUE(stdfs::is_symlink(staging("landed02")));
  EXPECT_EQ(testing::file_text(dir.path() / "elsewhere" / "keep.txt"), "keep");
  // The list is exact and in order: the inbox is reported before staging, and the two .sealing
  // folders with an unsafe stem are passed over without a line. The text in landing2.sealing is 31
  // bytes long, hence the number.
  EXPECT_EQ(capture.sink().messages(logging::Level::Warn, "palisor_lib::bundle_transfer"),
            (std::vector<std::string>{
                (inbox() / "landing2.sealing").string() +
                    " is a file of 31 bytes, not a folder of the program's own: it is left where it is",
                staging("landed02").string() +
                    " is a symbolic link, not a folder of the program's own: it is left where it is"}));
}

// Only the names a landing writes go: a clip named otherwise (a leading zero, no number) or a
// folder the landing never makes leaves the whole landing where it is.
TEST_F(InboxCleanUpTest, ALandingHoldingWhatNoLandingWritesIsLeftWhole) {
  testing::ScopedCapture capture;
  // The warning names the folder that directly holds the stray entry: clips for a badly named
  // clip, the landing itself for a folder. 4294967296 is 2^32, one more than 32 unsigned bits can
  // hold. The last case makes a folder called manifest.json, so a known name of the wrong kind
  // also counts as foreign.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"clips/07.aac", (inbox() / "aaaaaaaa.sealing" / "clips").string() + " holds a file of 1 bytes named 07.aac"},
      {"clips/x.aac", (inbox() / "aaaaaaaa.sealing" / "clips").string() + " holds a file of 1 bytes named x.aac"},
      {"clips/4294967296.aac",
       (inbox() / "aaaaaaaa.sealing" / "clips").string() + " holds a file of 1 bytes named 4294967296.aac"},
      {"photos/1.jpg", (inbox() / "aaaaaaaa.sealing").string() + " holds a folder named photos"},
      {"manifest.json/inner", (inbox() / "aaaaaaaa.sealing").string() + " holds a folder named manifest.json"},
  };
  for (const auto& [stray, warned] : cases) {
    SCOPED_TRACE(stray);
    // Without this the stray entry of one round would still be there in the next and could be the
    // one reported.
    stdfs::remove_all(inbox());
    testing::put_file(inbox() / "aaaaaaaa.sealing" / "envelope.json", "sealed");
    testing::put_file(inbox() / "aaaaaaaa.sealing" / "clips" / "1.aac", "sealed");
    testing::put_file(inbox() / "aaaaaaaa.sealing" / stray, "x");
    capture.sink().clear();

    clean_up_bundle_inbox(dir.path(), files);

    EXPECT_EQ(testing::file_text(inbox() / "aaaaaaaa.sealing" / stray), "x");
    // The files a landing does write are still there too, so the contents must be judged before
    // the first deletion, not while deleting.
    EXPECT_EQ(testing::file_text(inbox() / "aaaaaaaa.sealing" / "envelope.json"), "sealed");
    EXPECT_EQ(testing::file_text(inbox() / "aaaaaaaa.sealing" / "clips" / "1.aac"), "sealed");
    const auto warnings = capture.sink().messages(logging::Level::Warn, "palisor_lib::bundle_transfer");
    // Fatal, because the next line reads the first element.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with(warned)) << warnings[0];
  }
}

TEST_F(InboxCleanUpTest, ALandingThatCannotBeRemovedIsLoggedAndTheRestGoesOn) {
  testing::ScopedCapture capture;
  testing::put_file(inbox() / "aaaaaaaa.sealing" / "manifest.json", "held");
  testing::put_file(inbox() / "bbbbbbbb.sealing" / "manifest.json", "free");
  // The fault strikes the removal of the landing folder itself, so only the folder is checked
  // below, not whether its manifest went first.
  files.inject({fs::FsOp::RemoveFolderAt, "*aaaaaaaa.sealing", EBUSY});

  clean_up_bundle_inbox(dir.path(), files);

  EXPECT_TRUE(stdfs::exists(inbox() / "aaaaaaaa.sealing"));
  EXPECT_FALSE(stdfs::exists(inbox() / "bbbbbbbb.sealing"));
  EXPECT_EQ(capture.sink().messages(logging::Level::Warn, "palisor_lib::bundle_transfer"),
            (std::vector<std::string>{"[bundle] could not delete interrupted landing aaaaaaaa.sealing: " +
                                      fs::FsError::from_errno(EBUSY).message}));
}

}  // namespace
}  // namespace palisor::companion
