/*
 * Feeds pairing events to the ceremony and carries out the actions it answers with.
 * handle_pairing_event advances the ceremony, then run_pairing_actions works through a queue of
 * helper lines, phone messages, status emits and the record store. The store's outcome goes back
 * into the ceremony as a further event, and the actions this yields join the same queue, so one
 * call can run from a verified commitment to the end of the ceremony. Status, window and store
 * each have their own mutex in bridge.pairing, held just long enough to read or change the value.
 */
#include "companion/pairing/pairing_driver.hpp"

#include "companion/ble_bridge_state.hpp"
#include "companion/bridge_driver.hpp"
#include "companion/pairing/pairing_ceremony.hpp"
#include "companion/pairing/record_waits.hpp"
#include "core/base64.hpp"
#include "core/logging.hpp"
#include "core/overloaded.hpp"

#include <deque>

namespace palisor::companion {
namespace {

namespace ev = pairing_event;
namespace act = pairing_action;

constexpr std::string_view kDriverStartPairingLine = R"({"type":"start_pairing"})";
constexpr std::string_view kCancelPairingLine = R"({"type":"cancel_pairing"})";

std::string_view status_kind_name(StatusKind kind) {
  switch (kind) {
    case StatusKind::Scanning: return "scanning";
    case StatusKind::Code: return "code";
    case StatusKind::Waiting: return "waiting";
    case StatusKind::Paired: return "paired";
    case StatusKind::Committed: return "committed";
    case StatusKind::Failed: return "failed";
    case StatusKind::Incomplete: return "incomplete";
  }
  // Reached only by a value outside the enumeration, since every enumerator returns above.
  return "scanning";
}

void emit_pairing_disconnected(const AppHandle& app) {
  OrderedJson payload;
  payload["connected"] = false;
  (void)app.emit("companion:connected", payload);
}

// Waits for the pairing record lock, stores the record on the vault lane and releases the lock as
// soon as the store has answered.
std::expected<void, std::string> store_record(const AppHandle& app, BleBridgeState& bridge, PairingRecord record) {
  // The record lock is taken before the lane's turn; if it is not given, its text is returned and
  // the store is not touched.
  auto permit = wait_for_record_lock(app.runtime());
  if (!permit) return std::unexpected(std::move(permit.error()));
  auto result = wait_store_record(app.runtime(), pairing_record_store(bridge), std::move(record));
  permit->release();
  return result;
}

// The record of a verified commitment, the pairing key in standard Base64.
PairingRecord record_of(const act::Persist& persist) {
  PairingRecord record;
  record.k_pair_b64 = base64::encode(persist.k_pair.view());
  record.pairing_id = persist.pairing_id;
  record.device_id = persist.device_id;
  record.device_name = persist.name;
  record.epoch = 0;
  // A fresh record starts unconfirmed at epoch 0, whatever an earlier record for the same phone
  // held.
  record.confirmed = false;
  return record;
}

// Blocks until the store has answered, then acknowledges to the phone or reports the failure to
// the ceremony. Follow-up actions go to the back of the queue, behind those already waiting there.
void persist_pairing(const AppHandle& app, BleBridgeState& bridge, act::Persist& persist,
                     std::deque<PairingAction>& queue) {
  const auto more = [&](std::vector<PairingAction> actions) {
    for (PairingAction& action : actions) queue.push_back(std::move(action));
  };
  auto stored = store_record(app, bridge, record_of(persist));
  // Wiped before the result is looked at, so both outcomes leave no key in the action. It must
  // stay after record_of, which has encoded the key by then.
  persist.k_pair.wipe();
  if (!stored) {
    logging::error(kBridgeTarget, "pairing: keyring save failed: {}", stored.error());
    more(advance_pairing_ceremony(bridge, app.runtime().clock(), ev::RecordStoreFailed{}));
    return;
  }
  // The acknowledgement goes out only once the record is stored, so the phone is not told of a
  // pairing that the desktop failed to keep.
  send_pair_msg(bridge, PairMessage{2, message::PairCommitAck{base64::encode(persist.commit_ack)}});
  send_pairing_helper_line(bridge, set_pin_command(PinnedDevice{persist.device_id, persist.name}));
  send_pairing_helper_line(bridge, std::string(kCancelPairingLine));
  // The previous phone's session keys and any pending handshake go with the new pairing.
  reset_companion_session(bridge);
  emit_pairing_disconnected(app);
  more(advance_pairing_ceremony(bridge, app.runtime().clock(), ev::RecordStored{}));
}

// Emits a phase that is already in the status record; it does not record one itself. The
// comparison is by phase content, and what goes out is the snapshot with its own revision and
// time.
void publish_if_current(const AppHandle& app, BleBridgeState& bridge, const StatusPhase& phase) {
  // Logged before the check below, so a failure leaves its trace even when a later status has
  // replaced it.
  if (phase.kind == StatusKind::Failed && phase.detail) {
    logging::warn(kBridgeTarget, "pairing failed: reason={} detail={}", phase.text, *phase.detail);
  }
  const PairingStatus snapshot = snapshot_pairing_status(bridge);
  // A status a later step has already replaced is never published late.
  if (!snapshot.phase || *snapshot.phase != phase) return;
  emit_pairing_status(app, snapshot);
}

}  // namespace

void handle_pairing_event(const AppHandle& app, PairingEvent event, std::optional<std::string_view> name) {
  auto bridge = app.try_state<BleBridgeState>();
  if (!bridge) {
    logging::error(kBridgeTarget, "pairing: BleBridgeState unavailable");
    return;
  }
  std::vector<PairingAction> actions = advance_pairing_ceremony(*bridge, app.runtime().clock(), std::move(event));
  if (actions.empty()) {
    if (name) logging::warn(kBridgeTarget, "{}: event rejected — ceremony not in an accepting state — ignored", *name);
  } else {
    run_pairing_actions(app, *bridge, std::move(actions));
  }
  // Read after the actions have run, because a Persist action can take the ceremony on to its end
  // inside run_pairing_actions.
  const PairingPhase phase = pairing_phase(*bridge);
  if (phase == PairingPhase::Committed || phase == PairingPhase::Failed) cancel_pairing_window(*bridge);
}

void run_pairing_actions(const AppHandle& app, BleBridgeState& bridge, std::vector<PairingAction> actions) {
  std::deque<PairingAction> queue;
  for (PairingAction& action : actions) queue.push_back(std::move(action));
  actions.clear();
  while (!queue.empty()) {
    // The action is moved out and popped before it is visited, so persist_pairing can append to
    // the queue while its own action is still in use.
    PairingAction action = std::move(queue.front());
    queue.pop_front();
    std::visit(Overloaded{
                   [&](act::SendPairInit& init) {
                     send_pair_msg(bridge, PairMessage{2, message::PairInit{base64::encode(init.desktop_pub), 2}});
                   },
                   [&](act::SetStatus& set) { publish_if_current(app, bridge, set.phase); },
                   [&](act::SendPairConfirm& confirm) {
                     send_pair_msg(bridge, PairMessage{2, message::PairConfirm{base64::encode(confirm.mac)}});
                   },
                   [&](act::SendPairCancel& cancel) {
                     send_pair_msg(bridge, PairMessage{2, message::PairCancel{cancel.timeout ? "timeout" : "cancelled"}});
                   },
                   [&](act::Persist& persist) { persist_pairing(app, bridge, persist, queue); },
                   [&](act::StopHelperPairing&) { send_pairing_helper_line(bridge, std::string(kCancelPairingLine)); },
                   [&](act::RestartHelperPairing&) { send_pairing_helper_line(bridge, std::string(kDriverStartPairingLine)); },
                   [&](act::Finish&) {},
               },
               action);
  }
}

// A Paired status with text "Ann", revision 7 and changed_at_ms 1000 gives revision 7,
// changed_at_ms 1000 and a phase object with phase "paired" and deviceName "Ann". A failure's
// detail is left out of the payload; it goes to the log alone.
OrderedJson pairing_status_payload(const PairingStatus& status) {
  OrderedJson payload;
  payload["revision"] = status.revision;
  payload["changed_at_ms"] = status.changed_at_ms;
  if (!status.phase) {
    payload["phase"] = nullptr;
    return payload;
  }
  OrderedJson phase;
  phase["phase"] = std::string(status_kind_name(status.phase->kind));
  switch (status.phase->kind) {
    case StatusKind::Code: phase["code"] = status.phase->text; break;
    case StatusKind::Paired:
    case StatusKind::Committed: phase["deviceName"] = status.phase->text; break;
    case StatusKind::Failed: phase["reason"] = status.phase->text; break;
    // Scanning, Waiting and Incomplete carry no text, so their object holds the phase name only.
    default: break;
  }
  payload["phase"] = std::move(phase);
  return payload;
}

void emit_pairing_status(const AppHandle& app, const PairingStatus& status) {
  if (auto emitted = app.emit("companion:pairing", pairing_status_payload(status)); !emitted) {
    logging::error(kBridgeTarget, "emit companion:pairing failed: {}", emitted.error());
  }
}

void set_pairing_phase(const AppHandle& app, BleBridgeState& bridge, std::optional<StatusPhase> phase,
                       std::optional<std::uint64_t> expected_revision) {
  PairingStatus copy;
  {
    std::lock_guard lock(bridge.pairing.status_mutex);
    // Compared under the same lock as the change, so no other holder of status_mutex can slip in
    // between. With an expected revision of 4 and a status at 5, nothing is recorded or emitted.
    if (expected_revision && *expected_revision != bridge.pairing.status.revision) return;
    record_pairing_status(bridge.pairing.status, std::move(phase), unix_now_ms(app.runtime().clock()));
    copy = bridge.pairing.status;
  }
  emit_pairing_status(app, copy);
}

void cancel_pairing_window(BleBridgeState& bridge) {
  clock::TimerHandle timer;
  {
    std::lock_guard lock(bridge.pairing.window_mutex);
    // The handle is swapped out under the lock and cancelled after it is released, so cancel never
    // runs with window_mutex held.
    timer = std::exchange(bridge.pairing.window, clock::TimerHandle{});
    // Raised even when no window is open. A timer of window 3 that is already delivering then
    // finds number 4 and counts as outdated.
    ++bridge.pairing.window_number;
  }
  (void)timer.cancel();
}

std::shared_ptr<PairingRecordStore> pairing_record_store(BleBridgeState& bridge) {
  {
    std::lock_guard lock(bridge.pairing.store_mutex);
    if (bridge.pairing.record_store) return bridge.pairing.record_store;
  }
  return std::make_shared<OsPairingStore>(process_pairing_entry());
}

void set_pairing_record_store(BleBridgeState& bridge, std::shared_ptr<PairingRecordStore> store) {
  std::lock_guard lock(bridge.pairing.store_mutex);
  bridge.pairing.record_store = std::move(store);
}

void send_pair_msg(BleBridgeState& bridge, PairMessage message) {
  auto line = build_pair_msg_command(std::move(message));
  if (!line) {
    logging::error(kBridgeTarget, "pairing: failed to build pair_msg: {}", line.error());
    // The message is dropped here; the caller gets no result and goes on with its next step.
    return;
  }
  send_pairing_helper_line(bridge, *line);
}

void send_pairing_helper_line(BleBridgeState& bridge, const std::string& line) {
  if (auto sent = send_driver_message(bridge, driver::Line{line}); !sent) {
    logging::error(kBridgeTarget, "pairing: helper send failed: {}", sent.error());
  }
}

std::optional<PairingEvent> phone_pairing_event(const CommandBody& body) {
  if (const auto* response = std::get_if<body::PairResponse>(&body)) {
    auto key = base64::decode(response->pub_key);
    // The length test has to come before std::copy, which checks no bounds. Text that is not
    // Base64, or a key of 31 bytes, makes no event, so the ceremony does not move.
    if (!key || key->size() != 32) return std::nullopt;
    ev::PhoneResponse event;
    std::copy(key->begin(), key->end(), event.phone_key.begin());
    return event;
  }
  if (const auto* commit = std::get_if<body::PairCommit>(&body)) {
    auto mac = base64::decode(commit->mac);
    if (!mac || mac->size() != 16) return std::nullopt;
    ev::PhoneCommit event;
    std::copy(mac->begin(), mac->end(), event.mac.begin());
    return event;
  }
  if (const auto* cancel = std::get_if<body::PairCancel>(&body)) {
    if (cancel->reason == "already_paired") return ev::PhoneAlreadyPaired{};
    // Every other reason, "timeout" or an unknown one included, becomes a cancel with by_user
    // false, which marks it as not coming from the desktop's user.
    return ev::Cancel{false};
  }
  return std::nullopt;
}

}  // namespace palisor::companion
