/*
 * Puts into words how far a failed restore got, and marks the main database unavailable or
 * available again. A recovery-window failure goes through restore_install_message, which maps its
 * kind to an outcome and joins that outcome's sentence to the failure's own text;
 * recovery_restore_error_json then shapes the record for the window. The texts for the main window
 * are built apart from this and take no outcome. Nothing is stored here: the mark lives in the
 * DbState passed in, and setting it and emitting "db-unavailable" are separate calls, so neither
 * implies the other.
 */
#include "restore/outcomes.hpp"

#include "core/logging.hpp"

#include <fmt/format.h>

namespace palisor::restore {

std::string_view restore_outcome_name(RestoreOutcome outcome) {
  switch (outcome) {
    case RestoreOutcome::LiveUntouched: return "liveUntouched";
    case RestoreOutcome::BeforeSwap: return "beforeSwap";
    case RestoreOutcome::ReopenFailed: return "reopenFailed";
    case RestoreOutcome::DurabilityUnconfirmed: return "durabilityUnconfirmed";
    case RestoreOutcome::SidecarsRemain: return "sidecarsRemain";
    case RestoreOutcome::Unknown: return "unknown";
  }
  // Reached only by a value that is no enumerator, such as a bad cast. The switch has no default,
  // so compilers can warn when a new outcome is given no name.
  return "liveUntouched";
}

std::string_view restore_outcome_sentence(RestoreOutcome outcome) {
  switch (outcome) {
    case RestoreOutcome::LiveUntouched: return "Nothing was changed.";
    case RestoreOutcome::BeforeSwap: return "The backup was not installed.";
    case RestoreOutcome::ReopenFailed:
      return "The backup was installed, but Palisor could not open it. Quit and open Palisor again.";
    case RestoreOutcome::DurabilityUnconfirmed:
      return "The backup was installed but could not be confirmed as saved to disk. Quit and open Palisor again; "
             "if your records are not there, restore again.";
    case RestoreOutcome::SidecarsRemain:
      return "The backup was installed, but old files beside it could not be removed. Contact support before "
             "opening Palisor again.";
    // No failure kind maps to Unknown, so restore_install_message never joins this empty text to a
    // message.
    case RestoreOutcome::Unknown: return "";
  }
  return "";
}

OrderedJson recovery_restore_error_json(const RecoveryRestoreError& error) {
  OrderedJson value = OrderedJson::object();
  value["outcome"] = restore_outcome_name(error.outcome);
  value["message"] = error.message;
  value["restoreMayHelp"] = error.restore_may_help;
  // The key is written even without a record, so the object has the same four keys either way.
  value["startup"] = error.startup ? *error.startup : OrderedJson(nullptr);
  return value;
}

RecoveryRestoreError restore_failure_live_untouched(std::string_view message, bool restore_may_help) {
  // The prefix repeats the LiveUntouched sentence of restore_outcome_sentence word for word;
  // change both together, or one outcome gets two wordings.
  return RecoveryRestoreError{fmt::format("Nothing was changed. {}", message), std::nullopt,
                              RestoreOutcome::LiveUntouched, restore_may_help};
}

RecoveryRestoreError restore_install_message(const RecoveryInstallFailure& failure, bool restore_may_help,
                                             std::optional<OrderedJson> startup) {
  RestoreOutcome outcome = RestoreOutcome::LiveUntouched;
  switch (failure.kind) {
    case RecoveryInstallFailure::Kind::LiveUntouched: outcome = RestoreOutcome::LiveUntouched; break;
    case RecoveryInstallFailure::Kind::BeforeSwap: outcome = RestoreOutcome::BeforeSwap; break;
    case RecoveryInstallFailure::Kind::Installed:
      // Only this kind reads the flag, and the flag wins: true gives DurabilityUnconfirmed, false
      // means the installed backup could not be opened.
      outcome = failure.durability_unconfirmed ? RestoreOutcome::DurabilityUnconfirmed : RestoreOutcome::ReopenFailed;
      break;
    case RecoveryInstallFailure::Kind::SidecarsRemain: outcome = RestoreOutcome::SidecarsRemain; break;
  }
  return RecoveryRestoreError{fmt::format("{} {}", restore_outcome_sentence(outcome), failure.message),
                              std::move(startup), outcome, restore_may_help};
}

// Fits only a restore that stopped before any live file was swapped, since the text promises an
// unchanged disk.
std::string stopped_reopen_failed_message(std::string_view message, std::string_view open_error) {
  return fmt::format(
      "{} \u2014 and the existing database could not be reopened ({}). Nothing was changed on disk: your database is "
      "exactly as it was. Please restart Palisor.",
      message, open_error);
}

std::string restore_completed_message(const std::filesystem::path& database,
                                      const std::optional<std::filesystem::path>& replaced_snapshot,
                                      std::string_view error, bool durability_unconfirmed) {
  // Carries its own leading space and is placed right after a full stop, so a restore without a
  // snapshot leaves no gap. A snapshot at /b/old.db gives " The database it replaced was saved to
  // /b/old.db."
  const std::string saved_to =
      replaced_snapshot ? fmt::format(" The database it replaced was saved to {}.", replaced_snapshot->string()) : "";
  // The flag also decides how `error` is read: without it, as the reason the reopening failed;
  // with it, as the reason the write could not be confirmed.
  if (!durability_unconfirmed) {
    return fmt::format(
        "The restore COMPLETED: {} now holds the backup you chose, and your previous data has been replaced.{} Palisor "
        "could not reopen the restored database ({}), so it cannot show it to you until you restart. Please restart "
        "Palisor.",
        database.string(), saved_to, error);
  }
  // The placeholders are filled by position, and here `error` comes before `saved_to`, the reverse
  // of the text above.
  return fmt::format(
      "The restore replaced {} with the backup you chose, but Palisor could not confirm the change was durably written "
      "to disk ({}). A crash or power loss before the next successful write could undo it.{} Please restart Palisor; "
      "if your restored data is not present afterward, run the restore again.",
      database.string(), error, saved_to);
}

void set_unavailable_reason(db::DbState& state, std::string reason) { state.set_unavailability_reason(std::move(reason)); }

void clear_unavailable_reason(db::DbState& state) { state.clear_unavailability_reason(); }

void emit_db_unavailable(const AppHandle& app, std::string_view text) {
  // A failed send is only logged, because the caller gets no result; the mark in DbState does not
  // depend on it.
  if (auto sent = app.emit("db-unavailable", OrderedJson(std::string(text))); !sent) {
    logging::warn("palisor_lib::db::backup", "the event db-unavailable was not sent: {}", sent.error());
  }
}

}  // namespace palisor::restore
