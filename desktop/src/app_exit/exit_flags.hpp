// ExitFlags: the process-wide values of exit coordination, all zero or false at program start:
// whether the exit coordinator runs, the sequence number of the latest exit request sent to the
// page, the highest one the page acknowledged (only ever raised) and how far the children's
// shutdown has come. Sequentially consistent atomics, no lock; any thread.
#pragma once

#include "core/channel.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <variant>

namespace palisor::app_exit {

struct ExitFlags {
  std::atomic<bool> exit_in_progress{false};
  std::atomic<std::uint64_t> exit_request_counter{0};
  std::atomic<std::uint64_t> acknowledged_exit_request{0};
  std::atomic<bool> children_stopped{false};   // the children's shutdown has begun
  std::atomic<bool> children_finished{false};  // ... and has been waited for
  // The end of the bridge's supervisor, taken when its shutdown request went through.
  std::mutex bridge_mutex;
  std::optional<Channel<std::monostate>::Receiver> bridge_ended;
  // The program a restart starts in place of this one: set by an installed update.
  std::mutex restart_mutex;
  std::optional<std::filesystem::path> restart_program;
};

// The program's one set of flags; tests pass their own to the operations.
inline ExitFlags& process_exit_flags() {
  static ExitFlags flags;
  return flags;
}

}  // namespace palisor::app_exit
