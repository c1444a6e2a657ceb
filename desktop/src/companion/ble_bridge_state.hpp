// BleBridgeState: the managed state of the companion bridge. Each part sits behind its own lock;
// the parts join as the bridge is built. Registered at start-up, shared by every thread.
#pragma once

#include "companion/bundle_channel.hpp"
#include "companion/checkout/landed_inbox.hpp"
#include "companion/driver_supervisor.hpp"
#include "companion/link_status.hpp"
#include "companion/session/session_slots.hpp"
#include "companion/session_keys.hpp"
#include "companion/sleep_guard_state.hpp"
#include "companion/pairing/pairing_state.hpp"
#include "core/channel.hpp"
#include "core/child_log_rate.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace palisor {

// The open live session, as the companion commands keep it.
struct LiveSessionRecord {
  std::optional<std::string> token;                 // absent while no live session is open
  std::optional<std::uint32_t> mts_prompt_interval;  // the interval a momentary-time prompt waits on
  std::uint64_t last_accepted_seq = 0;              // "seq" of the last phone command accepted
};

struct BleBridgeState {
  static constexpr std::string_view state_name = "BleBridgeState";

  std::mutex live_session_mutex;
  LiveSessionRecord live_session;

  // The revision of the last stamped state message; only build_state_message reads or changes it.
  std::mutex state_revision_mutex;
  std::uint64_t state_revision = 0;

  // The command channel of the bridge's supervisor while a bridge runs: posts the supervisor's
  // shutdown request and answers whether the send went through. Empty while no bridge runs.
  std::mutex command_channel_mutex;
  std::function<bool()> post_shutdown;
  // Closes (every sender gone) once that supervisor has ended and reaped its helper: the exit
  // path takes it, posts the shutdown and waits on it. Behind command_channel_mutex.
  std::optional<Channel<std::monostate>::Receiver> supervisor_ended;

  // The driver slot: the sender into the helper supervisor's inbox while the supervisor runs.
  std::mutex driver_mutex;
  std::optional<Channel<companion::DriverMessage>::Sender> driver;

  // The helper input slot: the sender into the current helper's command-line channel. Taken
  // after link_mutex where both are held.
  std::mutex helper_input_mutex;
  std::optional<Channel<std::string>::Sender> helper_input;

  // The rate of the helper's records in the log (its standard-error lines, its "log" and
  // "error" events), shared by every helper instance of this bridge.
  std::shared_ptr<ChildLogRate> helper_log_rate = std::make_shared<ChildLogRate>();

  // Advanced by every session reset; work started under an older value is stale.
  std::atomic<std::uint64_t> pairing_generation{0};

  // The helper link record. Its lock comes before the helper input slot's and the session's.
  std::mutex link_mutex;
  companion::CompanionLinkStatus link;

  // The phone's announced capabilities; none until it reports them.
  std::mutex capabilities_mutex;
  std::optional<std::vector<std::string>> phone_capabilities;

  // The phones the helper lists as paired.
  std::mutex paired_devices_mutex;
  std::vector<companion::PairedDevice> paired_devices;

  // The session handshake: the established session keys and a pending handshake. Taken before
  // the driver slot's lock where both are held (sealing posts its line under it).
  std::mutex handshake_mutex;
  companion::HandshakeState handshake;

  // The keep-awake guard of a live session: none until a session takes it.
  std::mutex sleep_guard_mutex;
  companion::SleepGuardState sleep_guard = companion::SleepGuardState::None;

  // Live session slots (companion/session): each alone behind its lock, taken after
  // live_session_mutex where both are held. The four texts are what the handshake replays.
  std::mutex open_manifest_mutex;
  std::optional<std::string> open_manifest;  // as written, before the observer-role override
  std::mutex last_state_mutex;
  std::optional<std::string> last_state;
  std::mutex queued_state_mutex;
  std::optional<std::string> queued_state;  // the last voice status
  std::mutex ended_state_mutex;
  std::optional<std::string> ended_state;  // the final state of the last closed session
  std::unique_ptr<power::SleepInhibition> sleep_inhibition;  // behind sleep_guard_mutex; set while held
  std::mutex expected_clip_mutex;
  std::optional<companion::ExpectedClip> expected_clip;
  std::mutex pending_acks_mutex;
  companion::PendingAcks pending_acks;
  std::mutex hello_mismatch_mutex;
  companion::HelloMismatch hello_mismatch;
  companion::SessionPorts session_ports;
  // The pairing ceremony, its published status and the pairing window's timer.
  companion::PairingState pairing;

  // Bundle transfer: the bundle channel (its sending end, the receiver's handler, the worker).
  companion::BundleChannelSlot bundle_channel;

  // Checkouts: the landed inbox as the reconcile task sees it; set once at start-up, before the
  // bridge runs (empty in tests that do not set it: no data folder for the reconcile task).
  companion::LandedInbox landed_inbox;
};

}  // namespace palisor
