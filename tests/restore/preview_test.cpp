// Staging, the pending restore and the preview with its unlock: the answers for a snapshot-like
// copy, a passphrase backup (locked, then unlocked), a plain SQLite file, a non-database and an
// empty file; backups whose schema was edited, refused at the preview with the restore's own text,
// beside a genuine old database that previews; the token and expiry rules; cancel_restore through
// the dispatcher.
#include "db/custody.hpp"
#include "db/migrations.hpp"
#include "restore/commands.hpp"
#include "restore/engine.hpp"
#include "restore/pending_restore.hpp"
#include "restore/preview.hpp"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <span>

#include "restore_world.hpp"
#include "test_files.hpp"

namespace palisor::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using restore::PendingKey;

// regex_match must cover the whole text, so a token is exactly 32 lowercase hex digits. One of 31
// digits, or one with an uppercase letter, fails.
bool is_token(const std::string& text) { return std::regex_match(text, std::regex("[0-9a-f]{32}")); }

class PreviewTest : public ::testing::Test {
 protected:
  // The pending restore is reached through free functions and outlives a test, so it is dropped
  // here to keep it from leaking into the next one. The destructor body runs before world_ is
  // destroyed, while the test's files still exist. The result is ignored because nothing may be
  // pending.
  ~PreviewTest() override { (void)restore::discard_pending_restore(); }

  // A successful preview holds the contents and a token. A failed one holds a kind, a message and,
  // when a passphrase could still help, a token for the unlock.
  restore::PreviewResult preview(const std::filesystem::path& chosen) {
    return restore::preview_restore_file(world_.live_db(), chosen, world_.io());
  }

  RestoreWorld world_;
};

TEST_F(PreviewTest, AComputerKeyCopyPreviewsWithItsCountsAndIsInstallable) {
  auto answer = preview(world_.computer_key_copy("manual-20240101T000000Z.db"));
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  // The numbers are 2 students, 3 sessions and schema version 57, in the order in which the JSON
  // below lists them.
  EXPECT_EQ(answer->contents, (snapshots::BackupContents{2, 3, 57}));
  EXPECT_TRUE(is_token(answer->token));
  EXPECT_EQ(restore::restore_preview_json(*answer).dump(),
            R"({"studentCount":2,"sessionCount":3,"schemaVersion":57,"token":")" + answer->token + "\"}");
  ASSERT_THAT(world_.staging_files(), SizeIs(1));
  EXPECT_TRUE(std::regex_match(world_.staging_files()[0], std::regex("\\.palisor-restore-source-[0-9a-f]{16}")));

  // Unlocking it changes nothing: its preview stays installable with this computer's key.
  auto unlocked = restore::unlock_restore_with_passphrase(answer->token, db::SecretText("any passphrase at all"),
                                                          world_.io());
  ASSERT_TRUE(unlocked.has_value());
  EXPECT_EQ(unlocked->token, answer->token);
  auto taken = restore::take_pending_restore(answer->token, world_.clock());
  ASSERT_TRUE(taken.has_value()) << taken.error();
  // The passphrase given above was accepted but not kept: the kind is still ComputerKey, so the
  // install will open the copy with this computer's key.
  EXPECT_EQ(taken->key.kind, PendingKey::Kind::ComputerKey);
  // Equal sizes show that the staged file is a full-length copy of the chosen backup.
  EXPECT_EQ(taken->staging.size(), std::filesystem::file_size(world_.offered("manual-20240101T000000Z.db")));
  // Taking the restore hands its staging file to the caller, who then has to drop it. The empty
  // list below shows that dropping deletes the file.
  taken->staging.drop();
  EXPECT_THAT(world_.staging_files(true), IsEmpty());
}

