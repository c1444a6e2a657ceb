/*
 * Carries out what the bundle puller decides. A message enters through the handler, which builds
 * one shared BundleReceiver on its first call; assemble then steps the puller under the mutex and,
 * with the mutex released, walks the returned actions twice, first for helper lines and phone
 * messages, then for events and log records. The send sinks and the key lookup find the bridge
 * through the AppHandle at each call, so a missing bridge means a failed send or no key, not a
 * stopped receiver. The checkout key is derived anew from the pairing record on each request.
 */
#include "bundle_transfer/receiver.hpp"

#include "bundle_transfer/bundle_request.hpp"
#include "bundle_transfer/disposition.hpp"
#include "companion/ble_bridge_state.hpp"
#include "companion/bridge_driver.hpp"
#include "companion/pairing/pairing_driver.hpp"
#include "companion/pairing/record_waits.hpp"
#include "companion/sealed_send.hpp"
#include "companion_crypto/companion_kdf.hpp"
#include "core/app_identity.hpp"
#include "core/base64.hpp"
#include "core/logging.hpp"

#include <nlohmann/json.hpp>


namespace palisor::bundle_transfer {
namespace {

constexpr std::string_view kReceiverLogTarget = "palisor_lib::ble_bridge";

// Adds the surrounding quotes and the escapes, so a token such as a"b enters the hand-built line
// as "a\"b" and cannot end the string early.
std::string json_string(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }

OrderedJson token_payload(const std::string& token) {
  OrderedJson payload;
  payload["token"] = token;
  return payload;
}

}  // namespace

std::optional<std::string> helper_line_of(const TransferAction& action) {
  if (const auto* bundle = std::get_if<action::L2capBundle>(&action)) {
    return R"({"type":"l2cap_mode","mode":"bundle","token":)" + json_string(bundle->token) +
           R"(,"member_id":)" + json_string(bundle->member_id) + "}";
  }
  if (std::holds_alternative<action::L2capAudio>(action)) return std::string(kAudioModeLine);
  return std::nullopt;
}

// assemble asks this only after helper_line_of gave nothing, so the two link-mode actions do not
// reach it from there. Landed, Superseded, EnvelopeInvalid and Log take the last branch and are
// left for the second pass.
std::optional<std::string> phone_message_of(const TransferAction& action) {
  companion::BundleTransferMessage message;
  if (const auto* request = std::get_if<action::Request>(&action)) {
    message.body = companion::message::BundleRequest{request->token, request->member_id, request->offset};
  } else if (const auto* stop = std::get_if<action::Stop>(&action)) {
    message.body = companion::message::BundleStop{stop->token};
  } else if (const auto* ack = std::get_if<action::Ack>(&action)) {
    message.body = companion::message::BundleAck{ack->token, ack->manifest_sha256};
  } else {
    return std::nullopt;
  }
  return build_bundle_request(message);
}

BundleReceiver::BundleReceiver(ReceiverSettings settings, ReceiverSinks sinks)
    : settings_(std::move(settings)), sinks_(std::move(sinks)) {}

// A message that arrives while the puller cannot be built is dropped; puller_ stays empty, so the
// next message tries the construction again.
void BundleReceiver::assemble(companion::TransferMessage message) {
  TransferActions actions;
  {
    std::lock_guard lock(mutex_);
    if (!puller_) {
      // Starts as a failure, so an unset data_dir callback and one that returns an error both end
      // in the branch below without cases of their own.
      std::expected<BundlePuller, std::string> made = std::unexpected(std::string("no app-data dir"));
      if (settings_.data_dir) {
        if (auto data_dir = settings_.data_dir()) made = make_bundle_puller(*data_dir, *settings_.files);
      }
      if (!made) {
        logging::error(kReceiverLogTarget, "bundle: no app-data dir; puller disabled");
        return;
      }
      // make_bundle_puller receives only the folder and the file operations, so both callbacks
      // have to be set before the first step can use them.
      made->disposition = settings_.disposition;
      made->checkout_key = settings_.checkout_key;
      puller_.emplace(std::move(*made));
    }
    // Read with the lock already held, so a step that had to wait gets the time at which it really
    // runs.
    const std::uint64_t now = settings_.now ? settings_.now() : companion::monotonic_seconds();
    actions = handle_transfer_message(*puller_, std::move(message), now);
  }
  // The list is local, so this needs no lock and a slow sink does not keep the bundle state
  // locked. A failed send is logged and the remaining actions are still tried.
  for (const TransferAction& action : actions) {
    if (auto line = helper_line_of(action)) {
      if (auto sent = sinks_.helper_line(*line); !sent) logging::error(kReceiverLogTarget, "bundle: helper send failed: {}", sent.error());
    } else if (auto payload = phone_message_of(action)) {
      if (auto sent = sinks_.bundle_command(std::move(*payload)); !sent) {
        logging::warn(kReceiverLogTarget,
                      "bundle: no established session — bundle message dropped; the next announce re-drives the "
                      "puller ({})",
                      sent.error());
      }
    }
  }
  // Events wait until the lines and commands were handed to their sinks, so a listener that hears
  // of a landing does so after any Ack of the same step was tried.
  for (const TransferAction& action : actions) {
    if (const auto* landed = std::get_if<action::Landed>(&action)) {
      sinks_.emit("companion:bundle_landed", token_payload(landed->token));
    } else if (const auto* superseded = std::get_if<action::Superseded>(&action)) {
      sinks_.emit("companion:bundle-superseded", token_payload(superseded->token));
    } else if (const auto* invalid = std::get_if<action::EnvelopeInvalid>(&action)) {
      logging::error(kReceiverLogTarget, "bundle: envelope invalid ({}): {}", invalid->token, invalid->reason);
      OrderedJson payload = token_payload(invalid->token);
      payload["reason"] = invalid->reason;
      sinks_.emit("companion:bundle-envelope-invalid", payload);
    } else if (const auto* log = std::get_if<action::Log>(&action)) {
      logging::warn(kReceiverLogTarget, "bundle: {}", log->text);
    }
  }
}

std::expected<companion_crypto::Key32, std::string> checkout_key_of(const std::optional<companion::PairingRecord>& record,
                                                                    std::string_view token) {
  if (!record) return std::unexpected(std::string("envelope_invalid: no pairing"));
  auto pairing_key = base64::decode(record->k_pair_b64);
  if (!pairing_key) return std::unexpected("envelope_invalid: " + pairing_key.error().text());
  // This failure stands unless the derivation succeeds, so it covers both a wrong length and a
  // refused derivation. A k_pair that decodes to 31 bytes skips the derivation, is wiped and
  // returns this text.
  std::expected<companion_crypto::Key32, std::string> key = std::unexpected(std::string("envelope_invalid: malformed pairing key"));
  if (pairing_key->size() == 32) {
    auto derived = companion_crypto::derive_labelled_key(
        std::span<const std::uint8_t, 32>(pairing_key->data(), 32), companion_crypto::labels::kCheckout,
        std::span(reinterpret_cast<const std::uint8_t*>(token.data()), token.size()));
    if (derived) key = std::move(*derived);
  }
  // Reached with a derived key and without one. An early return between the decoding and this line
  // would leave the pairing key in freed memory.
  companion_crypto::cleanse_bytes(pairing_key->data(), pairing_key->size());
  return key;
}

// Folds every failure into none: no bridge, no loaded record, or any error of checkout_key_of,
// whose text is dropped here.
std::optional<companion_crypto::Key32> stored_checkout_key(const AppHandle& app, std::string_view token) {
  auto bridge = app.try_state<BleBridgeState>();
  if (!bridge) return std::nullopt;
  // The lane's blocking form: the turn and the load on this thread, within the call's bound.
  auto loaded = companion::wait_load_record(app.runtime(), companion::pairing_record_store(*bridge));
  if (!loaded) return std::nullopt;
  auto key = checkout_key_of(*loaded, token);
  if (!key) return std::nullopt;
  return std::move(*key);
}

std::expected<void, std::string> send_bundle_command(const AppHandle& app, std::string payload) {
  auto bridge = app.try_state<BleBridgeState>();
  if (!bridge) return std::unexpected(std::string(companion::send_error_text(companion::SendError::DriverUnavailable)));
  return companion::send_sealed_helper_command(*bridge, "send_bundle", payload);
}

companion::BundleHandler program_bundle_handler(const AppHandle& app) {
  auto receiver = std::make_shared<std::optional<BundleReceiver>>();
  auto once = std::make_shared<std::once_flag>();
  return [app, receiver, once](companion::TransferMessage message) {
    // The first message builds the receiver, on the thread that delivers it. The flag is set only
    // when the lambda returns normally, so an exception lets the next message try again.
    std::call_once(*once, [&] {
      // files and now keep their defaults: the real file system, and an empty clock callback that
      // makes assemble use companion::monotonic_seconds.
      ReceiverSettings settings;
      settings.data_dir = [] { return app_identity::app_data_dir(); };
      settings.disposition = [app](std::string_view token, std::string_view digest) {
        return bundle_disposition(app, token, digest);
      };
      settings.checkout_key = [app](std::string_view token) { return stored_checkout_key(app, token); };
      ReceiverSinks sinks;
      sinks.helper_line = [app](const std::string& line) -> std::expected<void, std::string> {
        auto bridge = app.try_state<BleBridgeState>();
        if (!bridge) return std::unexpected(std::string("BLE driver not running"));
        return companion::send_driver_message(*bridge, companion::driver::Line{line});
      };
      sinks.bundle_command = [app](std::string payload) { return send_bundle_command(app, std::move(payload)); };
      sinks.emit = [app](const std::string& event, const OrderedJson& payload) { (void)app.emit(event, payload); };
      // Built in place because the mutex inside BundleReceiver makes it neither copyable nor
      // movable. The shared pointers let copies of the handler use this one receiver and its once
      // flag.
      receiver->emplace(std::move(settings), std::move(sinks));
    });
    (*receiver)->assemble(std::move(message));
  };
}

}  // namespace palisor::bundle_transfer
