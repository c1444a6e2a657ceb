/*
 * Turns a chosen backup into a parked restore with a token, or into a classified refusal.
 * preview_restore_file stages and screens the file, then hands it to preview_restore_source, which
 * opens, checks and registers it. unlock_restore_with_passphrase claims a parked copy and sends it
 * through that same function with the passphrase and its old token. Ownership of the staging moves
 * along this path, so a return before registration deletes the copy. Between calls the only state
 * is the pending slot, and failures get their wording in classify_restore_preview_error.
 */
#include "restore/preview.hpp"

#include "core/logging.hpp"
#include "restore/historical_schema.hpp"
#include "restore/pending_restore.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

namespace palisor::restore {
namespace {

constexpr const char* kPassphraseRequiredText =
    "Palisor couldn't open this file with this computer's key. If you saved it with a passphrase, enter that "
    "passphrase. Otherwise choose a different backup.";
constexpr const char* kCannotOpenText =
    "That passphrase did not open this file. It may be the wrong passphrase, the file may be damaged, or it may have "
    "been made by a version of Palisor this one cannot read.";
constexpr const char* kUnencryptedText =
    "This backup was made by a version of Palisor that did not encrypt its records, so it cannot be restored. Contact "
    "support for help converting it safely.";

std::unexpected<RestorePreviewError> fail(PreviewFailure::Kind kind, std::string text) {
  // Classifying also writes the log line of a CannotOpen failure, so each failure should pass
  // through here once.
  return std::unexpected(classify_restore_preview_error(PreviewFailure{kind, std::move(text)}));
}

std::unexpected<RestorePreviewError> other(std::string message) {
  return fail(PreviewFailure::Kind::Other, std::move(message));
}

// Whether an open failure means only that the key did not fit the copy.
bool key_did_not_fit(const db::DbError& error) {
  // With no key on this computer the copy may still open with a passphrase, so this leads to the
  // passphrase question and not to a plain error.
  if (error.kind == db::DbError::Kind::NoKey) return true;
  // A copy read with the wrong key does not look like a database, which SQLite reports as
  // SQLITE_NOTADB, and that can surface at any of these three steps. Another code at the same
  // steps, such as an I/O error, is not a key problem and returns false. A damaged header gives
  // the same code as a wrong key, which is why the user texts name more than one cause.
  const bool sqlite_step = error.kind == db::DbError::Kind::Open || error.kind == db::DbError::Kind::Configure ||
                           error.kind == db::DbError::Kind::Unlock;
  return sqlite_step && error.sqlite_primary_code() == SQLITE_NOTADB;
}

}  // namespace

OrderedJson restore_preview_json(const RestorePreview& preview) {
  OrderedJson value = OrderedJson::object();
  value["studentCount"] = preview.contents.student_count;
  value["sessionCount"] = preview.contents.session_count;
  value["schemaVersion"] = preview.contents.schema_version;
  value["token"] = preview.token;
  return value;
}

OrderedJson restore_preview_error_json(const RestorePreviewError& error) {
  OrderedJson value = OrderedJson::object();
  value["kind"] = error.kind;
  value["message"] = error.message;
  // Left out when absent, not written as null.
  if (error.token) value["token"] = *error.token;
  return value;
}

RestorePreviewError classify_restore_preview_error(const PreviewFailure& failure) {
  switch (failure.kind) {
    case PreviewFailure::Kind::PassphraseRequired:
      // Here the failure's text is the token, so it goes into the token field;
      // unlock_restore_with_passphrase needs it to find the parked copy.
      return RestorePreviewError{"passphraseRequired", kPassphraseRequiredText, failure.text};
    case PreviewFailure::Kind::CannotOpen:
      logging::warn("palisor_lib::db::backup", "restore preview: the passphrase did not open the file: {}", failure.text);
      return RestorePreviewError{"cannotOpen", kCannotOpenText, std::nullopt};
    case PreviewFailure::Kind::Unencrypted:
      return RestorePreviewError{"unencrypted", kUnencryptedText, std::nullopt};
    case PreviewFailure::Kind::Other:
      break;
  }
  // The text reaches the user unchanged, so callers of `other` must pass a message fit to be
  // shown.
  return RestorePreviewError{"other", failure.text, std::nullopt};
}

std::expected<db::Connection, db::DbError> open_staged_source(const std::filesystem::path& staging,
                                                              const db::SecretText* passphrase) {
  // A null pointer selects this computer's key. Both branches use the same open mode, so a
  // passphrase does not loosen how the copy is treated.
  if (passphrase != nullptr) {
    return db::open_keyed_connection(staging, db::OpenMode::UntrustedReadOnly, db::KeySource::passphrase(passphrase->view()));
  }
  return db::open_keyed_connection(staging, db::OpenMode::UntrustedReadOnly, db::KeySource::installed());
}

PreviewResult preview_restore_file(const std::filesystem::path& live_db, const std::filesystem::path& chosen,
                                   const IoPorts& io, const std::stop_token& stop) {
  // The previous preview is gone from here on, whatever happens.
  if (auto discarded = discard_pending_restore(); !discarded) return other(std::move(discarded.error()));
  // The stop request is passed only to this copying step; the checks that follow run to their end.
  auto staging = stage_restore_source(chosen, live_db, io.fs, stop);
  if (!staging) return other(std::move(staging.error()));
  // An early end below drops the staging with it.
  if (auto sized = check_restore_source_size(staging->size()); !sized) return other(std::move(sized.error()));
  // Asked before any key is tried: an unencrypted file would otherwise reach the keyed open, whose
  // failure could be taken for a missing passphrase.
  auto plain = staged_source_is_plain_sqlite(*staging);
  if (!plain) return other(std::move(plain.error()));
  if (*plain) return fail(PreviewFailure::Kind::Unencrypted, {});
  // No passphrase means this computer's key is tried, and no token means a new one is made on
  // registration.
  return preview_restore_source(std::move(*staging), std::nullopt, std::nullopt, io);
}

PreviewResult preview_restore_source(RestoreStaging staging, std::optional<db::SecretText> passphrase,
                                     std::optional<std::string> token, const IoPorts& io) {
  auto connection = open_staged_source(staging.path(), passphrase ? &*passphrase : nullptr);
  if (!connection) {
    const db::DbError& error = connection.error();
    // Such a failure is not parked again: the staging is dropped on return, and on the unlock path
    // the pending restore is gone with it, since it was already claimed.
    if (!key_did_not_fit(error)) {
      return other(fmt::format("Cannot open database: {}", db::open_error_message(error)));
    }
    const bool unlocking = passphrase.has_value();
    // The copy waits (again) for its passphrase; the unlock path restarts its expiry.
    auto registered = register_pending_restore(std::move(staging), {}, PendingKey::needs_passphrase(),
                                               std::move(token), io.clock);
    if (!registered) return other(std::move(registered.error()));
    // The copy is parked by now in both cases. After a wrong passphrase the caller already has the
    // token, so only the reason is passed on; on a first preview the new token must travel with
    // the answer.
    if (unlocking) return fail(PreviewFailure::Kind::CannotOpen, db::open_error_message(error));
    return fail(PreviewFailure::Kind::PassphraseRequired, std::move(*registered));
  }

  auto contents = snapshots::check_backup_contents(*connection);
  // The comparison the restore runs before it writes to its candidate, so that a preview is shown
  // only for a file the restore will install, and a refusal reads the same at both steps.
  std::expected<void, std::string> own_schema;
  // Compared only when the contents check succeeded, because it needs the schema version found
  // there. Both results are judged after the connection is closed, so the copy is neither parked
  // nor deleted while still open.
  if (contents) own_schema = refuse_definitions_not_written_at(connection->handle(), contents->schema_version);
  (void)connection->close();  // read-only: nothing depends on how it closes
  if (!contents) return other(std::move(contents.error()));
  if (!own_schema) return other(std::move(own_schema.error()));
  // Repeated after the checks, so that the file being parked is still the one that was staged and
  // not one altered meanwhile.
  if (auto unchanged = verify_staged_restore_unchanged(staging); !unchanged) return other(std::move(unchanged.error()));

  // Records which key worked, because the installation has to open the copy again. The passphrase
  // is moved away here and must not be used below.
  PendingKey key = passphrase ? PendingKey::with_passphrase(std::move(*passphrase)) : PendingKey::computer_key();
  // The contents are copied into the record, not moved, because the answer below returns them too.
  auto registered = register_pending_restore(std::move(staging), *contents, std::move(key), std::move(token), io.clock);
  if (!registered) return other(std::move(registered.error()));
  return RestorePreview{*contents, std::move(*registered)};
}

PreviewResult unlock_restore_with_passphrase(std::string_view token, db::SecretText passphrase, const IoPorts& io) {
  // Already installable with this computer's key: nothing to unlock, and nothing is spoiled.
  if (auto contents = pending_computer_key_contents(token, io.clock)) {
    return RestorePreview{*contents, std::string(token)};
  }
  // The look-up above has released the lock, so the claim tests token and age again for itself.
  // From here the slot no longer holds this record until preview_restore_source parks the copy
  // once more.
  auto claimed = claim_pending_restore(token, io.clock);
  if (!claimed) return other(std::move(claimed.error()));
  if (auto unchanged = verify_staged_restore_unchanged(claimed->staging); !unchanged) {
    return other(std::move(unchanged.error()));  // the claimed record, with its staging, is dropped
  }
  RestoreStaging staging = std::move(claimed->staging);
  std::string kept_token = std::move(claimed->token);
  claimed->key = PendingKey{};  // a passphrase held by the record is zeroed here
  // The old token goes along so that the caller can try again after a wrong passphrase.
  // Registration also sets a new time: an attempt 500 s after the preview keeps the token valid
  // until 1100 s after it, not 600 s.
  return preview_restore_source(std::move(staging), std::move(passphrase), std::move(kept_token), io);
}

}  // namespace palisor::restore
