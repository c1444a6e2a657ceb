// The bundle receiver: the handler of the bundle channel's receiver thread. For each message it
// locks the bundle state, lets the puller handle it, unlocks, and then carries the actions out:
// first every helper line ("l2cap_mode") and phone message ("request", "stop", "ack", sealed as
// "send_bundle"), in order, then the events ("companion:bundle_landed",
// "companion:bundle-superseded", "companion:bundle-envelope-invalid") and log records.
#pragma once

#include "bundle_transfer/puller.hpp"
#include "companion/bundle_channel.hpp"
#include "companion/pairing_store.hpp"
#include "core/app_handle.hpp"
#include "core/json.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace palisor::bundle_transfer {

inline constexpr std::string_view kAudioModeLine = R"({"type":"l2cap_mode","mode":"audio"})";

// Where the receiver's actions go. The program's sinks are the bridge driver, the sealed session
// send and the shell's events; tests record them.
struct ReceiverSinks {
  std::function<std::expected<void, std::string>(const std::string& line)> helper_line;
  std::function<std::expected<void, std::string>(std::string payload)> bundle_command;
  std::function<void(const std::string& event, const OrderedJson& payload)> emit;
};

// What the receiver needs to build its puller on first use.
struct ReceiverSettings {
  std::function<std::expected<std::filesystem::path, std::string>()> data_dir;
  fs::FsOps* files = &fs::real_fs();
  std::function<Disposition(std::string_view token, std::string_view digest)> disposition;
  std::function<std::optional<companion_crypto::Key32>(std::string_view token)> checkout_key;
  std::function<std::uint64_t()> now;  // monotonic seconds
};

// The helper line of an L2capBundle or L2capAudio action, the phone message of a Request, Stop
// or Ack; nothing for the others.
std::optional<std::string> helper_line_of(const TransferAction& action);
std::optional<std::string> phone_message_of(const TransferAction& action);

// The bundle state (the puller, created on first use) behind its own lock.
class BundleReceiver {
 public:
  BundleReceiver(ReceiverSettings settings, ReceiverSinks sinks);

  // One step: the puller's actions for the message, then carried out (lines and messages first).
  void assemble(companion::TransferMessage message);

  // The puller, for tests; only between steps.
  std::optional<BundlePuller>& puller_for_tests() { return puller_; }

 private:
  ReceiverSettings settings_;
  ReceiverSinks sinks_;
  std::mutex mutex_;  // the bundle-state lock; never held while sending or emitting
  std::optional<BundlePuller> puller_;
};

// The program's receiver: the data folder of the process, the real file system, the database
// disposition, the checkout key from the stored pairing record, the driver, the sealed send and
// the shell's events. Its handler goes into BleBridgeState's bundle channel.
companion::BundleHandler program_bundle_handler(const AppHandle& app);

// Seals the payload into a session envelope and queues the "send_bundle" helper command; the
// sealed send's failure text.
std::expected<void, std::string> send_bundle_command(const AppHandle& app, std::string payload);

// The token's checkout-channel key from a loaded pairing record: its k_pair (32 bytes) through the
// labelled derivation with the checkout label and the token. Failures: "envelope_invalid: no
// pairing" (no record), "envelope_invalid: {}" (k_pair is not canonical Base64; the fault, never
// the text), "envelope_invalid: malformed pairing key" (not 32 bytes, or a token too long to
// derive with). The decoded key is wiped.
std::expected<companion_crypto::Key32, std::string> checkout_key_of(const std::optional<companion::PairingRecord>& record,
                                                                    std::string_view token);

// The token's checkout-channel key from the bridge's pairing record (checkout_key_of); none when
// no record can be loaded or decoded. Loads with the lane's blocking form (wait_load_record): the
// lane's turn and the load on the calling thread (the bundle receiver's), within the pairing-record
// call's bound; refused at once on a thread of the runtime's pools.
std::optional<companion_crypto::Key32> stored_checkout_key(const AppHandle& app, std::string_view token);

}  // namespace palisor::bundle_transfer