// Walks one token through the whole unlock: the locked preview issues it, a wrong passphrase
// leaves it usable, the right one returns the same token, and taking the restore yields the
// passphrase.
TEST_F(PreviewTest, APassphraseBackupAsksForItsPassphraseThenUnlocks) {
  auto locked = preview(world_.passphrase_backup("backup.db"));
  ASSERT_FALSE(locked.has_value());
  // A locked backup is reported as an error, yet it stays pending. The token in the error is what
  // the unlock needs.
  EXPECT_EQ(locked.error().kind, "passphraseRequired");
  ASSERT_TRUE(locked.error().token && is_token(*locked.error().token));
  const std::string token = *locked.error().token;
  EXPECT_EQ(restore::restore_preview_error_json(locked.error())["token"], token);

  auto wrong = restore::unlock_restore_with_passphrase(token, db::SecretText("a wrong passphrase here"), world_.io());
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind, "cannotOpen");
  // The answer to a wrong passphrase does not repeat the token, so the caller must keep the one
  // from the preview. The JSON leaves the key out instead of writing null.
  EXPECT_FALSE(wrong.error().token.has_value());
  EXPECT_FALSE(restore::restore_preview_error_json(wrong.error()).contains("token"));
  // A token that does not match is refused without harming the pending restore, which the right
  // passphrase still unlocks below.
  EXPECT_EQ(restore::take_pending_restore("0123", world_.clock()).error(),
            "Restore preview token is unknown, expired, or already used.");

  world_.clock().advance(std::chrono::seconds(599));  // the wrong attempt restarted the 600 s
  auto right = restore::unlock_restore_with_passphrase(token, db::SecretText(kRestorePassphrase), world_.io());
  ASSERT_TRUE(right.has_value()) << right.error().message;
  EXPECT_EQ(right->contents, (snapshots::BackupContents{2, 3, 57}));
  EXPECT_EQ(right->token, token);
  auto taken = restore::take_pending_restore(token, world_.clock());
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->key.kind, PendingKey::Kind::Passphrase);
  // The passphrase stays with the pending restore because the staged copy is still encrypted with
  // it and has to be opened again for the install.
  EXPECT_EQ(taken->key.passphrase.view(), kRestorePassphrase);
}

TEST_F(PreviewTest, FilesThatCannotBeRestoredWithoutAPassphrase) {
  struct Case {
    std::filesystem::path file;
    std::string kind;
    std::string message;
    bool stays_pending;
  };
  // The helpers write the three files while this table is built, before the first preview. The
  // 8192 bytes of 'x' have no SQLite header, and neither does an encrypted database, so that file
  // is answered with a request for a passphrase and not called a non-database.
  const std::vector<Case> cases = {
      {world_.plain_sqlite("plain.db"), "unencrypted",
       "This backup was made by a version of Palisor that did not encrypt its records, so it cannot be restored. "
       "Contact support for help converting it safely.",
       false},
      {world_.file_with("notes.txt", std::string(8192, 'x')), "passphraseRequired",
       "Palisor couldn't open this file with this computer's key. If you saved it with a passphrase, enter that "
       "passphrase. Otherwise choose a different backup.",
       true},
      {world_.file_with("empty.db", ""), "other", "Backup file is empty.", false},
  };
  for (const Case& c : cases) {
    auto answer = preview(c.file);
    ASSERT_FALSE(answer.has_value()) << c.file;
    EXPECT_EQ(answer.error().kind, c.kind) << c.file;
    EXPECT_EQ(answer.error().message, c.message) << c.file;
    // The counts run 0, 1, 0. The last one also shows that the staging file of notes.txt went when
    // the next preview began.
    EXPECT_EQ(world_.staging_files().size(), c.stays_pending ? 1u : 0u) << c.file;
  }
  // The non-database waits for a passphrase that cannot open it either.
  auto pending = preview(world_.offered("notes.txt"));
  auto unlock = restore::unlock_restore_with_passphrase(*pending.error().token, db::SecretText(kRestorePassphrase),
                                                        world_.io());
  EXPECT_EQ(unlock.error().kind, "cannotOpen");
  // The failed unlock keeps the staging file, so another passphrase can be tried without choosing
  // the backup again.
  EXPECT_THAT(world_.staging_files(), SizeIs(1));
}

// Runs `sql` on a backup opened with `key`, as someone holding the key could edit it.
void edit_backup(const std::filesystem::path& path, const db::KeySource& key, const std::string& sql) {
  // The connection is a local and closes on return, so the edit is finished before the file is
  // staged. A failed ASSERT leaves only this helper, and the calling test carries on.
  auto opened = db::open_keyed_connection(path, db::OpenMode::Existing, key);
  ASSERT_TRUE(opened.has_value()) << db::open_error_message(opened.error());
  auto done = opened->execute_batch(sql);
  ASSERT_TRUE(done.has_value()) << done.error().message;
}

