// The landed-bundle retention commands over two real database files and a data folder of their
// own: the list (what it skips, the landing time, the collection of tombstoned bundles with their
// checkouts revoked in both databases), the delete, and the discard of a readable, an unreadable
// and a never-landed bundle.
#include "bundle_transfer/retention_commands.hpp"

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

namespace palisor::bundle_transfer {
namespace {

constexpr const char* kManifest = R"({"v":2,"token":"tok-land-01","members":[]})";

class RetentionCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* old = std::getenv("XDG_DATA_HOME")) saved = old;
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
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
    std::filesystem::create_directories(inbox() / token);
    auto key = derive_inbox_key();
    ASSERT_TRUE(key) << key.error();
    std::ofstream(inbox() / token / "manifest.json", std::ios::binary)
        << seal_inbox_member(key->view(), token, MemberName::manifest(), manifest);
  }
  std::string call(const std::string& command, const shell::Json& args = shell::Json::object()) {
    const auto answer = harness.call(command, args);
    return (answer.ok ? "ok " : "err ") + answer.value.dump();
  }
  std::string query(bool is_demo, const std::string& sql) {
    auto connection = db::select_connection(*dbs.state(), is_demo);
    auto text = db::query_text((*connection)->handle(), sql);
    return text ? *text : text.error().message;
  }

  testing::TempDir data;
  std::optional<std::string> saved;
  testing::KeyedDatabases dbs{testing::KeyedDatabases::Schema::Latest};
  testing::CommandHarness harness{retention_commands(), dbs.state()};
};

TEST_F(RetentionCommandsTest, TheListSkipsWhatIsNoBundleAndCollectsTombstonedOnes) {
  EXPECT_EQ(call("companion_list_landed_bundles"), "ok []");
  land("tok-land-01", kManifest);
  land("tok-gone-01", R"({"v":2,"token":"tok-gone-01","members":[]})");
  land("tok-other-1", R"({"v":2,"token":"tok-other-1","members":[]})");
  std::filesystem::create_directories(inbox() / "ABCDEFGH1");
  std::ofstream(inbox() / "tok-file-01") << "x";
  // Old enough to have no landing time.
  const struct timeval before_1970[2] = {{-86400, 0}, {-86400, 0}};
  ASSERT_EQ(::utimes((inbox() / "tok-other-1").c_str(), before_1970), 0);
  const std::string gone_digest = companion_crypto::sha256_digest_text(R"({"v":2,"token":"tok-gone-01","members":[]})");
  dbs.exec(false, "INSERT INTO discarded_bundles (token, manifest_sha256) VALUES ('tok-gone-01', '" + gone_digest +
                      "'), ('tok-land-01', '" + std::string(64, 'f') + "');");

  const std::string listed = call("companion_list_landed_bundles");
  EXPECT_TRUE(listed.starts_with(R"(ok [{"token":"tok-land-01","landedAtMs":)")) << listed;
  EXPECT_TRUE(listed.ends_with(R"(},{"token":"tok-other-1","landedAtMs":null}])")) << listed;
  EXPECT_FALSE(std::filesystem::exists(inbox() / "tok-gone-01"));
  EXPECT_TRUE(std::filesystem::exists(inbox() / "ABCDEFGH1"));
  EXPECT_EQ(query(false, "SELECT status FROM checked_out_observations WHERE token = 'tok-gone-01'"), "revoked");
  EXPECT_EQ(query(true, "SELECT status FROM checked_out_observations WHERE token = 'tok-gone-01'"), "revoked");
  EXPECT_EQ(query(false, "SELECT status FROM checked_out_observations WHERE token = 'tok-land-01'"), "checked-out");
}

TEST_F(RetentionCommandsTest, DeleteAndDiscard) {
  EXPECT_EQ(call("companion_delete_landed_bundle", {{"token", "tok-never-1"}}), "ok null");
  EXPECT_EQ(call("companion_delete_landed_bundle", {{"token", "Tok-never-1"}}), R"(err "unsafe token Tok-never-1")");

  land("tok-land-01", kManifest);
  EXPECT_EQ(call("companion_discard_retained_bundle", {{"token", "tok-land-01"}}),
            "ok \"" + companion_crypto::sha256_digest_text(kManifest) + "\"");
  EXPECT_FALSE(std::filesystem::exists(inbox() / "tok-land-01"));
  EXPECT_EQ(query(false, "SELECT token || '=' || manifest_sha256 FROM discarded_bundles"),
            "tok-land-01=" + companion_crypto::sha256_digest_text(kManifest));
  EXPECT_EQ(query(true, "SELECT status FROM checked_out_observations WHERE token = 'tok-land-01'"), "revoked");

  // Sealed on another computer: the folders go, no tombstone, no revocation.
  std::filesystem::create_directories(inbox() / "tok-gone-01");
  std::ofstream(inbox() / "tok-gone-01" / "manifest.json") << std::string(64, 'z');
  EXPECT_EQ(call("companion_discard_retained_bundle", {{"token", "tok-gone-01"}}), "ok null");
  EXPECT_FALSE(std::filesystem::exists(inbox() / "tok-gone-01"));
  EXPECT_EQ(query(false, "SELECT status FROM checked_out_observations WHERE token = 'tok-gone-01'"), "lost");
  EXPECT_EQ(query(false, "SELECT CAST(COUNT(*) AS TEXT) FROM discarded_bundles"), "1");

  // Never landed: nothing to tombstone, the checkouts are still revoked.
  EXPECT_EQ(call("companion_discard_retained_bundle", {{"token", "tok-gone-01"}}), "ok null");
  EXPECT_EQ(query(false, "SELECT status FROM checked_out_observations WHERE token = 'tok-gone-01'"), "revoked");
}

}  // namespace
}  // namespace palisor::bundle_transfer
