/*
 * Answers a phone's hello and turns its confirmation into a live session. A hello is checked
 * against the stored pairing record, the raised epoch is saved, the ack is sent, and the
 * transcript and key wait as the pending handshake. A confirm with the right MAC turns that
 * pending handshake into session keys, after which the stored session messages are resent sealed,
 * the pairing is marked confirmed and the front end is told. The two halves share only the pending
 * slot under the handshake lock, and the pairing record is read and written under the record lock.
 */
#include "companion/session/handshake.hpp"

#include "companion/ble_bridge_state.hpp"
#include "companion/bridge_driver.hpp"
#include "companion/driver_supervisor.hpp"
#include "companion/protocol/desktop_messages.hpp"
#include "companion/protocol/manifest.hpp"
#include "companion/sealed_send.hpp"
#include "companion/session/live_session.hpp"
#include "companion/pairing/pairing_driver.hpp"
#include "companion/pairing/pairing_store_context.hpp"
#include "companion/pairing/record_waits.hpp"
#include "companion_crypto/session_frame.hpp"
#include "core/base64.hpp"
#include "core/logging.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <utility>

namespace palisor::companion {
namespace {

namespace labels = companion_crypto::labels;

// Sent when there is neither an open manifest nor a stored ended state, so the phone still hears
// that nothing is running.
constexpr std::string_view kSessionAbsent = R"({"session_absent":true,"state":"ended","v":2})";

// Appends the eight bytes highest first: 258 becomes six zero bytes, then 1 and 2.
void push_u64(std::vector<std::uint8_t>& out, std::uint64_t value) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

void emit_connected(const AppHandle& app, bool connected) {
  OrderedJson payload;
  payload["connected"] = connected;
  (void)app.emit("companion:connected", payload);
}

// The lock covers just the read, so the answer can be out of date once returned;
// announce_connected_if_current asks again for that reason.
bool session_established(BleBridgeState& bridge) {
  std::lock_guard lock(bridge.handshake_mutex);
  return bridge.handshake.session_established();
}

struct ReplayLine {
  std::string_view type;
  std::string text;
};

// What a new session must tell the phone: the open live session, or how the last one ended.
std::vector<ReplayLine> replay_list(BleBridgeState& bridge) {
  auto manifest = copy_slot(bridge.open_manifest_mutex, bridge.open_manifest);
  auto last = copy_slot(bridge.last_state_mutex, bridge.last_state);
  auto queued = copy_slot(bridge.queued_state_mutex, bridge.queued_state);
  auto ended = copy_slot(bridge.ended_state_mutex, bridge.ended_state);
  std::vector<ReplayLine> lines;
  // The manifest decides which messages count: without one, the last and queued states are left
  // out and a single ended or absent state goes out.
  if (!manifest) {
    lines.push_back({"update_state", ended ? std::move(*ended) : std::string(kSessionAbsent)});
    return lines;
  }
  // Comes first because the states after it belong to the session it opens.
  lines.push_back({"open_session", apply_observer_role(std::move(*manifest), observer_role_override())});
  if (last) lines.push_back({"update_state", std::move(*last)});
  if (queued) lines.push_back({"update_state_queued", std::move(*queued)});
  return lines;
}

void count_mismatch(const AppHandle& app, BleBridgeState& bridge, std::uint64_t revision) {
  // Carries the decision out of the locked block, so the phase is published with the mismatch lock
  // released.
  bool publish = false;
  {
    std::lock_guard lock(bridge.hello_mismatch_mutex);
    HelloMismatch& mismatch = bridge.hello_mismatch;
    // The count stops at 255. With the latch at 3, two mismatched hellos are merely counted, the
    // third publishes, and later ones stay silent until a confirmed handshake resets both fields.
    if (mismatch.count < 255) ++mismatch.count;
    if (mismatch.count >= kHelloMismatchLatch && !mismatch.latched) {
      mismatch.latched = true;
      publish = true;
    }
  }
  if (publish) set_pairing_phase(app, bridge, StatusPhase::incomplete(), revision);
}

void send_hello_ack(BleBridgeState& bridge, const HelloAck& ack) {
  message::HelloAck reply;
  reply.nonce = base64::encode(std::span<const std::uint8_t>(ack.desktop_nonce));
  reply.epoch = ack.epoch;
  // Left out without a live session; the MAC covers that absence through its flag byte.
  if (ack.has_last_seq) reply.last_seq_applied = ack.last_seq_applied;
  reply.mac = base64::encode(std::span<const std::uint8_t>(ack.mac));
  auto line = build_pair_msg_command(PairMessage{2, std::move(reply)});
  if (!line) {
    logging::error(kBridgeTarget, "handshake: failed to build hello_ack pair_msg: {}", line.error());
    return;
  }
  // Goes out unsealed, since this handshake's session keys are derived only when the confirm
  // arrives.
  if (auto sent = send_driver_message(bridge, driver::Line{std::move(*line)}); !sent) {
    logging::error(kBridgeTarget, "handshake: helper send failed: {}", sent.error());
  }
}

// A phase published here is dropped when the pairing status has moved past the context's revision.
void promote_pairing(const PairingStoreContext& context) {
  // Keeps the record lock over load, change and store, so a hello raising the epoch cannot have
  // its save overwritten by an older copy.
  auto held = wait_for_record_lock(context.app.runtime());
  if (!held) return;
  auto loaded = wait_load_record(context.app.runtime(), context.store);
  if (!loaded) {
    logging::error(kBridgeTarget, "handshake: pairing record unreadable at promotion: {}", loaded.error());
    return;
  }
  // Reconnects of an already confirmed pairing end here, with no write and no phase change.
  if (!*loaded || (*loaded)->confirmed) return;
  PairingRecord record = std::move(**loaded);
  record.confirmed = true;
  if (auto saved = wait_store_record(context.app.runtime(), context.store, record); !saved) {
    logging::error(kBridgeTarget, "handshake: pairing confirmation persist failed: {}", saved.error());
    return;
  }
  // Published only after the store succeeded, so the status does not run ahead of the saved
  // record.
  set_pairing_phase(context.app, *context.bridge, StatusPhase::paired(record.device_name), context.revision);
}

}  // namespace

HandshakeTranscript handshake_transcript(std::span<const std::uint8_t, kHandshakeNonceBytes> desktop_nonce,
                                         std::span<const std::uint8_t, kHandshakeNonceBytes> phone_nonce,
                                         std::uint64_t epoch) {
  std::vector<std::uint8_t> bytes(labels::kHandshakeTranscript.begin(), labels::kHandshakeTranscript.end());
  std::vector<std::uint8_t> epoch_bytes;
  push_u64(epoch_bytes, epoch);
  // Parts of 16 and 8 bytes are far below the length limit.
  (void)companion_crypto::push_length_prefixed(bytes, desktop_nonce);
  (void)companion_crypto::push_length_prefixed(bytes, phone_nonce);
  (void)companion_crypto::push_length_prefixed(bytes, epoch_bytes);
  HandshakeTranscript transcript{};
  // The parts with their lengths take 18 + 18 + 10 = 46 bytes, which leaves 8 of the 54 for the
  // label. The copy has no bounds check, so a change to the label or a part must change
  // kHandshakeTranscriptBytes too.
  std::copy(bytes.begin(), bytes.end(), transcript.begin());
  return transcript;
}

std::optional<HelloAck> build_hello_ack(const PairingRecord& record, std::string_view pairing_id,
                                        std::span<const std::uint8_t, kHandshakeNonceBytes> phone_nonce,
                                        std::span<const std::uint8_t, kHandshakeNonceBytes> desktop_nonce,
                                        bool has_live_session, std::uint64_t last_seq_applied) {
  // A foreign pairing id and an unusable key both give nothing; handle_hello compares the ids
  // again to tell them apart.
  if (pairing_id != record.pairing_id) return std::nullopt;
  auto key = base64::decode(record.k_pair_b64);
  if (!key || key->size() != 32) {
    // A key of the wrong length is still secret material, so it is wiped as well.
    if (key) OPENSSL_cleanse(key->data(), key->size());
    return std::nullopt;
  }
  HelloAck ack;
  ack.k_pair.assign(std::span<const std::uint8_t, 32>(key->data(), 32));
  // Freeing a vector does not clear its memory, so the decoded copy is wiped once `k_pair` holds
  // the key.
  OPENSSL_cleanse(key->data(), key->size());
  std::copy(desktop_nonce.begin(), desktop_nonce.end(), ack.desktop_nonce.begin());
  // Only computed here; the record is const and the caller must save the new epoch before sending
  // the reply.
  ack.epoch = record.epoch + 1;
  ack.transcript = handshake_transcript(desktop_nonce, phone_nonce, ack.epoch);
  ack.has_last_seq = has_live_session;
  ack.last_seq_applied = has_live_session ? last_seq_applied : 0;
  // The MAC covers 54 + 1 + 8 = 63 bytes: transcript, live flag, sequence number. Without a live
  // session the last nine are zero, so "no session" and "session at sequence 0" still give
  // different input.
  std::vector<std::uint8_t> covered(ack.transcript.begin(), ack.transcript.end());
  covered.push_back(has_live_session ? 1 : 0);
  push_u64(covered, ack.last_seq_applied);
  ack.mac = companion_crypto::session_mac_with_label(ack.k_pair.view(), labels::kHandshakeAck, covered);
  return ack;
}

void handle_hello(const AppHandle& app, std::string_view pairing_id, std::span<const std::uint8_t> phone_nonce) {
  auto bridge = app.try_state<BleBridgeState>();
  if (!bridge) {
    logging::error(kBridgeTarget, "handshake: BleBridgeState unavailable");
    return;
  }
  const PairingStoreContext context = new_pairing_store_context(app, bridge);
  // Held until the function returns. Two hellos therefore cannot both read epoch 7 and both answer
  // with 8.
  auto held = wait_for_record_lock(app.runtime());
  if (!held) return;
  auto loaded = wait_load_record(app.runtime(), context.store);
  if (!loaded) {
    logging::error(kBridgeTarget, "handshake: keyring load failed: {}", loaded.error());
    return;
  }
  if (!*loaded) return;
  PairingRecord record = std::move(**loaded);
  bool live = false;
  std::uint64_t last_seq = 0;
  {
    // One lock for both reads, so the sequence number belongs to the session whose token was seen.
    std::lock_guard lock(bridge->live_session_mutex);
    live = bridge->live_session.token.has_value();
    last_seq = bridge->live_session.last_accepted_seq;
  }
  std::array<std::uint8_t, kHandshakeNonceBytes> desktop_nonce{};
  if (RAND_bytes(desktop_nonce.data(), static_cast<int>(desktop_nonce.size())) != 1) {
    logging::error(kBridgeTarget, "handshake: no random bytes for the desktop nonce — dropped");
    return;
  }
  // The fixed-size span takes 16 bytes without looking at the length of `phone_nonce`, hence the
  // caller's duty to pass exactly that many.
  auto ack = build_hello_ack(record, pairing_id, std::span<const std::uint8_t, kHandshakeNonceBytes>(phone_nonce.data(), kHandshakeNonceBytes),
                             desktop_nonce, live, last_seq);
  if (!ack) {
    // Only a foreign id counts as a mismatch; an undecodable stored key is no sign of another
    // pairing.
    if (pairing_id != record.pairing_id) count_mismatch(app, *bridge, context.revision);
    return;
  }
  // The new epoch is saved before the answer goes out, so no two sessions ever share keys.
  record.epoch = ack->epoch;
  if (auto saved = wait_store_record(app.runtime(), context.store, record); !saved) {
    logging::error(kBridgeTarget, "handshake: keyring save failed: {} — dropping handshake (no ack sent)", saved.error());
    return;
  }
  send_hello_ack(*bridge, *ack);
  std::lock_guard lock(bridge->handshake_mutex);
  // Replaces an earlier unconfirmed handshake, so a confirm for the older ack no longer matches.
  // An established session keeps its keys until the confirm succeeds.
  PendingHandshake pending;
  pending.transcript.assign(ack->transcript);
  pending.k_pair = std::move(ack->k_pair);
  pending.epoch = ack->epoch;
  bridge->handshake.pending = std::move(pending);
}

void handle_hello_confirm(const AppHandle& app, std::span<const std::uint8_t> mac) {
  auto bridge = app.try_state<BleBridgeState>();
  if (!bridge) {
    logging::error(kBridgeTarget, "handshake: BleBridgeState unavailable");
    return;
  }
  const PairingStoreContext context = new_pairing_store_context(app, bridge);
  {
    std::lock_guard lock(bridge->handshake_mutex);
    auto& pending = bridge->handshake.pending;
    if (!pending) return;
    const auto transcript = pending->transcript.view();
    const companion_crypto::Mac16 expected =
        companion_crypto::session_mac_with_label(pending->k_pair.view(), labels::kHandshakeConfirm, transcript);
    // The length is compared first because CRYPTO_memcmp reads the full expected size from both
    // sides; its running time does not depend on where the bytes differ. A mismatch leaves the
    // pending handshake and any established keys untouched.
    if (mac.size() != expected.size() || CRYPTO_memcmp(mac.data(), expected.data(), expected.size()) != 0) return;
    const auto state = companion_crypto::companion_hkdf_extract(pending->k_pair.view());
    SessionKeys keys;
    // Separate labels give each direction its own key, and the transcript ties both to this
    // handshake's nonces and epoch.
    keys.d2p_key = companion_crypto::expand_labelled_key(state, labels::kSessionDesktopToPhone, transcript);
    keys.p2d_key = companion_crypto::expand_labelled_key(state, labels::kSessionPhoneToDesktop, transcript);
    keys.epoch = pending->epoch;
    // The old keys are wiped as the new ones replace them; the pending handshake goes.
    bridge->handshake.establish(std::move(keys));
  }
  {
    std::lock_guard lock(bridge->hello_mismatch_mutex);
    // Clears the latch along with the count, so a later run of foreign hellos can be reported
    // again.
    bridge->hello_mismatch = HelloMismatch{};
  }
  // Runs after the handshake lock is released, because sealing each line takes that lock itself.
  const std::vector<ReplayLine> lines = replay_list(*bridge);
  std::size_t sent = 0;
  for (const ReplayLine& line : lines) {
    if (auto done = send_sealed_helper_command(*bridge, line.type, line.text); !done) {
      logging::error(kBridgeTarget, "reconnect resend: {} — dropping remaining resend message(s)", done.error());
      // Stopping at the first failure means the phone never gets a state whose open_session was
      // not posted.
      break;
    }
    ++sent;
  }
  if (sent == lines.size()) logging::info(kBridgeTarget, "phone reconnected — resent {} message(s)", sent);
  // Read before the promotion, which may wait for the credential store; a reset during that wait
  // changes the generation and the announcement is dropped.
  const std::uint64_t generation = bridge->pairing_generation.load();
  promote_pairing(context);
  announce_connected_if_current(*bridge, generation, app);
}

void announce_connected_if_current(BleBridgeState& bridge, std::uint64_t generation, const AppHandle& app) {
  if (bridge.pairing_generation.load() != generation) return;
  if (!session_established(bridge)) return;
  emit_connected(app, true);
  // Checks again because a reset can fall between the first check and the event. In that case the
  // front end gets true and then a second event with the current state, so the last one it hears
  // is not a stale true.
  if (bridge.pairing_generation.load() == generation && session_established(bridge)) return;
  emit_connected(app, session_established(bridge));
}

}  // namespace palisor::companion
