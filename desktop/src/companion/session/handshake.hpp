// The session handshake with a paired phone: the phone's hello proves it holds the pairing key,
// the desktop answers hello_ack with a fresh epoch (saved before the answer goes out, so no two
// sessions share keys), and the phone's hello_confirm installs new session keys. Then the live
// session is replayed to the phone, the pairing is confirmed the first time, and the front end is
// told that the phone is connected. Runs on the helper's stdout reader and waits there for the
// credential store; never under a bridge lock.
#pragma once

#include "companion/pairing_store.hpp"
#include "companion/session_keys.hpp"
#include "companion_crypto/companion_kdf.hpp"
#include "core/app_handle.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace palisor {
struct BleBridgeState;
}

namespace palisor::companion {

inline constexpr std::size_t kHandshakeNonceBytes = 16;
inline constexpr std::size_t kHandshakeMacBytes = 16;
// The hello count for another pairing at which the pairing is reported incomplete.
inline constexpr std::uint8_t kHelloMismatchLatch = 3;

using HandshakeTranscript = std::array<std::uint8_t, kHandshakeTranscriptBytes>;

struct HelloAck {
  bool has_last_seq = false;
  std::uint64_t last_seq_applied = 0;
  std::array<std::uint8_t, kHandshakeNonceBytes> desktop_nonce{};
  std::uint64_t epoch = 0;
  companion_crypto::Mac16 mac{};
  HandshakeTranscript transcript{};
  companion_crypto::Key32 k_pair;
};

// The handshake label, then the desktop nonce, the phone nonce and the epoch (u64 big-endian),
// each behind its length as u16 big-endian: 54 bytes.
HandshakeTranscript handshake_transcript(std::span<const std::uint8_t, kHandshakeNonceBytes> desktop_nonce,
                                         std::span<const std::uint8_t, kHandshakeNonceBytes> phone_nonce,
                                         std::uint64_t epoch);

// Checks the hello against the record (the same pairing id, a 32-byte key) and computes the
// reply with `desktop_nonce` and the record's epoch + 1; nothing when the check fails.
std::optional<HelloAck> build_hello_ack(const PairingRecord& record, std::string_view pairing_id,
                                        std::span<const std::uint8_t, kHandshakeNonceBytes> phone_nonce,
                                        std::span<const std::uint8_t, kHandshakeNonceBytes> desktop_nonce,
                                        bool has_live_session, std::uint64_t last_seq_applied);

// A hello from the phone whose nonce decoded to 16 bytes.
void handle_hello(const AppHandle& app, std::string_view pairing_id, std::span<const std::uint8_t> phone_nonce);

// A hello_confirm whose MAC decoded to 16 bytes.
void handle_hello_confirm(const AppHandle& app, std::span<const std::uint8_t> mac);

// "companion:connected" true when the pairing generation is still `generation` and a session is
// established; a reset racing with the event is answered with the state as it then is.
void announce_connected_if_current(BleBridgeState& bridge, std::uint64_t generation, const AppHandle& app);

}  // namespace palisor::companion
