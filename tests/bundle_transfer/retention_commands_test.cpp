// The landed-bundle retention commands over two real database files and a data folder of their
// own: the list (what it skips, the landing time, the collection of tombstoned bundles with their
// checkouts revoked in both databases), the delete, the discard of a readable, an unreadable
// and a never-landed bundle, and the export of a bundle landed as the phone sent it.
#include "bundle_transfer/retention_commands.hpp"

#include "bundle_transfer/bundle_records.hpp"
#include "bundle_transfer/landing.hpp"
#include "bundle_transfer/sealed_inbox.hpp"
#include "companion_crypto/digest_text.hpp"
#include "db/statements.hpp"
#include "keyed_databases.hpp"
#include "temp_dir.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace palisor::bundle_transfer {
namespace {

// Names tok-land-01 inside the text as well, so it belongs only in that bundle. The tests hash
// this plain text, since the digests the commands work with are of the opened manifest and not of
// the sealed file.
constexpr const char* kEmptyManifest = R"({"v":2,"token":"tok-land-01","members":[]})";

// The commands find the inbox through XDG_DATA_HOME, so SetUp points it at a temporary folder
// before a test makes its first call. A test then arranges folders and rows by hand, runs a
// command through call(), and checks the answer, the disk and both databases.
class RetentionCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string at once, because the setenv below may invalidate the pointer getenv
    // returned. An unset variable leaves saved empty, which TearDown tells apart from a variable
    // set to empty text.
    if (const char* old = std::getenv("XDG_DATA_HOME")) saved = old;
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    // Neither checkout starts as revoked, so a later "revoked" proves that a command changed the
    // row. tok-gone-01 starts as lost to show that a lost checkout is revoked too.
    const std::string rows =
        "INSERT INTO students (id, name, created_at, updated_at) VALUES ('s1', 'A', 'x', 'x');"
        "INSERT INTO checked_out_observations (token, student_id, label, manifest, status) VALUES "
        "('tok-land-01', 's1', 'L', '{}', 'checked-out'), ('tok-gone-01', 's1', 'G', '{}', 'lost');";
    dbs.exec(false, rows);
    dbs.exec(true, rows);
  }
  void TearDown() override {
    if (saved) ::setenv("XDG_DATA_HOME", saved->c_str(), 1);
    else ::unsetenv("XDG_DATA_HOME");
  }
  std::filesystem::path inbox() const { return data / "com.palisor.app" / "BundleInbox"; }
  // A landed bundle whose sealed manifest is `manifest` (sealed under this computer's inbox key).
  void land(const std::string& token, const std::string& manifest) {
    // The folder must exist first, as an ofstream creates no folders. Only manifest.json is
    // written, which is enough for the list and the discard but not for an export.
    std::filesystem::create_directories(inbox() / token);
    auto key = derive_inbox_key();
    ASSERT_TRUE(key) << key.error();
    // The token is sealed in with the bytes, so the file opens only in the folder of that same
    // token. The temporary stream closes at the end of the statement, so the file is complete when
    // land returns.
    std::ofstream(inbox() / token / "manifest.json", std::ios::binary)
        << seal_inbox_member(key->view(), token, MemberName::manifest(), manifest);
  }
  // Folds success and value into one string to compare. The value is dumped as JSON, so a text
  // answer keeps its quotes: a null gives "ok null", a refusal gives err "unsafe token ...".
  std::string call(const std::string& command, const shell::Json& args = shell::Json::object()) {
    const auto answer = harness.call(command, args);
    return (answer.ok ? "ok " : "err ") + answer.value.dump();
  }
  // A failing query returns its error message as the text, so the comparison in the test fails and
  // shows the reason.
  std::string query(bool is_demo, const std::string& sql) {
    auto connection = db::select_connection(*dbs.state(), is_demo);
    auto text = db::query_text((*connection)->handle(), sql);
    return text ? *text : text.error().message;
  }

  testing::TempDir data;
  std::optional<std::string> saved;
  // Declared before harness, which is built from its state, and therefore destroyed after it.
  testing::KeyedDatabases dbs{testing::KeyedDatabases::Schema::Latest};
  testing::CommandHarness harness{retention_commands(), dbs.state()};
};

