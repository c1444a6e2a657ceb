// The program's command table routes every area's commands: each name is found with its mode,
// and a call without arguments stops at the first thing the command reads, which shows that the
// name reaches that command: the state it needs (none is registered) or, with the databases
// registered, its first required key. No command body runs.
#include "app/program_command_table.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "keyed_databases.hpp"

namespace palisor {
namespace {

using command::Mode;

// Holds the expected routing as a list of rows and checks the real command table against it in
// both directions. For each row the test looks the name up, compares the mode and then makes up to
// two calls with an empty argument object: one on a harness without any state, one on a harness
// that has the databases. The error that comes back shows how far the command got. A closing pass
// goes from the table back to the rows, so a new command needs a row here before the test passes
// again.
struct Routed {
  // Used as the exact lookup key, as the name to call and inside the expected error texts. The
  // closing check gathers the names in a set, where a name listed twice counts once.
  std::string name;
  // Compared with the mode in the command's spec, so moving a command from, say, AtOnce to Task
  // means changing its row as well.
  Mode mode;
  std::string state;      // the state read first ("DbState"), or empty when the command reads none first
  std::string first_key;  // the first required key once the state is there, or empty
};

// One row per routed command, by area. Commands that read no state and no required key are
// checked by name and mode alone; so is the key of a command whose first state is not DbState.
const std::vector<Routed>& routed() {
  // The columns decide which calls are made. `backup_database` has both a state and a key: it must
  // first stop at the missing DbState and, with the databases there, at `path`. `download_model`
  // has only a key, so just the second call is made. `log_file_path` has neither and is never
  // called. A row that names another state leaves its key empty because the second harness brings
  // only the databases, and the call would stop at that state again. The list is built on the
  // first use and returned by reference, so both walks in the test read the same rows.
  static const std::vector<Routed> rows = {
      // app
      {"log_file_path", Mode::AtOnce, "", ""},
      {"log_file_meta", Mode::AtOnce, "", ""},
      {"read_recent_logs", Mode::AtOnce, "", ""},
      {"get_system_info", Mode::AtOnce, "", ""},
      // backup
      {"backup_database", Mode::Deferred, "DbState", "path"},
      {"export_snapshot", Mode::Task, "", "fileName"},
      // checkouts
      {"create_checked_out_observation", Mode::AtOnce, "DbState", "token"},
      {"list_checked_out_for_student", Mode::AtOnce, "DbState", "studentId"},
      {"update_checked_out_status", Mode::AtOnce, "DbState", "token"},
      {"get_checked_out_observation", Mode::AtOnce, "DbState", "token"},
      {"mark_checkout_reviewed_by_session", Mode::AtOnce, "DbState", "sessionId"},
      {"list_all_checked_out_observations", Mode::AtOnce, "DbState", ""},
      // db
      {"get_db_schema_version", Mode::AtOnce, "DbState", ""},
      {"get_db_stats", Mode::AtOnce, "DbState", ""},
      {"get_setting", Mode::AtOnce, "DbState", "key"},
      {"set_setting", Mode::AtOnce, "DbState", "key"},
      {"delete_setting", Mode::AtOnce, "DbState", "key"},
      {"list_settings", Mode::AtOnce, "DbState", ""},
      // export
      {"write_raw_data_export", Mode::TaskBlocking, "", "path"},
      {"read_raw_data_import", Mode::TaskBlocking, "", "path"},
      {"save_export_file", Mode::Task, "", ""},
      {"open_saved_pdf", Mode::AtOnce, "", "path"},
      {"export_figure", Mode::AtOnce, "", "svg"},
      // fba_claims
      {"get_student_fba_claims", Mode::AtOnce, "DbState", "studentId"},
      {"set_student_fba_claim", Mode::AtOnce, "DbState", "studentId"},
      // figures
      {"get_figure", Mode::AtOnce, "DbState", "id"},
      {"save_figure", Mode::AtOnce, "DbState", "figure"},
      {"delete_figure", Mode::AtOnce, "DbState", "id"},
      {"list_figures_by_case_file", Mode::AtOnce, "DbState", "studentId"},
      {"list_figures_by_participant", Mode::AtOnce, "DbState", "studentId"},
      // groups
      {"create_group", Mode::AtOnce, "DbState", "id"},
      {"get_group", Mode::AtOnce, "DbState", "id"},
      {"list_groups", Mode::AtOnce, "DbState", "isDemo"},
      {"update_group", Mode::AtOnce, "DbState", "id"},
      {"delete_group", Mode::AtOnce, "DbState", "id"},
      // indirect_abc
      {"create_indirect_abc_entry", Mode::AtOnce, "DbState", "entry"},
      {"update_indirect_abc_entry", Mode::AtOnce, "DbState", "entry"},
      {"get_indirect_abc_entry", Mode::AtOnce, "DbState", "id"},
      {"list_indirect_abc_entries_for_session", Mode::AtOnce, "DbState", "sessionId"},
      {"list_indirect_abc_entries_for_student", Mode::AtOnce, "DbState", "studentId"},
      {"delete_indirect_abc_entry", Mode::AtOnce, "DbState", "id"},
      {"create_indirect_abc_session", Mode::AtOnce, "DbState", "session"},
      {"update_indirect_abc_session", Mode::AtOnce, "DbState", "session"},
      {"get_indirect_abc_session", Mode::AtOnce, "DbState", "id"},
      {"list_indirect_abc_sessions_for_student", Mode::AtOnce, "DbState", "studentId"},
      {"list_indirect_abc_session_counts", Mode::AtOnce, "DbState", "studentId"},
      {"delete_indirect_abc_session", Mode::AtOnce, "DbState", "id"},
      {"delete_indirect_abc_sessions_for_student", Mode::AtOnce, "DbState", "studentId"},
      // interventions
      {"create_intervention", Mode::AtOnce, "DbState", "id"},
      {"update_intervention", Mode::AtOnce, "DbState", "id"},
      {"delete_intervention", Mode::AtOnce, "DbState", "id"},
      {"list_interventions_for_student", Mode::AtOnce, "DbState", "studentId"},
      // interviews
      {"create_interview", Mode::AtOnce, "", "interview"},
      {"get_interview", Mode::AtOnce, "", "id"},
      {"list_interviews_for_student", Mode::AtOnce, "", "studentId"},
      {"update_interview", Mode::AtOnce, "", "interview"},
      {"delete_interview", Mode::AtOnce, "", "id"},
      {"delete_interviews_for_student", Mode::AtOnce, "", "studentId"},
      {"sweep_interview_wavs", Mode::AtOnce, "", "appDataDir"},
      {"convert_interview_audio", Mode::AtOnce, "", "srcPath"},
      // launch_gate
      {"check_app_relocatable", Mode::AtOnce, "", ""},
      {"record_pending_update", Mode::AtOnce, "", "version"},
      {"request_copy_on_restart", Mode::AtOnce, "", "version"},
      {"take_relocation_note", Mode::AtOnce, "", ""},
      // models
      {"list_models", Mode::Task, "", ""},
      {"get_ai_generation_status", Mode::Task, "", ""},
      {"check_download_progress", Mode::TaskBlocking, "", "name"},
      {"query_active_download", Mode::AtOnce, "DownloadState", ""},
      {"download_model", Mode::Deferred, "", "name"},
      {"cancel_download", Mode::Task, "DownloadState", ""},
      // orchestration
      {"infer_function_cmd", Mode::AtOnce, "", "chainAnalysis"},
      // planned_observations
      {"create_planned_observation", Mode::AtOnce, "DbState", "id"},
      {"import_planned_observation", Mode::AtOnce, "DbState", "observation"},
      {"update_planned_observation", Mode::AtOnce, "DbState", "id"},
      {"delete_planned_observation", Mode::AtOnce, "DbState", "id"},
      {"list_planned_observations_for_student", Mode::AtOnce, "DbState", "studentId"},
      {"list_planned_observations_all", Mode::AtOnce, "DbState", ""},
      // portraits
      {"get_portrait", Mode::AtOnce, "DbState", "studentId"},
      {"save_portrait", Mode::AtOnce, "DbState", "studentId"},
      {"delete_portrait", Mode::AtOnce, "DbState", "studentId"},
      // prompts
      {"validate_claims", Mode::AtOnce, "", "input"},
      {"validate_prose", Mode::AtOnce, "", "input"},
      {"analyze_cross_session_evidence", Mode::AtOnce, "", "input"},
      {"compute_summary_params_cmd", Mode::AtOnce, "", ""},
      {"build_session_digest_prompt", Mode::AtOnce, "", "input"},
      {"build_summary_prompt", Mode::AtOnce, "", "input"},
      {"build_claim_extraction_prompt", Mode::AtOnce, "", "input"},
      {"build_fba_hypothesis_prompt", Mode::AtOnce, "", "input"},
      {"build_cross_session_summary_prompt", Mode::AtOnce, "", "input"},
      {"get_web_prompt_text", Mode::AtOnce, "PackStore", ""},
      {"build_extraction_prompt", Mode::AtOnce, "", "input"},
      {"build_synthesis_prompt", Mode::AtOnce, "", "input"},
      {"build_fba_descriptive_prompt", Mode::AtOnce, "", "input"},
      {"build_fba_section_prompt", Mode::AtOnce, "", "input"},
      // restore
      {"restore_database", Mode::TaskBlocking, "DbState", "path"},
      {"unlock_pending_restore", Mode::TaskBlocking, "DbState", "token"},
      {"confirm_restore", Mode::Deferred, "DbState", "token"},
      {"restore_managed_snapshot", Mode::Deferred, "DbState", "fileName"},
      {"cancel_restore", Mode::AtOnce, "", "token"},
      // rooms
      {"create_room", Mode::AtOnce, "DbState", "id"},
      {"get_room", Mode::AtOnce, "DbState", "id"},
      {"list_rooms", Mode::AtOnce, "DbState", "isDemo"},
      {"update_room", Mode::AtOnce, "DbState", "id"},
      {"delete_room", Mode::AtOnce, "DbState", "id"},
      // serving_request
      {"begin_serving_request", Mode::AtOnce, "", "task"},
      {"end_serving_request", Mode::AtOnce, "", "id"},
      // sessions
      {"get_session", Mode::AtOnce, "DbState", "id"},
      {"list_sessions", Mode::AtOnce, "DbState", ""},
      {"list_sessions_for_student", Mode::AtOnce, "DbState", "studentId"},
      {"create_session", Mode::AtOnce, "DbState", "id"},
      {"import_session", Mode::AtOnce, "DbState", "session"},
      {"update_session", Mode::AtOnce, "DbState", "id"},
      {"update_session_phases", Mode::AtOnce, "DbState", "studentId"},
      {"delete_session", Mode::AtOnce, "DbState", "id"},
      {"archive_session", Mode::AtOnce, "DbState", "id"},
      {"unarchive_session", Mode::AtOnce, "DbState", "id"},
      // snapshots
      {"create_snapshot_now", Mode::Deferred, "", ""},
      {"list_snapshots", Mode::Task, "", ""},
      {"get_snapshot_status", Mode::AtOnce, "", ""},
      {"set_snapshots_enabled", Mode::AtOnce, "", "enabled"},
      {"clear_migration_alert", Mode::AtOnce, "", ""},
      // startup
      {"startup_failure", Mode::AtOnce, "RecoveryState", ""},
      {"startup_preview_restore", Mode::TaskBlocking, "RecoveryState", ""},
      {"startup_unlock_restore", Mode::TaskBlocking, "RecoveryState", ""},
      {"startup_confirm_restore", Mode::TaskBlocking, "", "token"},
      {"startup_quit", Mode::AtOnce, "", ""},
      // student_definitions
      {"get_student_definitions", Mode::AtOnce, "DbState", "studentId"},
      {"set_student_definition", Mode::AtOnce, "DbState", "id"},
      {"delete_student_definitions", Mode::AtOnce, "DbState", "studentId"},
      {"get_student_abc_tags", Mode::AtOnce, "DbState", "studentId"},
      {"set_student_abc_tags", Mode::AtOnce, "DbState", "id"},
      {"delete_student_abc_tags", Mode::AtOnce, "DbState", "studentId"},
      // students
      {"create_student", Mode::AtOnce, "DbState", "id"},
      {"get_student", Mode::AtOnce, "DbState", "id"},
      {"list_students", Mode::AtOnce, "DbState", ""},
      {"update_student", Mode::AtOnce, "DbState", "id"},
      {"archive_student", Mode::AtOnce, "DbState", "id"},
      {"unarchive_student", Mode::AtOnce, "DbState", "id"},
      {"delete_student", Mode::AtOnce, "DbState", "id"},
      {"import_student", Mode::AtOnce, "DbState", "student"},
      // sidecar
      {"start_sidecar", Mode::Deferred, "", ""},
      {"stop_sidecar", Mode::TaskBlocking, "SidecarProcessState", ""},
      {"restart_sidecar", Mode::Deferred, "SidecarProcessState", ""},
      // app_exit
      {"request_app_exit", Mode::AtOnce, "", ""},
      {"ack_exit_request", Mode::AtOnce, "", ""},
      {"quit_app", Mode::AtOnce, "", "install"},
      {"restart_app", Mode::AtOnce, "", "install"},
      // voice
      {"check_audio_models", Mode::Task, "", "audioModelsDir"},
      {"download_audio_models", Mode::TaskBlocking, "", "audioModelsDir"},
      {"cancel_audio_download", Mode::Task, "AudioDownloadState", ""},
      // voice
      {"preload_voice_model", Mode::Deferred, "", "modelDir"},
      {"transcribe_audio", Mode::TaskBlocking, "", "audioPath"},
      {"cancel_transcription", Mode::TaskBlocking, "AudioSidecarState", ""},
      {"generate", Mode::Deferred, "", "prompt"},
      {"generate_stream", Mode::Deferred, "", "prompt"},
      {"count_tokens", Mode::Deferred, "", "text"},
      {"cancel_generation", Mode::Deferred, "SidecarProcessState", ""},
      // updater
      {"check_for_update_native", Mode::TaskBlocking, "PendingUpdate", ""},
      {"download_update", Mode::TaskBlocking, "", "version"},
      {"sidecar_status", Mode::Task, "SidecarProcessState", ""},
      {"read_sidecar_diagnostics", Mode::Task, "SidecarProcessState", ""},
      {"sidecar_system_metrics", Mode::Task, "SidecarProcessState", ""},
      {"delete_model", Mode::Deferred, "", "name"},
      // menu
      {"set_menu_state", Mode::AtOnce, "", "state"},
      {"show_title_menu", Mode::Deferred, "", "name"},
      // companion
      {"companion_status", Mode::Task, "BleBridgeState", ""},
      // companion live sessions
      {"companion_ensure_bridge", Mode::Task, "BleBridgeState", ""},
      {"companion_open_session", Mode::Task, "", "manifest"},
      {"companion_update_state", Mode::Task, "", "body"},
      {"companion_close_session", Mode::Task, "BleBridgeState", ""},
      {"companion_retry_voice_connection", Mode::Task, "BleBridgeState", ""},
      // companion pairing
      {"companion_start_pairing", Mode::Task, "BleBridgeState", ""},
      {"companion_confirm_pairing", Mode::Task, "", ""},
      {"companion_cancel_pairing", Mode::Task, "", ""},
      {"companion_list_paired", Mode::Deferred, "BleBridgeState", ""},
      {"companion_forget", Mode::Deferred, "BleBridgeState", ""},
      {"transcribe_dictation", Mode::Deferred, "", "data"},
      {"process_voice_clip", Mode::Deferred, "", "clipId"},
      // companion checkouts
      {"companion_simulate_checkout_ack", Mode::Task, "BleBridgeState", ""},
      {"companion_simulate_cmd", Mode::Task, "", "json"},
      {"companion_send_checkout", Mode::Deferred, "BleBridgeState", ""},
      {"companion_revoke_checkout", Mode::Deferred, "BleBridgeState", ""},
      {"companion_list_landed_bundles", Mode::AtOnce, "DbState", ""},
      {"companion_delete_landed_bundle", Mode::AtOnce, "", "token"},
      {"companion_discard_retained_bundle", Mode::AtOnce, "DbState", "token"},
      {"companion_read_landed_bundle", Mode::Deferred, "", "token"},
      {"companion_read_landed_clip", Mode::Deferred, "", "token"},
      {"companion_export_retained_bundle", Mode::TaskBlocking, "", "token"},
      {"companion_ack_bundle", Mode::Task, "BleBridgeState", ""},
  };
  return rows;
}

// The harness takes a plain list of specs and not the table, so the specs are copied out. The test
// calls this twice, which gives each harness a list of its own.
std::vector<command::CommandSpec> program_commands() {
  const CommandTable table = program_command_table();
  // The two iterators are taken as a range to copy, which gives one element for each spec in the
  // table. The copies stay valid after the local table is gone.
  return {table.commands().begin(), table.commands().end()};
}

// Every row is checked in the order in which a call proceeds: the name must exist, its mode must
// match, the state must be asked for first, and only then the key. Every message carries the row's
// name, since the loop otherwise gives no hint which command failed.
TEST(ProgramCommandTable, RoutesEveryAreasCommands) {
  const CommandTable table = program_command_table();
  // This harness has no state registered, so a command that asks for one must fail there before it
  // reads any argument.
  testing::CommandHarness bare(program_commands());
  // Declared before the harness that receives its state, and therefore destroyed after it: the
  // databases are still there for as long as that harness can use them.
  testing::KeyedDatabases databases;
  // Same commands as above, but now a request for DbState succeeds and the call goes on to its
  // arguments. Other states are still missing here.
  testing::CommandHarness with_databases(program_commands(), databases.state());
  for (const Routed& row : routed()) {
    const command::CommandSpec* command = table.find(row.name);
    // This has to be an ASSERT, because the next line reads through the pointer. It ends the whole
    // test at the first unknown name, so later rows are not looked at in that run.
    ASSERT_NE(command, nullptr) << row.name;
    // From here on the checks are EXPECTs: a wrong row is reported and the loop goes on, so one
    // run can show several wrong rows.
    EXPECT_EQ(command->mode, row.mode) << row.name;
    // A row without a state gets no bare call. For a command that asks for nothing, such as
    // `get_system_info`, that call would not stop early but run the command itself.
    if (!row.state.empty()) {
      // The empty object leaves out every key as well. A row such as `get_setting` therefore lacks
      // both its state and its `key`, and the answer shows which of the two the command reads
      // first.
      const shell::CallAnswer answer = bare.call(row.name, shell::Json::object());
      EXPECT_FALSE(answer.ok) << row.name;
      // The expected error comes from the dispatcher's own helper. What is pinned here is which
      // state is named and for which command, not the wording, so a command bound to the wrong
      // state or name shows up as a different text.
      EXPECT_EQ(answer.value, command::errors::state_missing(row.state, row.name)) << row.name;
    }
    // Rows without a key stop here for the same reason: `list_sessions`, for example, finds its
    // DbState in this harness and would go on to read the database.
    if (!row.first_key.empty()) {
      // For a row with DbState, getting a key error from this call also proves that the state was
      // found. For a row with an empty state it is the only call made.
      const shell::CallAnswer answer = with_databases.call(row.name, shell::Json::object());
      EXPECT_FALSE(answer.ok) << row.name;
      // Only the first key a command reads is named, even when it needs several. `set_setting`
      // must complain about `key`, for instance, so changing the order in which a command reads
      // its arguments changes this answer and its row.
      EXPECT_EQ(answer.value, command::errors::missing_key(row.name, row.first_key)) << row.name;
    }
  }
  // Nothing is routed that the list above does not name.
  std::set<std::string> listed;
  // The set makes the lookups below independent of the order of the rows, which are grouped by
  // area and not sorted.
  for (const Routed& row : routed()) listed.insert(row.name);
  // This is the other direction: the loop above proved that each row is in the table, and this
  // proves that each command in the table has a row.
  for (const command::CommandSpec& command : table.commands()) EXPECT_TRUE(listed.contains(command.name)) << command.name;
  // After both directions the names are the same, so a difference in size can only come from a
  // name that stands in the table twice. With three listed names and one of them registered again,
  // the set has 3 entries and the table 4.
  EXPECT_EQ(listed.size(), table.commands().size());
}

}  // namespace
}  // namespace palisor
