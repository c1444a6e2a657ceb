// The pairing scan: an actively scanning watcher whose handler passes the addresses of matching
// advertisements (local name "Palisor" or the companion's service UUID) to the task; an address
// still waiting in the queue is not queued again, and at most kScanAddressLimit wait at a time,
// so a device whose lookup failed is looked up again when it next advertises. The task looks each
// address up (bounded wait) and reports the first device that is not excluded, or TimedOut after
// the 120-second window. An aborted scan stops its watcher and reports nothing.
#pragma once

#include "engine/messages.hpp"
#include "platform/await_bounded.hpp"
#include "platform/platform.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <set>
#include <string>

namespace palisor::ble_helper::engine {

inline constexpr std::string_view kCompanionName = "Palisor";
inline constexpr std::string_view kCompanionServiceUuid = "8e7f1a2b-3c4d-5e6f-7a8b-9c0d1e2f3a4b";
inline constexpr clock::Duration kScanWindow = std::chrono::seconds(120);
inline constexpr std::size_t kScanAddressLimit = 256;

// Whether an advertisement marks the phone companion (name or service UUID).
bool matches_companion(const ble::Advertisement& advert);

struct ScanInputs {
  ble::Platform& platform;
  ble::WaitContext wait;
  std::set<std::string> forgotten;
  std::uint64_t generation = 0;
  rt::Sender<EngineEvent> engine_events;
};

asio::awaitable<void> scan_for_candidate(ScanInputs inputs);

// Unpairs one device; answers the failure's text, or nothing on success.
asio::awaitable<std::optional<std::string>> unpair_device(ble::Platform& platform, ble::WaitContext wait,
                                                          std::string device_id);

struct UnpairResult {
  std::string device_id;
  std::optional<std::string> reason;
};

// The unpair task: unpairs, posts UnpairFinished with its generation, and ends with the result.
asio::awaitable<UnpairResult> run_unpair_task(ble::Platform& platform, ble::WaitContext wait, std::string device_id,
                                              rt::Sender<EngineEvent> engine_events, std::uint64_t generation);

}  // namespace palisor::ble_helper::engine
