// The one place where the modules' command lists are gathered into the program's table.
#include "app/program_command_table.hpp"

#include "app/log_commands.hpp"
#include "app/system_info.hpp"
#include "app_exit/commands.hpp"
#include "backup/commands.hpp"
#include "checkouts/commands.hpp"
#include "companion/status_command.hpp"
#include "companion/session/session_commands.hpp"
#include "db/data_commands.hpp"
#include "db/settings_commands.hpp"
#include "export/export_save.hpp"
#include "export/figure_export.hpp"
#include "export/raw_data_commands.hpp"
#include "fba_claims/commands.hpp"
#include "groups/commands.hpp"
#include "figures/commands.hpp"
#include "indirect_abc/commands.hpp"
#include "interventions/commands.hpp"
#include "interviews/commands.hpp"
#include "launch_gate/commands.hpp"
#include "menu/commands.hpp"
#include "models/commands.hpp"
#include "orchestration/commands.hpp"
#include "prompts/commands.hpp"
#include "prompts/prompt_commands.hpp"
#include "restore/commands.hpp"
#include "rooms/commands.hpp"
#include "planned_observations/commands.hpp"
#include "portraits/commands.hpp"
#include "serving_request/commands.hpp"
#include "sidecar/control_commands.hpp"
#include "sidecar/generation_commands.hpp"
#include "sidecar/model_removal.hpp"
#include "sidecar/status_commands.hpp"
#include "snapshots/snapshot_commands.hpp"
#include "sessions/commands.hpp"
#include "snapshots/status_commands.hpp"
#include "startup/commands.hpp"
#include "student_definitions/commands.hpp"
#include "students/commands.hpp"
#include "voice/voice_model_commands.hpp"
#include "voice/commands.hpp"
#include "updater/commands.hpp"
#include "companion/pairing/pairing_commands.hpp"
#include "companion/vault_lane.hpp"
#include "voice/dictation_commands.hpp"
#include "voice/voice_clip_commands.hpp"
#include "companion/checkout/simulation_commands.hpp"
#include "companion/checkout/checkout_commands.hpp"
#include "bundle_transfer/retention_commands.hpp"
#include "bundle_transfer/landed_reads.hpp"
#include "bundle_transfer/ack_command.hpp"

namespace palisor {

CommandTable program_command_table() {
  std::vector<command::CommandSpec> all;
  // Takes the list by value, so a module's temporary result moves in and its entries can be moved
  // on one by one; their order within the list is kept.
  auto add = [&all](std::vector<command::CommandSpec> list) {
    for (auto& entry : list) all.push_back(std::move(entry));
  };
  // The order of these calls becomes the table's order, which the command reference follows;
  // lookup goes by name and does not depend on it.
  add(serving_request_commands());
  add(db::settings_commands());
  add(startup::startup_commands());
  add(exports::raw_data_commands());
  add(db::data_commands());
  add(snapshots::status_commands());
  // Called without an argument, so its commands work on the real file system and the process
  // environment; its three entries land side by side, log_file_path first and read_recent_logs
  // last.
  add(log_commands());
  add(system_info_commands());
  add(launch_gate::launch_gate_commands());
  add(prompts::prompts_commands());
  add(backup::backup_commands());
  add(snapshots::snapshot_commands());
  add(restore::restore_commands());
  add(sessions::session_commands());
  add(interventions::intervention_commands());
  add(planned_observations::planned_observation_commands());
  add(checkouts::checkout_commands());
  add(students::student_commands());
  add(groups::group_commands());
  add(rooms::room_commands());
  add(student_definitions::student_definition_commands());
  add(fba_claims::fba_claim_commands());
  add(interviews::interview_commands());
  add(figures::figure_commands());
  add(portraits::portrait_commands());
  add(indirect_abc::indirect_abc_commands());
  add(models::model_commands());
  add(orchestration::orchestration_commands());
  add(sidecar::sidecar_commands());
  add(exports::export_save_commands());
  add(app_exit::app_exit_commands());
  add(voice::voice_model_commands());
  add(exports::figure_export_commands());
  add(voice::voice_commands());
  add(prompts::prompt_commands());
  add(sidecar::generation_commands());
  add(updater::updater_commands());
  add(sidecar::sidecar_status_commands());
  add(sidecar::model_removal_commands());
  add(menu::menu_commands());
  add(companion::companion_status_commands());
  add(companion::session_commands());
  add(companion::pairing_commands());
  add(voice::dictation_commands());
  add(voice::voice_clip_commands());
  add(companion::simulation_commands());
  add(companion::checkout_wait_commands());
  add(bundle_transfer::retention_commands());
  add(bundle_transfer::landed_read_commands());
  add(bundle_transfer::ack_commands());
  // Has to stay after the last add and before the move below: a list added later would not be in
  // the vector it is given, and after the move the vector no longer holds the commands.
  companion::answer_keyring_waits_at_end(all);
  // A name declared by two modules shows up only here, as the constructor's std::logic_error: a
  // second "log_file_path" from another list would stop the table from being built.
  return CommandTable(std::move(all));
}

}  // namespace palisor