// One list call meets four cases: a bundle with a matching tombstone, one with a tombstone for
// other content, one without a tombstone, and entries that are no bundle at all.
TEST_F(RetentionCommandsTest, TheListSkipsWhatIsNoBundleAndCollectsTombstonedOnes) {
  EXPECT_EQ(call("companion_list_landed_bundles"), "ok []");
  land("tok-land-01", kEmptyManifest);
  land("tok-gone-01", R"({"v":2,"token":"tok-gone-01","members":[]})");
  land("tok-other-1", R"({"v":2,"token":"tok-other-1","members":[]})");
  // Capital letters make this an unsafe token, so the folder is passed over. The entry below has a
  // well-formed name but is a file, not a folder.
  std::filesystem::create_directories(inbox() / "ABCDEFGH1");
  std::ofstream(inbox() / "tok-file-01") << "x";
  // Old enough to have no landing time.
  const struct timeval before_1970[2] = {{-86400, 0}, {-86400, 0}};
  // The landing time comes from the folder's modification time. This has to follow land(), because
  // creating manifest.json in the folder would set the time to now again.
  ASSERT_EQ(::utimes((inbox() / "tok-other-1").c_str(), before_1970), 0);
  const std::string gone_digest = companion_crypto::sha256_digest_text(R"({"v":2,"token":"tok-gone-01","members":[]})");
  // Only the first digest matches its bundle. tok-land-01 gets 64 times 'f', a tombstone for some
  // other content under the same token, which must not cost it its folder or its checkout.
  dbs.exec(false, "INSERT INTO discarded_bundles (token, manifest_sha256) VALUES ('tok-gone-01', '" + gone_digest +
                      "'), ('tok-land-01', '" + std::string(64, 'f') + "');");

  const std::string listed = call("companion_list_landed_bundles");
  // The time of tok-land-01 is the moment of the test run, so the text is compared up to that
  // number and again after it.
  EXPECT_TRUE(listed.starts_with(R"(ok [{"token":"tok-land-01","landedAtMs":)")) << listed;
  EXPECT_TRUE(listed.ends_with(R"(},{"token":"tok-other-1","landedAtMs":null}])")) << listed;
  EXPECT_FALSE(std::filesystem::exists(inbox() / "tok-gone-01"));
  // Passed over also means left alone: the collection does not remove folders it does not
  // recognise.
  EXPECT_TRUE(std::filesystem::exists(inbox() / "ABCDEFGH1"));
  EXPECT_EQ(query(false, "SELECT status FROM checked_out_observations WHERE token = 'tok-gone-01'"), "revoked");
  // The tombstone was written to the main database only, yet the checkout is revoked in the
  // demonstration database too.
  EXPECT_EQ(query(true, "SELECT status FROM checked_out_observations WHERE token = 'tok-gone-01'"), "revoked");
  EXPECT_EQ(query(false, "SELECT status FROM checked_out_observations WHERE token = 'tok-land-01'"), "checked-out");
}

TEST_F(RetentionCommandsTest, DeleteAndDiscard) {
  // Deleting a bundle that isn't there succeeds, so a repeated delete does no harm. A malformed
  // token is an error even though no such folder exists.
  EXPECT_EQ(call("companion_delete_landed_bundle", {{"token", "tok-never-1"}}), "ok null");
  EXPECT_EQ(call("companion_delete_landed_bundle", {{"token", "Tok-never-1"}}), R"(err "unsafe token Tok-never-1")");

  land("tok-land-01", kEmptyManifest);
  // The answer is the digest of the opened manifest, the same value the tombstone stores and the
  // list later compares.
  EXPECT_EQ(call("companion_discard_retained_bundle", {{"token", "tok-land-01"}}),
            "ok \"" + companion_crypto::sha256_digest_text(kEmptyManifest) + "\"");
  EXPECT_FALSE(std::filesystem::exists(inbox() / "tok-land-01"));
  EXPECT_EQ(query(false, "SELECT token || '=' || manifest_sha256 FROM discarded_bundles"),
            "tok-land-01=" + companion_crypto::sha256_digest_text(kEmptyManifest));
  EXPECT_EQ(query(true, "SELECT status FROM checked_out_observations WHERE token = 'tok-land-01'"), "revoked");

  // Sealed on another computer: the folders go, no tombstone, no revocation.
  std::filesystem::create_directories(inbox() / "tok-gone-01");
  // 64 bytes is more than the 33 that sealing adds, so the file is refused for its content and not
  // for being too short.
  std::ofstream(inbox() / "tok-gone-01" / "manifest.json") << std::string(64, 'z');
  EXPECT_EQ(call("companion_discard_retained_bundle", {{"token", "tok-gone-01"}}), "ok null");
  EXPECT_FALSE(std::filesystem::exists(inbox() / "tok-gone-01"));
  // Still lost: with no digest to record, the discard removes the folder and leaves the checkout
  // as it was.
  EXPECT_EQ(query(false, "SELECT status FROM checked_out_observations WHERE token = 'tok-gone-01'"), "lost");
  // The one row is the tombstone of tok-land-01 from above.
  EXPECT_EQ(query(false, "SELECT CAST(COUNT(*) AS TEXT) FROM discarded_bundles"), "1");

  // Never landed: nothing to tombstone, the checkouts are still revoked.
  EXPECT_EQ(call("companion_discard_retained_bundle", {{"token", "tok-gone-01"}}), "ok null");
  // Same token and same "ok null" as before, but the folder was already gone this time, and that
  // case does revoke.
  EXPECT_EQ(query(false, "SELECT status FROM checked_out_observations WHERE token = 'tok-gone-01'"), "revoked");
}