// Why the restore itself (the confirmation's candidate) refuses `source`, or "" when it would not.
std::string refusal_at_confirm(RestoreWorld& world, const std::filesystem::path& source, const db::SecretText* passphrase) {
  // Stages the source afresh instead of using the pending restore, so no token is needed. A null
  // passphrase means this computer's key. The staging object is a local, and the callers' later
  // checks for an empty staging list rely on its file going with it.
  auto staging = restore::stage_restore_source(source, world.live_db(), world.faults());
  if (!staging) return staging.error();
  auto prepared = restore::prepare_restore(world.live_db(), *staging, passphrase, world.io());
  return prepared ? std::string() : prepared.error();
}

// A backup whose schema was edited is refused at its preview, with the text the restore would
// refuse it with, whether it opens with this computer's key (restore_database) or with its
// passphrase (unlock_pending_restore); nothing stays pending and no staging file is left.
TEST_F(PreviewTest, AnEditedSchemaIsRefusedAtThePreviewAsTheRestoreWouldRefuseIt) {
  // Each case is run twice, once on a computer-key copy and once on a passphrase backup, with the
  // same SQL and the same expected start of the refusal.
  struct Case {
    const char* name;
    std::string sql;
    const char* names;  // what the refusal must name
  };
  // Builds SQL that rewrites the stored text of a table definition and leaves the rows alone. With
  // "students", "name TEXT NOT NULL" and "name TEXT", the column loses its NOT NULL in the schema.
  // If the text to replace is not found, the schema stays as it was and the case fails at its
  // first refusal check.
  auto edited_definition = [](const char* table, const char* from, const char* to) {
    // writable_schema must be on before sqlite_schema accepts an UPDATE. RESET turns it off again
    // and makes SQLite reload the schema. The arguments follow the placeholders, so the table name
    // comes last here although it is the first parameter.
    return fmt::format("PRAGMA writable_schema = ON; UPDATE sqlite_schema SET sql = replace(sql, '{}', '{}') "
                       "WHERE type = 'table' AND name = '{}'; PRAGMA writable_schema = RESET;",
                       from, to, table);
  };
  const Case cases[] = {
      {"foreign-key action", edited_definition("students", "ON DELETE SET NULL", "ON DELETE CASCADE"),
       "This backup's 'students' table declares its foreign key to 'groups' (group_id -> id) with a different ON DELETE"},
      {"not null", edited_definition("students", "name TEXT NOT NULL", "name TEXT"),
       "This backup's 'students' table declares the 'name' column with a different NOT NULL constraint"},
      {"default", edited_definition("groups", "sort_order INTEGER DEFAULT 0", "sort_order INTEGER DEFAULT 1"),
       "This backup's 'groups' table declares the 'sort_order' column with a different default"},
      {"collation", edited_definition("students", "name TEXT NOT NULL", "name TEXT NOT NULL COLLATE NOCASE"),
       "This backup's 'students' table declares a collation or constraint option that differs"},
      {"trigger", "CREATE TRIGGER spy AFTER INSERT ON students BEGIN DELETE FROM sessions; END;",
       "This backup holds a trigger 'spy' that Palisor does not create"},
  };
  const db::SecretText passphrase(kRestorePassphrase);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path copy = world_.computer_key_copy(std::string(c.name) + ".db");
    // The edit comes before any staging, because both the confirmation and the preview work on a
    // copy of the file as it is at that moment.
    edit_backup(copy, db::KeySource::installed(), c.sql);
    const std::string confirm_text = refusal_at_confirm(world_, copy, nullptr);
    // Fixes the expected text before the preview is compared with it. Without this, two empty or
    // equally wrong texts would count as agreement.
    ASSERT_THAT(confirm_text, ::testing::StartsWith(c.names));
    auto previewed = preview(copy);
    ASSERT_FALSE(previewed.has_value());
    EXPECT_EQ(previewed.error().kind, "other");
    EXPECT_EQ(previewed.error().message, confirm_text);
    EXPECT_THAT(world_.staging_files(true), IsEmpty());

    const std::filesystem::path backup = world_.passphrase_backup(std::string(c.name) + "-passphrase.db");
    edit_backup(backup, db::KeySource::passphrase(kRestorePassphrase), c.sql);
    // Without the passphrase the schema cannot be read, so this preview can only ask for it. The
    // edit comes to light at the unlock.
    auto locked = preview(backup);
    ASSERT_FALSE(locked.has_value());
    ASSERT_TRUE(locked.error().token.has_value()) << locked.error().message;
    auto unlocked = restore::unlock_restore_with_passphrase(*locked.error().token, db::SecretText(kRestorePassphrase),
                                                            world_.io());
    ASSERT_FALSE(unlocked.has_value());
    // The kind is "other" and not "cannotOpen": the passphrase was right and the file opened, but
    // its schema was refused. Unlike a wrong passphrase, this ends the pending restore.
    EXPECT_EQ(unlocked.error().kind, "other");
    EXPECT_EQ(unlocked.error().message, refusal_at_confirm(world_, backup, &passphrase));
    EXPECT_THAT(unlocked.error().message, ::testing::StartsWith(c.names));
    // This text means that nothing is pending at all. A token that fails to match an existing
    // pending restore gets the "unknown, expired, or already used" text instead.
    EXPECT_EQ(restore::claim_pending_restore(*locked.error().token, world_.clock()).error(),
              "Restore preview is no longer pending.");
    EXPECT_THAT(world_.staging_files(true), IsEmpty());
  }
}

