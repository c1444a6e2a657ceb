/*
 * Checks one sealed clip against the live session, opens it and emits its bytes to the front end.
 * The token and the expected clip are copied under their locks, the slow work (loading the pairing
 * key, deriving the clip key, opening the envelope) runs with neither held, and both slots are
 * compared again before the clip is taken. A failure on the way is logged and drops the clip
 * without clearing the expected slot.
 */
#include "companion/session/voice_clip.hpp"

#include "companion/ble_bridge_state.hpp"
#include "companion/driver_supervisor.hpp"
#include "companion/pairing/pairing_driver.hpp"
#include "companion/pairing/record_waits.hpp"
#include "companion_crypto/companion_kdf.hpp"
#include "companion_crypto/session_frame.hpp"
#include "core/base64.hpp"
#include "core/logging.hpp"

#include <openssl/crypto.h>

#include <limits>

namespace palisor::companion {
namespace {

namespace crypto = companion_crypto;

constexpr std::uint8_t kClipPlane = 3;

// The fallback to "clip_id" happens only when "clip_id_hash" is missing altogether: a hash of
// 4294967296, one above the u32 range, gives nothing even if a good "clip_id" stands beside it.
std::optional<std::uint32_t> clip_id_of(const Json& event) {
  auto found = event.find("clip_id_hash");
  if (found == event.end()) found = event.find("clip_id");
  if (found == event.end()) return std::nullopt;
  if (found->is_number_unsigned() && found->get<std::uint64_t>() <= std::numeric_limits<std::uint32_t>::max()) {
    return static_cast<std::uint32_t>(found->get<std::uint64_t>());
  }
  // The replace handler keeps dump from throwing when the value holds bytes that are not UTF-8.
  logging::warn(kBridgeTarget, "l2cap_audio clip id present but not a u32; treating as absent: {}",
                found->dump(-1, ' ', false, Json::error_handler_t::replace));
  return std::nullopt;
}

std::optional<std::uint64_t> clip_unsigned_member(const Json& event, const char* key) {
  const auto found = event.find(key);
  if (found == event.end() || !found->is_number_unsigned()) return std::nullopt;
  return found->get<std::uint64_t>();
}

void reject(std::string_view reason) { logging::warn(kBridgeTarget, "voice clip rejected: {}", reason); }

// The usable pairing key: a stored record whose key decodes to exactly 32 bytes.
std::optional<crypto::Key32> pairing_key(const AppHandle& app, BleBridgeState& bridge) {
  // A failed load, no record, bad base64 and a wrong length all end as nothing, which
  // accept_voice_clip reports as NoPairing.
  auto loaded = wait_load_record(app.runtime(), pairing_record_store(bridge));
  if (!loaded || !*loaded) return std::nullopt;
  auto bytes = base64::decode((*loaded)->k_pair_b64);
  if (!bytes) return std::nullopt;
  std::optional<crypto::Key32> key;
  if (bytes->size() == 32) key.emplace(std::span<const std::uint8_t, 32>(bytes->data(), 32));
  // Wipes the decoded bytes whatever their length, after the key has been built from them.
  OPENSSL_cleanse(bytes->data(), bytes->size());
  return key;
}

}  // namespace

void accept_voice_clip(const AppHandle& app, const Json& event) {
  const std::optional<std::uint32_t> event_clip = clip_id_of(event);
  const auto data_member = event.find("data");
  const std::string data =
      data_member != event.end() && data_member->is_string() ? data_member->get<std::string>() : std::string();
  // Used for the log line only; the clip's real length comes from the decoded data.
  const std::uint64_t byte_count = clip_unsigned_member(event, "byte_count").value_or(0);
  const std::optional<std::uint64_t> gatt_ms = clip_unsigned_member(event, "gatt_ms");
  logging::info(kBridgeTarget, "l2cap_audio received: clip_id={} byte_count={} b64_len={} gatt_ms={}",
                debug_number(event_clip), byte_count, data.size(), debug_number(gatt_ms));
  if (data.empty()) {
    logging::warn(kBridgeTarget, "l2cap_audio missing data field");
    return;
  }
  auto bridge = app.try_state<BleBridgeState>();
  if (!bridge) {
    logging::error(kBridgeTarget, "l2cap_audio: no BleBridgeState managed");
    return;
  }
  auto sealed = base64::decode(data);
  if (!sealed) {
    logging::warn(kBridgeTarget, "voice clip rejected: base64 decode failed: {}", sealed.error().text());
    return;
  }
  std::optional<std::string> token;
  std::optional<ExpectedClip> expected;
  {
    std::lock_guard lock(bridge->live_session_mutex);
    // Both locks are held together so that token and clip belong to the same moment; the second
    // check below takes them in the same order.
    std::lock_guard slot(bridge->expected_clip_mutex);
    token = bridge->live_session.token;
    expected = bridge->expected_clip;
  }
  // Waits for the credential store, so it runs after the locks are released.
  const std::optional<crypto::Key32> key = pairing_key(app, *bridge);
  if (!token) return reject("NoSession");
  if (!expected || expected->session_token != *token) return reject("NoExpectedClip");
  // An event without a usable id passes here, and the envelope check still compares the clip with
  // the expected id.
  if (event_clip && *event_clip != expected->clip_id) return reject("ClipIdMismatch");
  if (!key) return reject("NoPairing");
  const std::span<const std::uint8_t> token_bytes(reinterpret_cast<const std::uint8_t*>(token->data()), token->size());
  auto clip_key = crypto::derive_labelled_key(key->view(), crypto::labels::kVoiceClip, token_bytes);
  if (!clip_key) return reject("ClipKey(PartTooLong)");
  auto opened = crypto::open_and_check_envelope(clip_key->view(), kClipPlane, expected->clip_id, *sealed);
  if (!opened) {
    // The expected clip id is passed as the envelope's sequence number, so a wrong sequence gets
    // the same word as a wrong id.
    if (opened.error().kind == crypto::EnvelopeError::Kind::WrongSeq) return reject("ClipIdMismatch");
    return reject("Envelope(" + opened.error().debug_text() + ")");
  }
  {
    // A voice_clip_start, a close or a reset while the clip was opened wins over the clip.
    std::lock_guard lock(bridge->live_session_mutex);
    std::lock_guard slot(bridge->expected_clip_mutex);
    if (bridge->live_session.token != token || bridge->expected_clip != expected) return reject("SlotChanged");
    // Clearing the slot takes the clip once: a repeat of the same event ends as NoExpectedClip.
    bridge->expected_clip.reset();
  }
  OrderedJson payload;
  payload["clip_id"] = expected->clip_id;
  payload["data"] = base64::encode(std::span<const std::uint8_t>(opened->payload));
  if (gatt_ms) payload["gatt_ms"] = *gatt_ms;
  // The slot is already empty here, so a failed emit is logged and the clip is not offered again.
  if (auto emitted = app.emit(std::string(kClipReceivedEvent), payload); !emitted) {
    logging::error(kBridgeTarget, "emit companion:l2cap_audio failed: {}", emitted.error());
  }
}

}  // namespace palisor::companion