// What the phone sent for the bundle abcdefgh12345678: the manifest names the journal and two clips.
const std::map<std::string, std::string> kPhoneFiles = {
    {"journal.jsonl", "{\"t\":1}\n{\"t\":2}\n"},
    {"clips/1.aac", std::string("\xff\xf1\0clip-one", 11)},
    {"clips/2.aac", "clip-two"},
    {"envelope.json", "sealed-envelope"}};

class ExportCommandTest : public RetentionCommandsTest {
 protected:
  static constexpr const char* kToken = "abcdefgh12345678";
  // Sizes and digests are computed from kPhoneFiles, so the manifest always fits the files: the
  // journal gives size 16, and clips/1.aac gives 11 with its zero byte counted. The envelope is
  // not listed as a member, though it is landed and exported.
  std::string manifest() const {
    std::string members;
    for (const char* id : {"journal.jsonl", "clips/1.aac", "clips/2.aac"}) {
      const std::string& bytes = kPhoneFiles.at(id);
      members += std::string(members.empty() ? "" : ",") + R"({"id":")" + id + R"(","kind":"k","size":)" +
                 std::to_string(bytes.size()) + R"(,"sha256":")" + companion_crypto::sha256_digest_text(bytes) + R"("})";
    }
    return R"({"v":2,"token":")" + std::string(kToken) + R"(","members":[)" + members + "]}";
  }
  // Stages the phone's files and lands them through the landing itself.
  void land_phone_bundle() {
    const auto staged = data / "com.palisor.app" / "BundleStaging" / kToken;
    for (const auto& [name, bytes] : kPhoneFiles) {
      // Needed for each file, since the clips lie one folder deeper than the rest.
      std::filesystem::create_directories((staged / name).parent_path());
      std::ofstream(staged / name, std::ios::binary) << bytes;
    }
    std::ofstream(staged / "manifest.json", std::ios::binary) << manifest();
    auto roots = companion::open_bundle_roots(data / "com.palisor.app", fs::real_fs());
    ASSERT_TRUE(roots) << roots.error();
    auto parsed = parse_bundle_manifest(manifest());
    ASSERT_TRUE(parsed) << parsed.error();
    auto landed = land_staged_bundle(*roots, kToken, *parsed, fs::real_fs());
    ASSERT_TRUE(landed) << landed.error().display();
  }
  std::string export_to(const std::string& token) {
    return call("companion_export_retained_bundle", {{"token", token}, {"destDir", dest.path().string()}});
  }
  // Uses lstat, so a link would show its own mode and not its target's. A failure gives 0, which
  // equals neither of the modes expected below.
  static unsigned mode_of(const std::filesystem::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? (info.st_mode & 07777) : 0u;
  }
  static std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  testing::TempDir dest;
};

