// One whole pairing ceremony (start, candidate, the phone's key, confirm, the phone's commitment,
// record stored) through advance_pairing_ceremony, against the raw X25519 key generation and
// derivation plus the pairing HKDF that the ceremony cannot do without.
#include "companion/ble_bridge_state.hpp"
#include "companion/pairing/pairing_ceremony.hpp"
#include "companion_crypto/companion_kdf.hpp"
#include "companion_crypto/x25519.hpp"
#include "platform/clock/manual_clock.hpp"

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <memory>

namespace {

using namespace palisor;
using namespace palisor::companion;
namespace cc = palisor::companion_crypto;
namespace ev = pairing_event;

constexpr std::array<std::uint8_t, 32> kDesktopSecret = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                                         17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
constexpr std::array<std::uint8_t, 32> kPhoneSecret = {99, 98, 97, 96, 95, 94, 93, 92, 91, 90, 89, 88, 87, 86, 85, 84,
                                                       83, 82, 81, 80, 79, 78, 77, 76, 75, 74, 73, 72, 71, 70, 69, 68};

// The phone's side, made once: its key and the commitment for the desktop's fixed key.
struct Phone {
  cc::X25519KeyPair keys = cc::x25519_from_private(kPhoneSecret);
  Mac16 commit{};
  Phone() {
    const cc::X25519KeyPair desktop = cc::x25519_from_private(kDesktopSecret);
    auto shared = cc::x25519_derive(keys.private_key, desktop.public_key);
    const cc::Bytes transcript = cc::pairing_transcript(desktop.public_key, keys.public_key);
    const cc::PairingDerivation derived = cc::companion_sas_derivation(shared->view(), transcript);
    commit = cc::session_mac_with_label(derived.k_pair.view(), cc::labels::kPairCommit, transcript);
  }
};

void BM_CeremonySteps(benchmark::State& state) {
  const Phone phone;
  clock::ManualClock clock;
  auto bridge = std::make_shared<BleBridgeState>();
  bridge->pairing.ceremony.random = [](std::span<std::uint8_t> out) {
    std::copy(kDesktopSecret.begin(), kDesktopSecret.end(), out.begin());
    return true;
  };
  for (auto _ : state) {
    benchmark::DoNotOptimize(advance_pairing_ceremony(*bridge, clock, ev::Start{}));
    benchmark::DoNotOptimize(advance_pairing_ceremony(*bridge, clock, ev::Candidate{"phone-1", "Palisor"}));
    benchmark::DoNotOptimize(advance_pairing_ceremony(*bridge, clock, ev::PhoneResponse{phone.keys.public_key}));
    benchmark::DoNotOptimize(advance_pairing_ceremony(*bridge, clock, ev::UserConfirm{}));
    benchmark::DoNotOptimize(advance_pairing_ceremony(*bridge, clock, ev::PhoneCommit{phone.commit}));
    benchmark::DoNotOptimize(advance_pairing_ceremony(*bridge, clock, ev::RecordStored{}));
    // Past the quiet time after a committed status, so the next start is taken.
    clock.set_utc(clock.now_utc() + std::chrono::seconds(16));
  }
  if (bridge->pairing.ceremony.phase != PairingPhase::Committed) state.SkipWithError("the ceremony did not commit");
}

// The baseline: the key pair, the shared secret and the pairing derivation alone.
void BM_RawDeriveAndHkdf(benchmark::State& state) {
  const Phone phone;
  for (auto _ : state) {
    cc::X25519KeyPair desktop = cc::x25519_from_private(kDesktopSecret);
    auto shared = cc::x25519_derive(desktop.private_key, phone.keys.public_key);
    const cc::Bytes transcript = cc::pairing_transcript(desktop.public_key, phone.keys.public_key);
    benchmark::DoNotOptimize(cc::companion_sas_derivation(shared->view(), transcript));
  }
}

BENCHMARK(BM_CeremonySteps);
BENCHMARK(BM_RawDeriveAndHkdf);

}  // namespace
