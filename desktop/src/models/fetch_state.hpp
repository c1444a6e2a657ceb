// The transfer state of tuned-model files (adapter files and prompt packs) put into the adapters
// folder. Both objects are registered at start-up; the readiness reads them and never writes.
// Every cell is safe from any thread.
#pragma once

#include "core/poisonable.hpp"
#include "core/turn_queue.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace palisor::models {

struct AdapterFetchState {
  static constexpr std::string_view state_name = "AdapterFetchState";

  std::atomic<bool> fetch_active{false};             // a transfer of adapter files is running
  std::atomic<std::uint64_t> downloaded_bytes{0};    // bytes of the file in flight
  // Held while adapter files are put in place.
  const std::shared_ptr<TurnQueue> fetch_lock = TurnQueue::make();
  std::atomic<std::uint64_t> completed_bytes{0};     // bytes of the transfer already finished
  std::atomic<std::uint64_t> total_bytes{0};         // size of the whole transfer
  Poisonable<std::optional<std::string>> last_error; // text of the last failed transfer
};

struct PackFetchState {
  static constexpr std::string_view state_name = "PackFetchState";

  std::atomic<bool> fetch_active{false};              // a prompt-pack transfer is running
  Poisonable<std::optional<std::string>> last_error;  // text of the last failed transfer
};

}  // namespace palisor::models
