// RecoveryState: what a failed launch keeps for the recovery window and its commands: the data
// folder, the instance lock and the current start-up failure behind one lock, and the flags of the
// restore. Registered only when a start fails; read from command threads: the failure and the lock
// only under the state's lock, the two flags without one.
#pragma once

#include "core/poisonable.hpp"
#include "db/state.hpp"
#include "startup/startup_failure.hpp"
#include "startup/startup_ports.hpp"

#include <atomic>
#include <filesystem>
#include <optional>
#include <string_view>

namespace palisor::startup {

class RecoveryState {
 public:
  static constexpr std::string_view state_name = "RecoveryState";

  // What the state's lock guards.
  struct Held {
    db::InstanceLockHandle instance_lock;  // empty when the launch took none
    StartupFailure failure;
  };

  // restore_may_help starts from the failure, restore_running false. `ports` are those of the
  // launch, which a restore from the window uses to open the database; without them it refuses.
  RecoveryState(std::filesystem::path data_dir, StartupFailure failure, db::InstanceLockHandle instance_lock,
                std::optional<StartupPorts> ports = std::nullopt)
      : restore_may_help(restore_may_help_for(failure)),
        data_dir_(std::move(data_dir)),
        ports_(std::move(ports)),
        held_(Held{std::move(instance_lock), std::move(failure)}) {}
  RecoveryState(const RecoveryState&) = delete;
  RecoveryState& operator=(const RecoveryState&) = delete;

  // The data folder the launch used; empty when it was not resolved.
  const std::filesystem::path& data_dir() const { return data_dir_; }
  // The launch's ports, when the launch handed them over.
  const std::optional<StartupPorts>& ports() const { return ports_; }
  // The instance lock and the current failure, behind the state's lock.
  Poisonable<Held>& held() { return held_; }

  std::atomic<bool> restore_may_help;
  std::atomic<bool> restore_running{false};

 private:
  const std::filesystem::path data_dir_;
  const std::optional<StartupPorts> ports_;
  Poisonable<Held> held_;
};

}  // namespace palisor::startup
