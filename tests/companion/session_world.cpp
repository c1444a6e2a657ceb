/*
 * Wires a companion bridge to in-memory fakes so that a test can play both the helper and the
 * phone around it. One channel carries what the bridge posts: the bridge and supervisor_side hold
 * senders, and posted() empties the receiver. Helper lines go the other way through dispatch(),
 * which hands them to the real dispatcher. establish() installs the fixed keys that phone_frame()
 * seals with and sealed_lines() opens with by default. Reading the inbox uses it up, so a test
 * that wants sealed and plain lines of the same step must call posted() once and pass the result
 * to the static helpers.
 */
#include "session_world.hpp"

#include "companion/bridge_driver.hpp"
#include "companion/pairing/pairing_driver.hpp"
#include "companion_crypto/companion_kdf.hpp"
#include "companion_crypto/session_frame.hpp"
#include "core/base64.hpp"

#include <gtest/gtest.h>

namespace palisor::testing {
namespace {

// Consecutive bytes counting up from `first`: filled(1) gives 1 to 32 and filled(0x80) gives 0x80
// to 0x9f. The two direction keys therefore differ in every byte, and a mix-up of directions
// cannot pass unnoticed.
std::array<std::uint8_t, 32> filled(std::uint8_t first) {
  std::array<std::uint8_t, 32> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(first + i);
  return out;
}

const std::array<std::uint8_t, 32> kD2p = filled(1);
const std::array<std::uint8_t, 32> kP2d = filled(0x80);

}  // namespace

std::array<std::uint8_t, 32> test_pairing_key() {
  std::array<std::uint8_t, 32> key{};
  key.fill(0x41);
  return key;
}

// Carries the same key as test_pairing_key(), in base64, so a simulated phone built from that key
// can complete a handshake against this record.
companion::PairingRecord test_pairing_record(std::uint64_t epoch, bool confirmed) {
  companion::PairingRecord record;
  const auto key = test_pairing_key();
  record.k_pair_b64 = base64::encode(std::span<const std::uint8_t>(key));
  record.pairing_id = std::string(kTestPairingId);
  record.device_id = "phone-1";
  record.device_name = "Ms Rivera's phone";
  record.epoch = epoch;
  record.confirmed = confirmed;
  return record;
}

SessionWorld::SessionWorld() {
  bridge->session_ports.sleep_inhibitor = inhibitor;
  bridge->session_ports.host_names = host_names;
  companion::set_pairing_record_store(*bridge, store);
  auto [sender, receiver] = Channel<companion::DriverMessage>::make();
  // The bridge gets a copy of the sender before the original is moved into supervisor_side; the
  // reverse order would hand it a moved-from sender.
  bridge->driver.emplace(sender);
  supervisor_side.emplace(std::move(sender));
  inbox.emplace(std::move(receiver));
  registry->manage(bridge);
  app.emplace(registry, shell, runtime, std::make_shared<const config::AppContext>());
}

// Runs before the members are destroyed, so the runtime stops while the bridge, the shell and the
// clock still exist.
SessionWorld::~SessionWorld() { runtime->shutdown(); }

void SessionWorld::establish(std::uint64_t epoch) {
  companion::SessionKeys keys;
  keys.d2p_key.assign(kD2p);
  keys.p2d_key.assign(kP2d);
  keys.epoch = epoch;
  std::lock_guard lock(bridge->handshake_mutex);
  bridge->handshake.establish(std::move(keys));
}

std::vector<std::uint8_t> SessionWorld::phone_frame(std::string_view payload, std::uint64_t seq, std::uint64_t epoch,
                                                    std::uint8_t plane) const {
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
  // The order here is plane, epoch, seq, unlike this method's own parameters. Epoch and seq are
  // both 64-bit, so swapping them would still compile.
  return companion_crypto::seal_session_frame(kP2d, plane, epoch, seq, bytes);
}

Json SessionWorld::cmd_event(std::span<const std::uint8_t> bytes) {
  return Json{{"type", "cmd"}, {"payload_b64", base64::encode(bytes)}};
}

Json SessionWorld::cmd_event(std::string_view clear_text) {
  return Json{{"type", "cmd"}, {"payload_b64", base64::encode(clear_text)}};
}

void SessionWorld::dispatch(const Json& event) {
  std::uint64_t generation = 0;
  {
    // Held only to read the generation; the inner block releases it before the dispatcher runs.
    std::lock_guard lock(bridge->link_mutex);
    generation = bridge->link.helper_generation;
  }
  companion::dispatch_helper_line(*app, event.dump(), generation, *supervisor_side);
}

std::vector<companion::DriverMessage> SessionWorld::posted() {
  std::vector<companion::DriverMessage> out;
  while (auto next = inbox->try_recv()) out.push_back(std::move(*next));
  return out;
}

std::vector<SealedLine> SessionWorld::sealed_lines(std::optional<std::array<std::uint8_t, 32>> key) {
  return sealed_lines_of(posted(), key.value_or(kD2p));
}

std::vector<SealedLine> SessionWorld::sealed_lines_of(const std::vector<companion::DriverMessage>& messages,
                                                      const std::array<std::uint8_t, 32>& key) {
  std::vector<SealedLine> out;
  for (const auto& message : messages) {
    const auto* line = std::get_if<companion::driver::Line>(&message);
    if (line == nullptr || !line->sealed) continue;
    const Json parsed = Json::parse(line->text);
    const auto bytes = base64::decode(parsed.at("payload_b64").get<std::string>());
    EXPECT_TRUE(bytes.has_value());
    auto opened = companion_crypto::open_session_frame(key, *bytes);
    EXPECT_TRUE(opened.has_value()) << line->text;
    if (!opened) continue;
    out.push_back({parsed.at("type").get<std::string>(), opened->seq,
                   std::string(opened->payload.begin(), opened->payload.end())});
  }
  return out;
}

std::vector<std::string> SessionWorld::plain_lines(const std::vector<companion::DriverMessage>& messages) {
  std::vector<std::string> out;
  for (const auto& message : messages) {
    const auto* line = std::get_if<companion::driver::Line>(&message);
    if (line != nullptr && !line->sealed) out.push_back(line->text);
  }
  return out;
}

// Events add up over a test: a second call returns the earlier payloads again, so expected counts
// are totals.
std::vector<std::string> SessionWorld::event_payloads(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& event : shell->events()) {
    if (event.name == name) out.push_back(event.payload.dump());
  }
  return out;
}

}  // namespace palisor::testing
