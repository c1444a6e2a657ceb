// How far a failed restore got, in records and user texts: the recovery window's outcome record,
// the main window's texts for a restore that stopped or completed without a usable database, and
// the unavailability mark of the main database with its "db-unavailable" event. Pure values and
// short calls, any thread.
#pragma once

#include "core/answer_form.hpp"
#include "core/app_handle.hpp"
#include "core/json.hpp"
#include "db/state.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace palisor::restore {

// How far a recovery-window restore got; Unknown when its work stopped unexpectedly.
enum class RestoreOutcome { LiveUntouched, BeforeSwap, ReopenFailed, DurabilityUnconfirmed, SidecarsRemain, Unknown };

// "liveUntouched", "beforeSwap", "reopenFailed", "durabilityUnconfirmed", "sidecarsRemain", "unknown".
std::string_view restore_outcome_name(RestoreOutcome outcome);
// The outcome's fixed sentence ("Nothing was changed.", ...); Unknown has none of its own.
std::string_view restore_outcome_sentence(RestoreOutcome outcome);

// What the recovery-window restore reports to restore_install_message.
struct RecoveryInstallFailure {
  enum class Kind { LiveUntouched, BeforeSwap, Installed, SidecarsRemain };
  Kind kind = Kind::LiveUntouched;
  std::string message;
  bool durability_unconfirmed = false;  // Installed only
};

// The failure record of a recovery-window restore.
struct RecoveryRestoreError {
  std::string message;
  std::optional<OrderedJson> startup;  // a new start-up failure record for the window, if any
  RestoreOutcome outcome = RestoreOutcome::LiveUntouched;
  bool restore_may_help = false;
};

// {"outcome", "message", "restoreMayHelp", "startup"} in this order (startup null when absent).
OrderedJson recovery_restore_error_json(const RecoveryRestoreError& error);
// The failure form of a typed answer (core/answer_form.hpp).
inline std::string failure_form(std::type_identity<RecoveryRestoreError>) {
  return command::form::failure_record_form<RecoveryRestoreError>();
}
inline OrderedJson failure_value(RecoveryRestoreError&& error) { return recovery_restore_error_json(error); }

// "Nothing was changed. {message}", outcome liveUntouched, no start-up record.
RecoveryRestoreError restore_failure_live_untouched(std::string_view message, bool restore_may_help);

// The outcome of `failure`, its sentence, a space and the failure's message; the rest stored unchanged.
RecoveryRestoreError restore_install_message(const RecoveryInstallFailure& failure, bool restore_may_help,
                                             std::optional<OrderedJson> startup);

// "{message} — and the existing database could not be reopened ({open_error}). Nothing was changed
// on disk: your database is exactly as it was. Please restart Palisor."
std::string stopped_reopen_failed_message(std::string_view message, std::string_view open_error);

// The text of a restore whose backup is installed but not usable or not confirmed on disk.
std::string restore_completed_message(const std::filesystem::path& database,
                                      const std::optional<std::filesystem::path>& replaced_snapshot,
                                      std::string_view error, bool durability_unconfirmed);

// Marks the main database unusable with `reason` (data commands on it are refused with it).
void set_unavailable_reason(db::DbState& state, std::string reason);
// Clears the mark.
void clear_unavailable_reason(db::DbState& state);

// Emits "db-unavailable" to every window with the text as a JSON string.
void emit_db_unavailable(const AppHandle& app, std::string_view text);

}  // namespace palisor::restore