// What the program's own history wrote still previews: a genuine schema-42 database, whose
// sessions table still lists NARRATIVE, and a copy at schema 20.
TEST_F(PreviewTest, AGenuineOldDatabasePreviewsWithItsCounts) {
  for (const std::int64_t version : {20, 42}) {
    SCOPED_TRACE(version);
    const std::filesystem::path path = world_.offered("v" + std::to_string(version) + ".db");
    {
      // The inner block closes this connection before the file is edited or previewed.
      auto made = db::open_keyed_connection(path, db::OpenMode::CreateNew, db::KeySource::installed());
      ASSERT_TRUE(made.has_value());
      const auto& all = db::migrations::MIGRATIONS;
      // Runs the first `version` migrations and no more. For 20 these are the entries at index 0
      // to 19, which leave the database at schema 20, as the version check below confirms.
      ASSERT_TRUE(db::migrations::run_migrations(made->handle(), std::span(all.begin(), all.begin() + version)));
      ASSERT_TRUE(made->execute_batch("INSERT INTO students (id, name) VALUES ('old', 'Old');"));
    }
    if (version == 42) {
      edit_backup(path, db::KeySource::installed(), read_test_file("fixtures/legacy_schema/v42_narrative_sessions.sql"));
    }
    auto previewed = preview(path);
    ASSERT_TRUE(previewed.has_value()) << previewed.error().message;
    EXPECT_EQ(previewed->contents.schema_version, version);
    EXPECT_EQ(previewed->contents.student_count, version == 42 ? 2 : 1);  // the fixture adds its own student
  }
}

TEST_F(PreviewTest, ANewPreviewDropsTheEarlierStagingEvenWhenItFails) {
  auto first = preview(world_.computer_key_copy("a.db"));
  ASSERT_TRUE(first.has_value());
  // No file was made under this name, so the preview fails when it opens the source.
  auto second = preview(world_.offered("missing.db"));
  ASSERT_FALSE(second.has_value());
  EXPECT_THAT(second.error().message, ::testing::StartsWith("Cannot open restore source: "));
  // The failed preview has already dropped the staging file of the first one, so the earlier token
  // cannot be used as a fallback.
  EXPECT_THAT(world_.staging_files(), IsEmpty());
  EXPECT_EQ(restore::claim_pending_restore(first->token, world_.clock()).error(), "Restore preview is no longer pending.");
}

