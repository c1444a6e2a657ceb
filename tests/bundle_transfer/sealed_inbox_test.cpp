// The sealed inbox: the key and associated data, the sealed file format and its refusals, the
// reads and removals of landed bundles without following links, and the landing from staging
// (sealed sizes, the final no-replace rename, the clean-up and its failure paths).
#include "bundle_transfer/landing.hpp"
#include "bundle_transfer/sealed_inbox.hpp"

#include "bundle_world.hpp"
#include "capture_sink.hpp"
#include "companion_crypto/digest_text.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace palisor::bundle_transfer {
namespace {

namespace stdfs = std::filesystem;
using testing::read_bytes;
using testing::write_bytes;

constexpr std::string_view kSealedToken = "tok-bundle-01";
const MemberName kJournal{MemberName::Kind::Journal, 0};
MemberName clip(std::uint32_t n) { return {MemberName::Kind::Clip, n}; }
using Read = std::expected<std::optional<std::string>, std::string>;
const Read kNotFound = Read(std::optional<std::string>());
Read found(const std::string& plain) { return Read(std::optional<std::string>(plain)); }

std::string hex(std::span<const std::uint8_t> bytes) {
  std::string text;
  for (auto b : bytes) text += fmt::format("{:02x}", b);
  return text;
}

std::string unhex(std::string_view text) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

class SealedInboxTest : public testing::BundleWorld {
 protected:
  // A landed bundle written by hand: each member sealed under its own name.
  void land_by_hand(std::string_view token, const std::vector<std::pair<MemberName, std::string>>& members) {
    auto key = derive_inbox_key();
    ASSERT_TRUE(key);
    stdfs::create_directories(inbox(std::string(token)) / "clips");
    for (const auto& [member, plain] : members) {
      write_bytes(inbox(std::string(token)) / member_file_name(member), seal_inbox_member(key->view(), token, member, plain));
    }
  }
  auto open(std::string_view token, const MemberName& member) {
    auto r = roots();
    return open_sealed_inbox_file(r, token, member, files);
  }
};

TEST_F(SealedInboxTest, KeyAndAssociatedDataHaveTheirFixedForms) {
  const auto key = testing::test_database_key();
  // HKDF-SHA-256, empty salt, the database key, the 25-byte label, 32 bytes (computed apart).
  EXPECT_EQ(hex(inbox_key_of(key.bytes()).view()), "0fd1014861718f1b29b9def01804d81a5d65c8296877dc5edb0773e0eacf5134");
  EXPECT_EQ(hex(derive_inbox_key()->view()), hex(inbox_key_of(key.bytes()).view()));
  const std::string data = inbox_associated_data("abcdefgh", clip(7));
  EXPECT_EQ(data, std::string(kInboxDataLabel) + std::string(1, '\0') + "abcdefgh" + std::string(1, '\0') + "clips/7.aac");
  EXPECT_EQ(data.size(), 8 + 11 + 27u);

  db::clear_cached_database_key(true);
  EXPECT_EQ(derive_inbox_key().error(), "no database key installed");
}

TEST_F(SealedInboxTest, SealedFilesAre33BytesLongerAndFreshEachTime) {
  const auto key = derive_inbox_key();
  const std::string a = seal_inbox_member(key->view(), kSealedToken, kJournal, "journal bytes");
  const std::string b = seal_inbox_member(key->view(), kSealedToken, kJournal, "journal bytes");
  EXPECT_EQ(a.size(), 13 + kSealedOverhead);
  EXPECT_EQ(a.substr(0, 5), std::string("PLBX\x01", 5));
  EXPECT_NE(a, b);
  EXPECT_EQ(open_inbox_member(key->view(), kSealedToken, kJournal, a), "journal bytes");
  EXPECT_EQ(open_inbox_member(key->view(), kSealedToken, kJournal, seal_inbox_member(key->view(), kSealedToken, kJournal, "")), "");
}

TEST_F(SealedInboxTest, AFileSealedInTheVersionOneLayoutStillOpens) {
  // Sealed apart (RFC 8439 ChaCha20-Poly1305) under the test database key's inbox key, nonce 01..0c.
  const std::string fixture = unhex(
      "504c4258010102030405060708090a0b0c35f9c696af7231a368c013a93affde38b1546a370bedc7aced0c595f181faba28a06"
      "2700f59136984068ff6695e9a6dac614414d0f7685");
  write_bytes(inbox(std::string(kSealedToken)) / "clips" / "2.aac", fixture);
  EXPECT_EQ(open(kSealedToken, clip(2)), found("a clip sealed by the first landing code"));
  // What the landing seals now opens the same way (the opening code above is what reads both).
  write_bytes(inbox(std::string(kSealedToken)) / "journal.jsonl",
              seal_inbox_member(derive_inbox_key()->view(), kSealedToken, kJournal, std::string(70000, 'j')));
  EXPECT_EQ(open(kSealedToken, kJournal), found(std::string(70000, 'j')));
}

TEST_F(SealedInboxTest, DamagedMovedAndUnkeyedFilesAreRefused) {
  land_by_hand(kSealedToken, {{MemberName::manifest(), "{}"}, {kJournal, "journal"}, {clip(0), "clip zero"}});
  const stdfs::path bundle = inbox(std::string(kSealedToken));

  // A clip overwritten with the same bundle's journal.
  stdfs::copy_file(bundle / "journal.jsonl", bundle / "clips" / "0.aac", stdfs::copy_options::overwrite_existing);
  EXPECT_EQ(open(kSealedToken, clip(0)).error(), "authentication failed");
  // The whole bundle folder renamed to another token.
  stdfs::rename(bundle, inbox("other-token-1"));
  EXPECT_EQ(open("other-token-1", kJournal).error(), "authentication failed");
  EXPECT_EQ(open(kSealedToken, kJournal), kNotFound);  // no folder: not found

  const stdfs::path journal = inbox("other-token-1") / "journal.jsonl";
  std::string sealed = read_bytes(journal);
  write_bytes(journal, sealed.substr(0, 32));
  EXPECT_EQ(open("other-token-1", kJournal).error(), "sealed file is too short");
  sealed[4] = 2;
  write_bytes(journal, sealed);
  EXPECT_EQ(open("other-token-1", kJournal).error(), "not a sealed inbox file");
  // With no key installed, even a damaged file reports the key.
  db::clear_cached_database_key(true);
  EXPECT_EQ(open("other-token-1", kJournal).error(), "no database key installed");
  EXPECT_EQ(open("other-token-1", clip(9)), kNotFound);  // missing member
}

TEST_F(SealedInboxTest, LinksAreRefusedNeverFollowed) {
  land_by_hand("real-token-1", {{MemberName::manifest(), "{}"}, {kJournal, "journal"}});
  stdfs::create_directory_symlink(inbox("real-token-1"), inbox("link-token-1"));
  EXPECT_EQ(open("link-token-1", kJournal).error(),
            "refusing symlinked directory " + inbox("link-token-1").string());
  stdfs::create_symlink(inbox("real-token-1") / "journal.jsonl", inbox("real-token-1") / "clips" / "1.aac");
  EXPECT_EQ(open("real-token-1", clip(1)).error(),
            "refusing reparse point at " + (inbox("real-token-1") / "clips" / "1.aac").string());

  auto r = roots();
  EXPECT_EQ(remove_landed_bundle(r, "link-token-1", files).error(),
            "staging io: refusing symlinked directory " + inbox("link-token-1").string());
  EXPECT_TRUE(stdfs::exists(inbox("real-token-1") / "journal.jsonl"));
  // A bundle holding a link (or anything else a landing does not write) is left whole, in words.
  EXPECT_EQ(remove_landed_bundle(r, "real-token-1", files).error(),
            inbox("real-token-1").string() + " holds more than a landed bundle: it is left where it is");
  EXPECT_TRUE(stdfs::is_symlink(inbox("real-token-1") / "clips" / "1.aac"));
  EXPECT_TRUE(stdfs::exists(inbox("real-token-1") / "journal.jsonl"));
  EXPECT_FALSE(bundle_is_landed(r, "link-token-1", files));
  EXPECT_TRUE(bundle_is_landed(r, "real-token-1", files));
  EXPECT_EQ(companion::list_inbox_tokens(r, files), std::vector<std::string>{"real-token-1"});
}

TEST_F(SealedInboxTest, DigestAndRemovalOfALandedBundle) {
  land_by_hand(kSealedToken, {{MemberName::manifest(), "manifest bytes"}});
  write_bytes(staging(std::string(kSealedToken)) / "journal.jsonl", "stale staging copy");
  auto r = roots();
  EXPECT_EQ(landed_manifest_digest(r, kSealedToken, files), companion_crypto::sha256_digest_text("manifest bytes"));
  write_bytes(inbox(std::string(kSealedToken)) / "manifest.json", std::string(40, 'x'));
  EXPECT_EQ(landed_manifest_digest(r, kSealedToken, files), std::nullopt);

  files.inject({fs::FsOp::RemoveAt, "*/manifest.json", EBUSY, 0, 1});
  EXPECT_EQ(remove_landed_bundle(r, kSealedToken, files).error(), fs::FsError::from_errno(EBUSY).message);
  EXPECT_TRUE(stdfs::exists(staging(std::string(kSealedToken))));  // staging stays when the removal fails
  ASSERT_TRUE(remove_landed_bundle(r, kSealedToken, files));
  EXPECT_FALSE(stdfs::exists(inbox(std::string(kSealedToken))));
  EXPECT_FALSE(stdfs::exists(staging(std::string(kSealedToken))));
  EXPECT_TRUE(remove_landed_bundle(r, kSealedToken, files));  // a missing bundle counts as removed
}

class LandingTest : public testing::BundleWorld {
 protected:
  // Stages manifest, envelope, journal and `clips` clips; answers the manifest naming them.
  BundleManifest stage(std::size_t clips) {
    BundleManifest manifest{1, std::string(kSealedToken), {}};
    write_bytes(staging(std::string(kSealedToken)) / "manifest.json", "manifest");
    write_bytes(staging(std::string(kSealedToken)) / "envelope.json", "envelope");
    write_bytes(staging(std::string(kSealedToken)) / "journal.jsonl", "journal");
    manifest.members.push_back({"journal.jsonl", "journal", 7, ""});
    for (std::size_t i = 0; i < clips; ++i) {
      const std::string id = "clips/" + std::to_string(i) + ".aac";
      write_bytes(staging(std::string(kSealedToken)) / id, std::string(100 + i, 'c'));
      manifest.members.push_back({id, "clip", 100 + i, ""});
    }
    return manifest;
  }
  std::expected<void, StagingError> land(const BundleManifest& manifest) {
    auto r = roots();
    return land_staged_bundle(r, kSealedToken, manifest, files);
  }
  const stdfs::path bundle() const { return inbox(std::string(kSealedToken)); }
};

TEST_F(LandingTest, SealsEveryNamedMemberAndRemovesStaging) {
  BundleManifest manifest = stage(3);
  manifest.members.push_back({"clips/007.aac", "clip", 0, ""});  // the same file as clips/7.aac
  write_bytes(staging(std::string(kSealedToken)) / "clips" / "7.aac", "seven");
  write_bytes(staging(std::string(kSealedToken)) / "clips" / "9.aac", "not in the manifest");
  ASSERT_TRUE(land(manifest));

  EXPECT_FALSE(stdfs::exists(staging(std::string(kSealedToken))));
  EXPECT_FALSE(stdfs::exists(inbox(std::string(kSealedToken) + ".sealing")));
  EXPECT_EQ(stdfs::file_size(bundle() / "journal.jsonl"), 7 + kSealedOverhead);
  EXPECT_EQ(stdfs::file_size(bundle() / "clips" / "2.aac"), 102 + kSealedOverhead);
  EXPECT_FALSE(stdfs::exists(bundle() / "clips" / "9.aac"));
  EXPECT_FALSE(stdfs::exists(bundle() / ".DS_Store"));
  EXPECT_EQ((stdfs::status(bundle()).permissions() & stdfs::perms::all), stdfs::perms::owner_all);
  auto r = roots();
  EXPECT_EQ(open_sealed_inbox_file(r, kSealedToken, clip(7), files), found("seven"));
  EXPECT_EQ(open_sealed_inbox_file(r, kSealedToken, MemberName::envelope(), files), found("envelope"));
  // Each sealed file and each folder was flushed before the rename.
  EXPECT_GE(files.calls(fs::FsOp::SyncFile), 7 + 3);
}

TEST_F(LandingTest, MembersAroundThePieceSizeLandWhole) {
  // Sizes at and around the sealing piece, where the header, a piece and the tag share a buffer.
  for (const std::size_t size : {std::size_t{0}, kSealPieceBytes - kSealedHeaderBytes, kSealPieceBytes,
                                 kSealPieceBytes + 1, 2 * kSealPieceBytes + 5}) {
    SCOPED_TRACE(size);
    stdfs::remove_all(bundle());
    BundleManifest manifest = stage(0);
    std::string clip0(size, '\0');
    for (std::size_t i = 0; i < size; ++i) clip0[i] = static_cast<char>(i * 131 + 7);
    write_bytes(staging(std::string(kSealedToken)) / "clips" / "0.aac", clip0);
    manifest.members.push_back({"clips/0.aac", "clip", size, ""});
    ASSERT_TRUE(land(manifest));
    EXPECT_EQ(stdfs::file_size(bundle() / "clips" / "0.aac"), size + kSealedOverhead);
    auto r = roots();
    EXPECT_EQ(open_sealed_inbox_file(r, kSealedToken, clip(0), files), found(clip0));
  }

  // A read failing after the first piece fails the landing; staging stays, nothing lands.
  stdfs::remove_all(bundle());
  BundleManifest manifest = stage(0);
  write_bytes(staging(std::string(kSealedToken)) / "clips" / "0.aac", std::string(kSealPieceBytes + 10, 'c'));
  manifest.members.push_back({"clips/0.aac", "clip", kSealPieceBytes + 10, ""});
  files.inject({fs::FsOp::ReadAt, "*clips/0.aac", EIO, 1, 1});
  EXPECT_EQ(land(manifest).error().display(), "staging io: " + fs::FsError::from_errno(EIO).message);
  EXPECT_FALSE(stdfs::exists(bundle()));
  EXPECT_EQ(stdfs::file_size(staging(std::string(kSealedToken)) / "clips" / "0.aac"), kSealPieceBytes + 10);
}

TEST_F(LandingTest, ABundleWithoutClipsHasAnEmptyClipsFolder) {
  ASSERT_TRUE(land(stage(0)));
  EXPECT_TRUE(stdfs::is_directory(bundle() / "clips"));
  EXPECT_TRUE(stdfs::is_empty(bundle() / "clips"));
}

// Staging that holds what the puller never writes is left whole after the landing, with a Warn line.
TEST_F(LandingTest, AStagingHoldingWhatThePullerDoesNotWriteStaysAfterTheLanding) {
  const BundleManifest manifest = stage(1);
  write_bytes(staging(std::string(kSealedToken)) / ".DS_Store", "junk");
  testing::ScopedCapture capture;
  ASSERT_TRUE(land(manifest));
  EXPECT_TRUE(stdfs::exists(bundle() / "journal.jsonl"));
  EXPECT_EQ(read_bytes(staging(std::string(kSealedToken)) / ".DS_Store"), "junk");
  EXPECT_EQ(read_bytes(staging(std::string(kSealedToken)) / "journal.jsonl"), "journal");
  const auto warnings = capture.sink().messages(logging::Level::Warn, "palisor_lib::bundle_transfer");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_TRUE(warnings[0].starts_with(staging(std::string(kSealedToken)).string() +
                                      " holds a file of 4 bytes named .DS_Store"))
      << warnings[0];
}

TEST_F(LandingTest, FailuresKeepStagingAndNeverReplaceABundle) {
  const BundleManifest manifest = stage(1);
  const auto staged_journal = staging(std::string(kSealedToken)) / "journal.jsonl";

  stdfs::create_directories(bundle());
  write_bytes(bundle() / "keep", "existing");
  EXPECT_EQ(land(manifest).error().display(), "staging io: " + bundle().string() + " already exists");
  EXPECT_EQ(read_bytes(bundle() / "keep"), "existing");
  stdfs::remove_all(bundle());

  // A leftover landing folder holding anything a landing does not write stays whole, and the
  // landing refuses.
  const stdfs::path sealing = inbox(std::string(kSealedToken) + ".sealing");
  write_bytes(sealing / "manifest.json", "left by a crash");
  write_bytes(sealing / "stale", "not the landing's");
  EXPECT_EQ(land(manifest).error().display(),
            "staging io: " + sealing.string() + " is not a landing of the program's own: it is left where it is");
  EXPECT_EQ(read_bytes(sealing / "stale"), "not the landing's");
  EXPECT_EQ(read_bytes(sealing / "manifest.json"), "left by a crash");
  stdfs::remove(sealing / "stale");

  // One of the landing's own goes first; a failed flush leaves staging and no bundle.
  files.inject({fs::FsOp::SyncFile, "*clips/0.aac", EIO, 0, 1});
  EXPECT_EQ(land(manifest).error().display(), "staging io: " + fs::FsError::from_errno(EIO).message);
  EXPECT_FALSE(stdfs::exists(bundle()));
  EXPECT_NE(read_bytes(sealing / "manifest.json"), "left by a crash");
  EXPECT_EQ(read_bytes(staged_journal), "journal");

  // The final rename never replaces: a bundle that appears meanwhile stays.
  files.clear();
  files.inject({fs::FsOp::RenameNoReplaceAt, "*", EEXIST, 0, 1});
  EXPECT_EQ(land(manifest).error().display(), "staging io: " + fs::FsError::from_errno(EEXIST).message);
  EXPECT_EQ(read_bytes(staged_journal), "journal");

  db::clear_cached_database_key(true);
  EXPECT_EQ(land(manifest).error().display(), "staging io: no database key installed");
  db::cache_database_key(testing::test_database_key());

  // A member link in staging is not read.
  stdfs::remove(staged_journal);
  stdfs::create_symlink("/etc/hostname", staged_journal);
  EXPECT_EQ(land(manifest).error().display(), "staging io: refusing reparse point at " + staged_journal.string());
  stdfs::remove(staged_journal);
  write_bytes(staged_journal, "journal");

  // A staging folder that cannot be removed after the rename is only a warning.
  testing::ScopedCapture capture;
  files.clear();
  files.inject({fs::FsOp::RemoveFolderAt, "*BundleStaging/" + std::string(kSealedToken), EBUSY});
  ASSERT_TRUE(land(manifest));
  EXPECT_TRUE(stdfs::exists(bundle() / "journal.jsonl"));
  EXPECT_EQ(capture.sink().messages(logging::Level::Warn, "palisor_lib::bundle_transfer"),
            (std::vector<std::string>{"[bundle] landed tok-bundle-01 but could not delete its staging dir: " +
                                      fs::FsError::from_errno(EBUSY).message}));
}

TEST_F(LandingTest, StartUpSweepRemovesOnlyInterruptedLandingsOfSafeTokens) {
  stdfs::create_directories(inbox("abcdefgh.sealing/clips"));
  stdfs::create_directories(inbox("abcde.sealing"));
  stdfs::create_directories(inbox("a.sealing"));
  companion::clean_up_bundle_inbox(dir.path(), files);
  EXPECT_FALSE(stdfs::exists(inbox("abcdefgh.sealing")));
  EXPECT_TRUE(stdfs::exists(inbox("abcde.sealing")));
  EXPECT_TRUE(stdfs::exists(inbox("a.sealing")));
}

}  // namespace
}  // namespace palisor::bundle_transfer
