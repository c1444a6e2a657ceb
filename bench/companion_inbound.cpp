// Taking one phone command: accept_inbound_cmd of a sealed abc_tag of about 1 KiB (the envelope's
// checks under the handshake lock, the tag, then parse_command with the schema's checks) against
// the bare work beneath it, the frame's HMAC-SHA-256 tag and nlohmann::json::parse of the payload.
// Each iteration times both and reports "speed" (bare time / accept time; floor 0.7).
#include "bench/phase.hpp"
#include "companion/ble_bridge_state.hpp"
#include "companion/session/inbound.hpp"
#include "companion_crypto/companion_kdf.hpp"
#include "companion_crypto/session_frame.hpp"
#include "core/json.hpp"

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <string>

namespace palisor {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string labels(char letter) {
  std::string out = "[";
  for (int i = 0; i < 8; ++i) out += std::string(i ? "," : "") + "\"" + std::string(20, letter) + std::to_string(i) + "\"";
  return out + "]";
}

// A large but valid abc_tag: three 150-character texts and two lists of eight custom labels.
std::string abc_tag_payload() {
  return R"({"v":2,"seq":1,"ts_ms":1718000000000,"session_token":"sess-0123456789abcdef","cmd":"abc_tag",)"
         R"("entry_id":"entry-100001","frozen_ts_ms":1718000000000,"behavior_id":3,"behavior_ids":[3,4],)"
         R"("antecedent_tag_ids":[1,2,5],"consequence_tag_ids":[7,9],"antecedent_custom_labels":)" +
         labels('a') + R"(,"consequence_custom_labels":)" + labels('c') + R"(,"antecedent_text":")" +
         std::string(150, 'x') + R"(","behavior_text":")" + std::string(150, 'y') + R"(","consequence_text":")" +
         std::string(150, 'z') + R"(","draft":false})";
}

void BM_AcceptSealedAbcTag1KiB(benchmark::State& state) {
  bench::phase("sealing a 1 KiB abc_tag under a session key");
  std::array<std::uint8_t, 32> key{};
  key.fill(0x5a);
  BleBridgeState bridge;
  {
    companion::SessionKeys keys;
    keys.d2p_key.assign(key);
    keys.p2d_key.assign(key);
    keys.epoch = 3;
    std::lock_guard lock(bridge.handshake_mutex);
    bridge.handshake.establish(std::move(keys));
  }
  const std::string payload = abc_tag_payload();
  const std::span<const std::uint8_t> payload_bytes(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
  const auto frame = companion_crypto::seal_session_frame(key, 1, 3, 1, payload_bytes);
  const std::span<const std::uint8_t> header(frame.data(), companion_crypto::kFrameHeaderBytes);
  double accept_seconds = 0;
  double bare_seconds = 0;
  for (auto _ : state) {
    {
      // The same envelope again: the receive number goes back so it is not a replay.
      std::lock_guard lock(bridge.handshake_mutex);
      bridge.handshake.established->last_recv_seq = 0;
    }
    auto start = Clock::now();
    auto accepted = companion::accept_inbound_cmd(bridge, frame);
    accept_seconds += seconds_since(start);
    if (!accepted) state.SkipWithError("the envelope was refused");
    benchmark::DoNotOptimize(accepted);
    start = Clock::now();
    auto tag = companion_crypto::session_frame_mac(key, header, payload_bytes);
    benchmark::DoNotOptimize(tag);
    auto parsed = Json::parse(payload);
    bare_seconds += seconds_since(start);
    benchmark::DoNotOptimize(parsed);
  }
  state.counters["bytes"] = static_cast<double>(payload.size());
  state.counters["speed"] = bare_seconds / accept_seconds;
}
BENCHMARK(BM_AcceptSealedAbcTag1KiB)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace palisor