TEST_F(PreviewTest, TokenIsCheckedBeforeExpiry) {
  auto answer = preview(world_.computer_key_copy("a.db"));
  ASSERT_TRUE(answer.has_value());
  const std::string unknown = "Restore preview token is unknown, expired, or already used.";
  std::string wrong = answer->token;
  // Changes the last digit to one that is sure to differ: a final '0' becomes '1' and anything
  // else becomes '0'. The token keeps its valid form, so it is refused for its value.
  wrong.back() = wrong.back() == '0' ? '1' : '0';

  // One second past the limit of 600. The wrong token and the expired one get the same text, so
  // the order of the two checks shows only in the staging file: it survives the wrong tokens and
  // goes with the right one.
  world_.clock().advance(std::chrono::seconds(601));
  EXPECT_EQ(restore::claim_pending_restore(wrong, world_.clock()).error(), unknown);
  // Dropping the first digit leaves 31, so a token that is merely the tail of the right one is
  // refused as well.
  EXPECT_EQ(restore::claim_pending_restore(answer->token.substr(1), world_.clock()).error(), unknown);
  EXPECT_THAT(world_.staging_files(), SizeIs(1));  // a wrong token destroyed nothing
  EXPECT_EQ(restore::claim_pending_restore(answer->token, world_.clock()).error(), unknown);
  EXPECT_THAT(world_.staging_files(), IsEmpty());  // the expired record went with the right token

  auto again = preview(world_.offered("a.db"));
  world_.clock().advance(std::chrono::seconds(600));  // exactly 600 s is still valid
  auto claimed = restore::claim_pending_restore(again->token, world_.clock());
  ASSERT_TRUE(claimed.has_value());
  // The first claim used the token up, so a second claim finds nothing pending even though the
  // time limit was not passed.
  EXPECT_EQ(restore::claim_pending_restore(again->token, world_.clock()).error(), "Restore preview is no longer pending.");
}

// Taking a restore that is still locked fails and also drops its staging file. The token is then
// of no use for a later unlock, and the user has to start again from the preview.
TEST_F(PreviewTest, ConfirmingARestoreThatStillNeedsItsPassphraseConsumesIt) {
  auto locked = preview(world_.passphrase_backup("backup.db"));
  const std::string token = *locked.error().token;
  EXPECT_EQ(restore::take_pending_restore(token, world_.clock()).error(),
            "This backup still needs its passphrase before it can be restored.");
  EXPECT_THAT(world_.staging_files(), IsEmpty());
}

TEST_F(PreviewTest, CancelRestoreThroughTheDispatcher) {
  auto answer = preview(world_.computer_key_copy("a.db"));
  ASSERT_TRUE(answer.has_value());
  // The harness is built after the preview and is not given its token. Its commands still find the
  // restore, because the pending restore is shared by the whole process.
  CommandHarness harness(restore::restore_commands());
  const std::string unknown = "Restore preview token is unknown, expired, or already used.";

  // The token has a valid form but does not match, so the cancel is refused and the staging file
  // stays.
  EXPECT_EQ(harness.call("cancel_restore", {{"token", "ffffffffffffffffffffffffffffffff"}}).value, unknown);
  EXPECT_THAT(world_.staging_files(), SizeIs(1));
  world_.clock().advance(std::chrono::seconds(700));  // no age check on cancel
  const shell::CallAnswer cancelled = harness.call("cancel_restore", {{"token", answer->token}});
  EXPECT_TRUE(cancelled.ok);
  // A successful cancel answers with null, so the caller has to look at `ok` to tell it from a
  // refusal.
  EXPECT_TRUE(cancelled.value.is_null());
  EXPECT_THAT(world_.staging_files(true), IsEmpty());
  // A second cancel gets the text for an unknown token, where claim_pending_restore would say that
  // the preview is no longer pending.
  EXPECT_EQ(harness.call("cancel_restore", {{"token", answer->token}}).value, unknown);
  // A call without the token is refused while its arguments are read, with a text that names the
  // missing key.
  EXPECT_EQ(harness.call("cancel_restore", shell::Json::object()).value,
            "invalid args `token` for command `cancel_restore`: command cancel_restore missing required key token");
}

}  // namespace
}  // namespace palisor::testing