TEST_F(ExportCommandTest, WritesThePhonesBytesOwnerOnlyAndRefusesASecondExport) {
  land_phone_bundle();
  // The folder name takes the first eight characters of the token: abcdefgh12345678 becomes
  // PalisorBundle-abcdefgh.
  const auto folder = dest / "PalisorBundle-abcdefgh";
  ASSERT_EQ(export_to(kToken), "ok \"" + folder.string() + "\"");

  std::map<std::string, std::string> exported;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    const std::string name = std::filesystem::relative(entry.path(), folder).string();
    EXPECT_EQ(mode_of(entry.path()), entry.is_directory() ? 0700u : 0600u) << name;
    if (!entry.is_directory()) exported[name] = read(entry.path());
  }
  // Checked apart, because the iterator visits what is in the folder but not the folder itself.
  EXPECT_EQ(mode_of(folder), 0700u);
  std::map<std::string, std::string> expected = kPhoneFiles;
  expected["manifest.json"] = manifest();
  // Comparing whole maps catches a missing file, a changed byte and an extra file alike: the four
  // phone files and the manifest, nothing else.
  EXPECT_EQ(exported, expected);

  const std::string again = export_to(kToken);
  EXPECT_EQ(again, "err \"export destination already exists: " + folder.string() +
                       " — choose another folder or remove it first\"");
  EXPECT_EQ(read(folder / "journal.jsonl"), kPhoneFiles.at("journal.jsonl"));
  EXPECT_TRUE(std::filesystem::is_directory(inbox() / kToken));  // the landed bundle stays
}

TEST_F(ExportCommandTest, AMemberThatCannotBeReadLeavesNoFolder) {
  EXPECT_EQ(export_to("abcdefgh-never"), R"(err "no landed bundle for token abcdefgh-never")");
  EXPECT_EQ(export_to("ABCDEFGH12345678"), R"(err "unsafe token ABCDEFGH12345678")");

  land_phone_bundle();
  EXPECT_EQ(call("companion_export_retained_bundle", {{"token", kToken}, {"destDir", "relative/dir"}}),
            R"(err "export destination must be an absolute folder: relative/dir")");
  const auto clip = inbox() / kToken / "clips" / "2.aac";
  std::string sealed = read(clip);
  // Flipping one bit keeps the length and the header valid, so authentication is the only check
  // that can fail.
  sealed.back() ^= 0x01;  // the tag no longer matches
  std::ofstream(clip, std::ios::binary | std::ios::trunc) << sealed;
  // The x delimiter is needed because the message itself ends in a bracket and a quote, which
  // would close a plain raw string early.
  EXPECT_EQ(export_to(kToken), R"x(err "clips/2.aac can't be read on this computer (authentication failed)")x");
  std::filesystem::remove(clip);
  EXPECT_EQ(export_to(kToken), R"(err "clips/2.aac missing")");
  // Covers every refusal above, including the two where the journal and the first clip were still
  // readable: no partial export remains.
  EXPECT_TRUE(std::filesystem::is_empty(dest.path()));
}

TEST_F(ExportCommandTest, ALinkedBundleFolderIsRefusedWithTheStagingPrefixAndNothingBehindItChanges) {
  land_phone_bundle();
  // The link leads to a good bundle in the same inbox, so a delete that followed it would destroy
  // real files.
  std::filesystem::create_directory_symlink(inbox() / kToken, inbox() / "tok-link-01");
  const std::string refused =
      R"(err "staging io: refusing symlinked directory )" + (inbox() / "tok-link-01").string() + "\"";
  EXPECT_EQ(call("companion_delete_landed_bundle", {{"token", "tok-link-01"}}), refused);
  EXPECT_EQ(call("companion_discard_retained_bundle", {{"token", "tok-link-01"}}), refused);
  EXPECT_EQ(export_to("tok-link-01"), refused);
  // The link itself stays as well; a refusal removes neither it nor its target.
  EXPECT_TRUE(std::filesystem::is_symlink(inbox() / "tok-link-01"));
  for (const auto& [name, bytes] : kPhoneFiles) EXPECT_TRUE(std::filesystem::exists(inbox() / kToken / name)) << name;
  EXPECT_EQ(query(false, "SELECT CAST(COUNT(*) AS TEXT) FROM discarded_bundles"), "0");
  EXPECT_TRUE(std::filesystem::is_empty(dest.path()));
}

}  // namespace
}  // namespace palisor::bundle_transfer
