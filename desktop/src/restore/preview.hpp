// The restore preview: stages the chosen file, refuses a plain SQLite file, opens the staged copy
// (defensively, read-only) with this computer's key or a passphrase, checks its contents and its
// schema (as the restore's candidate verification does before any migration) and parks it as the
// pending restore; and the unlock that reopens a parked copy with a passphrase. Blocking:
// run inside a task, never on the main thread.
#pragma once

#include "core/answer_form.hpp"
#include "core/io_ports.hpp"
#include "core/json.hpp"
#include "db/custody.hpp"
#include "restore/staging.hpp"
#include "snapshots/validation.hpp"

#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <type_traits>
#include <utility>

namespace palisor::restore {

// The successful answer: what the backup holds and the token it waits under.
struct RestorePreview {
  snapshots::BackupContents contents;
  std::string token;
};
// {"studentCount", "sessionCount", "schemaVersion", "token"} in this order.
OrderedJson restore_preview_json(const RestorePreview& preview);

// A failed preview before it reaches the web front end.
struct PreviewFailure {
  enum class Kind { PassphraseRequired, CannotOpen, Unencrypted, Other };
  Kind kind = Kind::Other;
  std::string text;  // PassphraseRequired: the token; CannotOpen: the open failure (logged only); Other: the message
};

// The failing answer: "passphraseRequired", "cannotOpen", "unencrypted" or "other", its user
// text, and the token for "passphraseRequired" only.
struct RestorePreviewError {
  std::string kind;
  std::string message;
  std::optional<std::string> token;
};
// {"kind", "message"} and, for "passphraseRequired", "token", in this order.
OrderedJson restore_preview_error_json(const RestorePreviewError& error);

// The answer object of a failure; a CannotOpen failure is logged at WARN first.
RestorePreviewError classify_restore_preview_error(const PreviewFailure& failure);

using PreviewResult = std::expected<RestorePreview, RestorePreviewError>;

// A preview command's typed answer (core/answer_form.hpp): the preview's object, or the failure's.
inline std::string failure_form(std::type_identity<RestorePreviewError>) {
  return command::form::failure_record_form<RestorePreviewError>();
}
inline OrderedJson failure_value(RestorePreviewError&& error) { return restore_preview_error_json(error); }
using PreviewAnswer = std::expected<command::One<RestorePreview>, RestorePreviewError>;
inline PreviewAnswer preview_answer(PreviewResult result) {
  if (!result) return std::unexpected(std::move(result.error()));
  return restore_preview_json(*result);
}

// Previews `chosen` for a restore over `live_db`, always with this computer's key; any earlier
// pending restore is dropped first. Its copy ends with kRestoreStopped once `stop` is asked.
PreviewResult preview_restore_file(const std::filesystem::path& live_db, const std::filesystem::path& chosen,
                                   const IoPorts& io = {}, const std::stop_token& stop = {});

// Opens the staged copy read-only and defensively, with the passphrase or else this computer's key.
std::expected<db::Connection, db::DbError> open_staged_source(const std::filesystem::path& staging,
                                                              const db::SecretText* passphrase);

// Opens, checks (contents, then the schema against the program's own at the copy's version) and
// parks an owned staging; the passphrase (zeroed when not kept) and the token
// are those of the unlock path, or none on the first preview.
PreviewResult preview_restore_source(RestoreStaging staging, std::optional<db::SecretText> passphrase,
                                     std::optional<std::string> token, const IoPorts& io = {});

// Reopens the pending restore of `token` with the passphrase. A wrong passphrase answers
// "cannotOpen" and leaves it pending under the same token; a pending restore that already opens
// with this computer's key is left as it is and answers its preview.
PreviewResult unlock_restore_with_passphrase(std::string_view token, db::SecretText passphrase,
                                             const IoPorts& io = {});

}  // namespace palisor::restore
