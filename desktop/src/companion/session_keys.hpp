// The session handshake's state in the bridge: the keys of the established phone session (one per
// direction, the handshake's epoch, the two sequence numbers) and a handshake that waits for the
// phone's confirmation. Every key here is a SecretBytes, so replacing or dropping one overwrites
// it with zeros.
#pragma once

#include "companion_crypto/secret_bytes.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace palisor::companion {

inline constexpr std::size_t kHandshakeTranscriptBytes = 54;

struct SessionKeys {
  companion_crypto::Key32 d2p_key;  // seals what the desktop sends
  companion_crypto::Key32 p2d_key;  // opens what the phone sends
  std::uint64_t epoch = 0;
  std::uint64_t next_send_seq = 1;
  std::uint64_t last_recv_seq = 0;
};

struct PendingHandshake {
  companion_crypto::SecretBytes<kHandshakeTranscriptBytes> transcript;
  companion_crypto::Key32 k_pair;
  std::uint64_t epoch = 0;
};

// Behind BleBridgeState::handshake_mutex.
struct HandshakeState {
  std::optional<SessionKeys> established;
  std::optional<PendingHandshake> pending;

  bool session_established() const { return established.has_value(); }

  // A confirmed handshake: the new keys replace any established ones (the old keys are wiped) and
  // the pending handshake is dropped.
  void establish(SessionKeys keys) {
    established.reset();
    established.emplace(std::move(keys));
    pending.reset();
  }

  // Drops the session and any pending handshake; their keys are wiped.
  void forget() {
    established.reset();
    pending.reset();
  }
};

}  // namespace palisor::companion
